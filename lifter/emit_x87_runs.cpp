// x87 runs: straight stretches of x87 code written as one block whose stack
// registers live in locals. The stack model, run detection and the run frame
// (guard, locals, double path with its resume switch, 80-bit path,
// write-back, and the per-instruction fallback).
#include <algorithm>

#include "lifter/emit_x87.h"

namespace lifter {

// --- stack model -------------------------------------------------------------------

std::string X87Sim::Var(int k) const { return Fmt("%c%d", prefix, k + 16); }

void X87Sim::Range(int k) {
  lowest = std::min(lowest, k);
  highest = std::max(highest, k);
  if (highest - lowest > 7) accepting = false;
}

std::string X87Sim::Read(int i) {
  const int k = rel_top + i;
  Range(k);
  const Slot s = StateOf(k);
  if (s == Slot::Popped) {
    accepting = false;
  } else if (s == Slot::AtEntry) {
    need_full |= 1u << (k & 7);
    loaded.insert(k);
    slots[k] = Slot::Live;
  }
  return Var(k);
}

std::string X87Sim::Write(int i) {
  const int k = rel_top + i;
  Range(k);
  slots[k] = Slot::Live;
  written.insert(k);
  touched.insert(k);
  return Var(k);
}

std::string X87Sim::Push() {
  --rel_top;
  const int k = rel_top;
  Range(k);
  const Slot s = StateOf(k);
  if (s == Slot::Live) accepting = false;
  else if (s == Slot::AtEntry) need_empty |= 1u << (k & 7);
  slots[k] = Slot::Live;
  written.insert(k);
  touched.insert(k);
  return Var(k);
}

void X87Sim::Pop() {
  slots[rel_top] = Slot::Popped;
  touched.insert(rel_top);
  ++rel_top;
}

std::string X87Sim::StatusExpr() const {
  std::string s = "c.fpu.sw | rfl";
  if (c1_set) s = "((" + s + ") & ~0x200u) | (rc1 ? 0x200u : 0u)";
  if (cc_set) s = "((" + s + ") & ~0x4500u) | rcc";
  return s;
}

// --- detection ------------------------------------------------------------------------

bool RunNeutral(const Insn& insn) {
  const ZydisDecodedInstruction& d = insn.decoded;
  if (d.mnemonic == ZYDIS_MNEMONIC_EMMS) return false;
  for (int i = 0; i < d.operand_count_visible; ++i) {
    const ZydisDecodedOperand& op = insn.operands[i];
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER &&
        ZydisRegisterGetClass(op.reg.value) == ZYDIS_REGCLASS_MMX)
      return false;
  }
  switch (d.meta.category) {
    case ZYDIS_CATEGORY_CALL: case ZYDIS_CATEGORY_COND_BR: case ZYDIS_CATEGORY_INTERRUPT:
    case ZYDIS_CATEGORY_RET: case ZYDIS_CATEGORY_SYSTEM: case ZYDIS_CATEGORY_UNCOND_BR:
      return false;
    default:
      return true;
  }
}

// Whether the instruction's text calls into the runtime (a division that
// may fault, cpuid, an unimplemented site): every such call spills the frame
// first. The runtime then reads or resumes from the thread's x87 state,
// which a run holds in locals until its end, so such an instruction ends
// the run.
bool CallsRuntime(const Program& program, const Function& fn, const Insn& insn) {
  std::string text;
  std::set<u32> refs;
  EmitStats stats;
  InsnEmitter(program, fn, insn, &text, &refs, &stats).Emit();
  return text.find("LIFT_SPILL") != std::string::npos;
}

