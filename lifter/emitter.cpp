#include "lifter/emitter.h"

#include <cstdio>

#include "lifter/emit_simd.h"
#include "lifter/emit_x87.h"
#include "lifter/insn_emitter.h"

namespace lifter {

thread_local bool t_in_try = false;

std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return {};
  return buf;  // vsnprintf cut it at 511 characters
}

std::string FnName(u32 address) { return Fmt("f_%08X", address); }

std::string Hex(u32 value) { return Fmt("0x%Xu", value); }

std::string CommentText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if (ch >= 0x20 && ch < 0x7F && ch != '\\') out.push_back(static_cast<char>(ch));
    else out += Fmt("\\x%02X", ch);
  }
  return out;
}

std::string StringLiteralBody(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch));
    } else if (ch >= 0x20 && ch < 0x7F && ch != '?') {
      out.push_back(static_cast<char>(ch));
    } else {
      // Octal escapes take at most three digits, so the next character can
      // never extend one; '?' is escaped so that no "??x" sequence appears.
      out += Fmt("\\%03o", ch);
    }
  }
  return out;
}

const char* TailAttr() { return t_in_try ? "" : "LIFT_MUSTTAIL "; }
std::string Callee(u32 target) {
  return t_in_try ? "::talvo::lift::Unseen(" + FnName(target) + ")" : FnName(target);
}

namespace {

// mov fs:[0], ...: the function links a frame into the thread's structured
// exception chain.
bool WritesFsZero(const Insn& insn) {
  if (!insn.ok || insn.decoded.mnemonic != ZYDIS_MNEMONIC_MOV) return false;
  const ZydisDecodedOperand& op = insn.operands[0];
  return op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.segment == ZYDIS_REGISTER_FS &&
         op.mem.base == ZYDIS_REGISTER_NONE && op.mem.index == ZYDIS_REGISTER_NONE &&
         op.mem.disp.value == 0;
}

// Whether the code goes on to the instruction's next address: after it runs,
// or after a handler continues past a trap (int3, ud2, hlt).
bool FallsThrough(const Program& program, const Function& fn, const Insn& insn) {
  u32 t;
  const Flow flow = Classify(program, fn, insn, t);
  return flow == Flow::Normal || flow == Flow::Branch || MayContinueAfterStop(insn);
}

}  // namespace