std::map<u32, u32> FindX87RunsOf(const Program& program, const Function& fn,
                                 const std::set<u32>& labels) {
  std::map<u32, u32> runs;
  auto it = fn.insns.begin();
  while (it != fn.insns.end()) {
    const Insn& start = it->second;
    if (!start.ok || start.decoded.meta.category != ZYDIS_CATEGORY_X87_ALU) {
      ++it;
      continue;
    }
    X87Sim model('x');
    std::string scratch;
    std::set<u32> scratch_refs;
    EmitStats scratch_stats;
    int count = 0;
    auto last = it;
    for (auto c = it; c != fn.insns.end(); ++c) {
      const Insn& insn = c->second;
      if (!insn.ok) break;
      if (c != it && labels.count(insn.address)) break;
      u32 target = 0;
      if (Classify(program, fn, insn, target) != Flow::Normal) break;
      if (IsX87(insn.decoded)) {
        X87Sim copy = model;
        InsnEmitter e(program, fn, insn, &scratch, &scratch_refs, &scratch_stats);
        if (!EmitInRun(e, copy)) break;
        model = copy;
        ++count;
        last = c;
      } else if (!RunNeutral(insn) || CallsRuntime(program, fn, insn)) {
        break;
      }
      auto next = std::next(c);
      if (next == fn.insns.end() || next->first != insn.next() || program.Splits(insn.next()))
        break;
    }
    if (count > 0) {
      runs[it->first] = last->first;
      it = std::next(last);
    } else {
      ++it;
    }
  }
  return runs;
}

// --- run block -------------------------------------------------------------------------

void EmitX87RunOf(const Program& program, const Decoder& decoder, const Function& fn, u32 first,
                  u32 last, std::string& out, std::set<u32>& referenced, EmitStats& stats) {
  const auto begin = fn.insns.find(first);
  const auto end = std::next(fn.insns.find(last));
  const u32 A = first;

  auto head = [&](const Insn& insn) {
    return Fmt("  { // %08X ", insn.address) + decoder.Format(insn) + "\n";
  };

  // 0. Where C1 is dead: an instruction's C1 is overwritten by a later one
  // before the run's end or a status read sees it.
  std::map<u32, bool> c1_dead;
  {
    X87Sim pm('x');
    EmitStats scratch;
    std::set<u32> scratch_refs;
    std::vector<std::pair<u32, std::string>> texts;
    for (auto c = begin; c != end; ++c) {
      std::string text;
      InsnEmitter e(program, fn, c->second, &text, &scratch_refs, &scratch);
      EmitInRun(e, pm);
      texts.emplace_back(c->first, text);
    }
    bool live = true;  // the run's end writes C1 into the status word
    for (auto t = texts.rbegin(); t != texts.rend(); ++t) {
      c1_dead[t->first] = !live;
      if (t->second.find("rc1 ?") != std::string::npos ||
          t->second.find("StatusWordOf") != std::string::npos)
        live = true;
      else if (t->second.find("rc1 = ") != std::string::npos)
        live = false;
    }
  }

  // 1. The double path, for runs with arithmetic or a square root.
  bool has_double = false;
  for (auto c = begin; c != end; ++c) {
    const ZydisDecodedInstruction& d = c->second.decoded;
    if (IsX87(d) && (X87OpName(d.mnemonic) || d.mnemonic == ZYDIS_MNEMONIC_FSQRT))
      has_double = true;
  }
  std::string dtext;
  std::vector<u32> resumes;
  if (has_double) {
    X87Sim dm('d');
    EmitStats scratch;
    for (auto c = begin; c != end && has_double; ++c) {
      dtext += head(c->second);
      const std::string bail = Fmt("{ rk = %zu; goto XS_%08X; }", resumes.size(), A);
      bool resume = false;
      InsnEmitter e(program, fn, c->second, &dtext, &referenced, &scratch);
      dm.c1_dead = c1_dead[c->first];
      if (!EmitInRunDouble(e, dm, bail, resume)) {
        has_double = false;
        break;
      }
      dtext += "  }\n";
      if (resume) resumes.push_back(c->first);
    }
  }

  // 2. The 80-bit path.
  X87Sim xm('x');
  std::string xtext;
  {
    EmitStats scratch;
    for (auto c = begin; c != end; ++c) {
      if (has_double && std::find(resumes.begin(), resumes.end(), c->first) != resumes.end())
        xtext += Fmt("  XR_%08X:;\n", c->first);
      xtext += head(c->second);
      InsnEmitter e(program, fn, c->second, &xtext, &referenced, &scratch);
      xm.c1_dead = c1_dead[c->first];
      EmitInRun(e, xm);
      xtext += "  }\n";
    }
  }

  // 3. The block.
  out += Fmt("  { // x87 run %08X..%08X\n", first, last);
  out += Fmt("  if (::talvo::x87::run::Guard(c.fpu, 0x%02Xu, 0x%02Xu)) {\n", xm.need_full,
             xm.need_empty);
  out += "  const uint32_t rcw = c.fpu.cw, rtop = c.fpu.top;\n";
  // rfl starts with the inexact flag the state already has: the fronts of
  // dead-C1 instructions then skip their exact error terms.
  out += "  uint32_t rfl = c.fpu.sw & 0x20u, rcc = 0; bool rc1 = false;\n";
  for (int k = xm.lowest; k <= xm.highest; ++k) {
    if (xm.loaded.count(k))
      out += Fmt("  ::talvo::x87::run::V %s = ::talvo::x87::run::ToV(c.fpu.r[(rtop + %du) & 7u]);\n",
                 xm.Var(k).c_str(), k & 7);
    else if (xm.written.count(k))
      out += Fmt("  ::talvo::x87::run::V %s{};\n", xm.Var(k).c_str());
  }
  X87Sim dnames('d');
  auto write_back = [&] {
    for (int k = xm.lowest; k <= xm.highest; ++k)
      if (xm.written.count(k))
        out += Fmt("  %s = ::talvo::x87::run::FromD(%s);\n", xm.Var(k).c_str(),
                   dnames.Var(k).c_str());
  };
  if (has_double) {
    out += "  if (::talvo::x87::run::DoubleMode(rcw)) {\n";
    std::string decl;
    for (int k = xm.lowest; k <= xm.highest; ++k) {
      const bool loaded = xm.loaded.count(k) != 0;
      if (!loaded && !xm.written.count(k)) continue;
      if (!decl.empty()) decl += ", ";
      decl += dnames.Var(k) + (loaded ? "" : " = 0");
    }
    out += "  double " + decl + ";\n";
    if (xm.loaded.empty()) {
      out += "  {\n";
    } else {
      std::string test;
      for (int k : xm.loaded)
        test += Fmt("%s::talvo::x87::run::ToD(%s, &%s)", test.empty() ? "" : " && ",
                    xm.Var(k).c_str(), dnames.Var(k).c_str());
      out += "  if (" + test + ") {\n";
    }
    if (!resumes.empty()) out += "  int rk;\n";
    out += dtext;
    write_back();
    out += Fmt("  goto XE_%08X;\n", A);
    if (!resumes.empty()) {
      out += Fmt("  XS_%08X:\n", A);
      write_back();
      out += "  switch (rk) {\n";
      for (size_t i = 0; i < resumes.size(); ++i) {
        if (i + 1 == resumes.size()) out += Fmt("    default: goto XR_%08X;\n", resumes[i]);
        else out += Fmt("    case %zu: goto XR_%08X;\n", i, resumes[i]);
      }
      out += "  }\n";
    }
    out += "  }\n  }\n";
  }
  out += xtext;
  if (has_double) out += Fmt("  XE_%08X:\n", A);
  u32 emptied = 0, filled = 0;
  for (int k : xm.touched) {
    if (xm.written.count(k))
      out += Fmt("  c.fpu.r[(rtop + %du) & 7u] = ::talvo::x87::run::ToF80(%s);\n", k & 7,
                 xm.Var(k).c_str());
    if (xm.StateOf(k) == X87Sim::Slot::Popped) emptied |= 1u << (k & 7);
    else filled |= 1u << (k & 7);
  }
  if (emptied | filled)
    out += Fmt("  c.fpu.empty = uint8_t((c.fpu.empty & ~::talvo::x87::run::Rotl8(0x%02Xu, rtop)) | "
               "::talvo::x87::run::Rotl8(0x%02Xu, rtop));\n",
               emptied | filled, emptied);
  out += Fmt("  c.fpu.top = uint8_t((rtop + %du) & 7u);\n", xm.rel_top & 7);
  out += "  c.fpu.sw = uint16_t(" + xm.StatusExpr() + ");\n";
  out += "  } else {\n";
  for (auto c = begin; c != end; ++c) {
    ++stats.count;
    out += head(c->second);
    InsnEmitter e(program, fn, c->second, &out, &referenced, &stats);
    e.Emit();
    out += "  }\n";
  }
  out += "  }\n  }\n";
}

}  // namespace lifter