void Emitter::EmitFunction(const Function& fn, std::string& out, std::set<u32>& referenced,
                           EmitStats& stats) const {
  const u32 entry = fn.entry;
  auto name = program.names.find(entry);
  out += "// ";
  out += name != program.names.end() ? CommentText(name->second) : FnName(entry);
  out += "\n";
  bool needs_try = !fn.setjmp_returns.empty();
  for (auto it = fn.insns.begin(); !needs_try && it != fn.insns.end(); ++it)
    needs_try = WritesFsZero(it->second);
  t_in_try = needs_try;
  out += std::string(needs_try ? "LIFT_NOINLINE " : "") + "void " + FnName(entry) +
         (program.replace.count(entry) ? "_lifted" : "") + "(::talvo::Ctx& c) {\n  LIFT_ENTER\n";
  const size_t body_start = out.size();
  if (needs_try) out += "  try {\n  LIFT_GUARD_MEMORY\n";

  if (auto probe = program.probes.find(entry); probe != program.probes.end()) {
    out += Fmt("  LIFT_SPILL; ::talvo::Probe(c, 0x%Xu, \"", entry) +
           StringLiteralBody(probe->second) + "\"); LIFT_RELOAD;\n";
  }
  if (!fn.insns.empty() && fn.insns.begin()->first != entry) out += Fmt("  goto L_%08X;\n", entry);

  // Labels: branch targets, and every fall-through that does not reach the
  // next decoded instruction directly (overlapping decodes).
  std::set<u32> labels = fn.labels;
  for (auto it = fn.insns.begin(); it != fn.insns.end(); ++it) {
    if (!FallsThrough(program, fn, it->second)) continue;
    auto next = std::next(it);
    if (next == fn.insns.end() || next->first != it->second.next()) labels.insert(it->second.next());
  }
  const std::map<u32, u32> runs = FindX87Runs(fn, labels);

  ForgetXmmValues();
  for (auto it = fn.insns.begin(); it != fn.insns.end(); ++it) {
    const u32 address = it->first;
    if (labels.count(address)) {
      out += Fmt("L_%08X:\n", address);
      ForgetXmmValues();
    }
    const size_t insn_start = out.size();
    if (auto run = runs.find(address); run != runs.end()) {
      out += "  LIFT_X87_BEGIN\n";
      EmitX87Run(fn, address, run->second, out, referenced, stats);
      out += "  LIFT_X87_END\n";
      it = fn.insns.find(run->second);
    } else {
      // x87 work computes on the host's unit (see KeepXmmInLocals).
      const bool x87 = it->second.ok && IsX87(it->second.decoded);
      if (x87) out += "  LIFT_X87_BEGIN\n";
      const Insn& insn = it->second;
      ++stats.count;
      out += Fmt("  { // %08X ", address) + decoder.Format(insn) + "\n";
      if (insn.ok) {
        InsnEmitter(program, fn, insn, &out, &referenced, &stats).Emit();
      } else {
        out += Fmt("    LIFT_SPILL; ::talvo::Unimplemented(c, 0x%Xu, \"undecodable\");\n", address);
        ++stats.unimplemented["(undecodable)"];
      }
      out += "  }\n";
      if (x87) out += "  LIFT_X87_END\n";
    }

    if (out.find("LIFT_RELOAD", insn_start) != std::string::npos) ForgetXmmValues();

    // The fall-through edge of the instruction at the cursor.
    const Insn& last = it->second;
    if (!FallsThrough(program, fn, last)) continue;
    const u32 n = last.next();
    auto following = std::next(it);
    if (IsOtherEntry(program, fn, n)) {
      referenced.insert(n);
      out += Fmt("  { LIFT_SPILL; %sreturn %s(c); }\n", TailAttr(), Callee(n).c_str());
    } else if (following == fn.insns.end() || following->first != n) {
      if (fn.insns.count(n)) out += Fmt("  goto L_%08X;\n", n);
      else out += Fmt("  LIFT_SPILL; ::talvo::BadJump(c, 0x%Xu, 0x%Xu);\n", last.address, n);
    }
  }

  if (needs_try) {
    out +=
        "  } catch (const ::talvo::GuestResume& r) {\n"
        "    if (r.ebp != ebp) throw;  // another activation's frame\n"
        "    ::talvo::Resume(c, r);\n"
        "    return;\n"
        "  }\n";
  }
  // A replaced entry's callers call the runtime's function, not this one.
  KeepXmmInLocals(fn, out, body_start, program.replace.count(entry) ? nullptr : &host_flags);
  out += "}\n\n";
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = text.find(from);
  if (pos == std::string::npos) return;
  // Built anew rather than replaced in place: a generated file holds tens of
  // thousands of occurrences.
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (; pos != std::string::npos; pos = text.find(from, done)) {
    out.append(text, done, pos - done);
    out.append(to);
    done = pos + from.size();
  }
  out.append(text, done, std::string::npos);
  text.swap(out);
}

void Shorten(std::string& text) {
  ReplaceAll(text, "::talvo::lift::", "");
  ReplaceAll(text, "::talvo::x87::", "x87::");
}

// x87 runs are found and written by emit_x87_runs.cpp.
std::map<u32, u32> Emitter::FindX87Runs(const Function& fn, const std::set<u32>& labels) const {
  return FindX87RunsOf(program, fn, labels);
}

void Emitter::EmitX87Run(const Function& fn, u32 first, u32 last, std::string& out,
                         std::set<u32>& referenced, EmitStats& stats) const {
  EmitX87RunOf(program, decoder, fn, first, last, out, referenced, stats);
}

}  // namespace lifter
