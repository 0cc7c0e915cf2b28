// x87 runs: straight stretches of x87 code written as one block whose stack
// registers live in locals. The stack model, run detection and the run frame
// (guard, locals, double path with its resume switch, 80-bit path,
// write-back, and the per-instruction fallback).
#include <algorithm>
#include <tuple>

#include "lifter/emit_simd.h"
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

namespace {

// Runs with labels inside hold C1 and C0/C2/C3 in their locals from the
// start: a label's edges may differ in which instructions set them.
X87Sim LoopModel(char prefix) {
  X87Sim m(prefix);
  m.c1_set = m.cc_set = true;
  return m;
}

// A branch brings to its label the stack the run's model has there
// (`at`, the model falling into the label): the same top, each slot live,
// popped or untouched alike. A slot untouched on one and live on the other
// agrees when the run loads its entry value into the local. A loop's back
// edge may bring a slot the body writes before any read: the model keeps it
// untouched at the loop head, and every way to the run's end passes that
// write, since forward edges agree exactly or as below. A slot that must be
// empty at entry is empty whether untouched or popped; it joins `kept`: its
// local starts with the register's bits, which the write-back then keeps
// on a way that never pushes onto it (FNSAVE shows an empty register's bits).
bool SameStack(const X87Sim& at, const X87Sim& edge, const std::set<int>& loaded, u32 need_empty,
               bool back, std::set<int>* kept) {
  if (at.rel_top != edge.rel_top) return false;
  auto agree = [&](int k) {
    using Slot = X87Sim::Slot;
    const Slot x = at.StateOf(k), y = edge.StateOf(k);
    if (x == y) return true;
    if (back && x == Slot::AtEntry && !loaded.count(k)) return true;
    if (!loaded.count(k) && (need_empty >> (k & 7) & 1u) && x != Slot::Live && y != Slot::Live) {
      if (kept) kept->insert(k);
      return true;
    }
    return loaded.count(k) && x != Slot::Popped && y != Slot::Popped;
  };
  for (const auto& [k, slot] : at.slots)
    if (!agree(k)) return false;
  for (const auto& [k, slot] : edge.slots)
    if (!agree(k)) return false;
  return true;
}

}  // namespace

std::map<u32, u32> FindX87RunsOf(const Program& program, const Function& fn,
                                 const std::set<u32>& labels) {
  // A run may hold a label only when direct branches of the run are its
  // only way in: not the entry, a jump-table target or a fall-through from
  // elsewhere.
  std::map<u32, std::vector<u32>> sources;
  std::set<u32> barriers{fn.entry};
  for (const auto& [a, insn] : fn.insns) {
    u32 t = 0;
    const Flow flow = Classify(program, fn, insn, t);
    if (flow == Flow::Branch || flow == Flow::Jump) sources[t].push_back(a);
    if (flow == Flow::Table)
      for (u32 u : program.jumptables.at(a)) barriers.insert(u);
  }
  for (u32 l : labels)
    if (!fn.labels.count(l)) barriers.insert(l);
  barriers.insert(fn.setjmp_returns.begin(), fn.setjmp_returns.end());

  std::map<u32, u32> runs;
  auto it = fn.insns.begin();
  while (it != fn.insns.end()) {
    const Insn& start = it->second;
    if (!start.ok || start.decoded.meta.category != ZYDIS_CATEGORY_X87_ALU) {
      ++it;
      continue;
    }
    const u32 first = it->first;
    X87Sim model = LoopModel('x');
    std::string scratch;
    std::set<u32> scratch_refs;
    EmitStats scratch_stats;
    struct Edge {
      u32 from, to;
      X87Sim model;  // the stack it brings to `to`
      bool falls;    // a label: the instruction before falls into it
    };
    std::vector<Edge> edges, arrivals;  // branches; labels reached by falling through
    std::vector<std::pair<decltype(it), X87Sim>> ends;  // possible last x87 instructions
    bool falls = true;
    for (auto c = it; c != fn.insns.end(); ++c) {
      const Insn& insn = c->second;
      if (!insn.ok) break;
      if (c != it && labels.count(insn.address)) {
        if (barriers.count(insn.address)) break;
        arrivals.push_back({insn.address, insn.address, model, falls});
      } else if (!falls) {
        break;
      }
      u32 target = 0;
      const Flow flow = Classify(program, fn, insn, target);
      falls = flow != Flow::Jump;
      if (flow == Flow::Branch || flow == Flow::Jump) {
        if (target <= first || !fn.labels.count(target) || barriers.count(target)) break;
        edges.push_back({insn.address, target, model, true});
      } else if (flow != Flow::Normal) {
        break;
      } else if (IsX87(insn.decoded)) {
        X87Sim copy = model;
        InsnEmitter e(program, fn, insn, &scratch, &scratch_refs, &scratch_stats);
        if (!EmitInRun(e, copy)) break;
        model = copy;
        ends.emplace_back(c, model);
      } else if (!RunNeutral(insn) || CallsRuntime(program, fn, insn)) {
        break;
      }
      // After a jump, padding may stand before the next label.
      auto next = std::next(c);
      if (next == fn.insns.end() || (falls && next->first != insn.next()) || program.Splits(next->first))
        break;
    }
    // The longest stretch whose labels are reached only from inside it,
    // each with one stack on every edge.
    auto closed = [&](u32 last, const X87Sim& end) {
      for (const Edge& b : edges)
        if (b.from <= last && b.to > last) return false;
      for (const Edge& l : arrivals) {
        if (l.to > last) continue;
        for (u32 from : sources[l.to])
          if (from < first || from > last) return false;
        for (const Edge& b : edges)
          if (b.to == l.to && !SameStack(l.model, b.model, end.loaded, end.need_empty,
                                         l.falls && b.from > b.to, nullptr))
            return false;
      }
      return true;
    };
    while (!ends.empty() && !closed(ends.back().first->first, ends.back().second)) ends.pop_back();
    if (!ends.empty()) {
      const auto last = ends.back().first;
      runs[first] = last->first;
      it = std::next(last);
    } else {
      ++it;
    }
  }
  return runs;
}

// --- run block -------------------------------------------------------------------------

namespace {

// A run of loads, stores and moves whose register-allocated path computes
// nothing on the host's floating-point unit: loads of zeros and normal
// values (and the library's integer widening of the rest), exact 64-bit
// stores (or the library's integer rounding), integer loads, sign changes,
// exchanges and the constants one and zero. Such a run raises no host
// MXCSR flag there, and a function keeping the guest's SSE flags in the
// host need not set them aside around it (only around its
// per-instruction way, which calls the library's operations).
bool QuietRun(const Insn* const* insns, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const ZydisDecodedInstruction& d = insns[i]->decoded;
    if (!IsX87(d)) {
      if (IsSse(d) || UsesMmx(d, insns[i]->operands)) return false;
      continue;
    }
    const ZydisDecodedOperand& op = insns[i]->operands[0];
    const bool mem = d.operand_count_visible > 0 && op.type == ZYDIS_OPERAND_TYPE_MEMORY;
    switch (d.mnemonic) {
      case ZYDIS_MNEMONIC_FLD:
        if (mem && op.size == 80) return false;
        break;
      case ZYDIS_MNEMONIC_FST: case ZYDIS_MNEMONIC_FSTP:
        if (mem && op.size != 64) return false;
        break;
      case ZYDIS_MNEMONIC_FILD: case ZYDIS_MNEMONIC_FXCH: case ZYDIS_MNEMONIC_FCHS:
      case ZYDIS_MNEMONIC_FABS: case ZYDIS_MNEMONIC_FLDZ: case ZYDIS_MNEMONIC_FLD1:
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

void EmitX87RunOf(const Program& program, const Decoder& decoder, const Function& fn, u32 first,
                  u32 last, std::string& out, std::set<u32>& referenced, EmitStats& stats) {
  const auto begin = fn.insns.find(first);
  const auto end = std::next(fn.insns.find(last));
  const u32 A = first;

  auto head = [&](const Insn& insn) {
    return Fmt("  { // %08X ", insn.address) + decoder.Format(insn) + "\n";
  };
  // Labels inside the run: the targets of its branches. Each path has its
  // own copy of them; the branches of the register paths go to theirs.
  std::set<u32> inner;
  for (auto c = begin; c != end; ++c) {
    u32 t = 0;
    const Flow flow = Classify(program, fn, c->second, t);
    if (flow == Flow::Branch || flow == Flow::Jump) inner.insert(t);
  }
  auto label = [&](std::string& text, const char* prefix, u32 address) {
    if (!inner.count(address)) return;
    text += Fmt("%s%08X:;\n", prefix, address);
    ForgetXmmValues();  // control also arrives from elsewhere
  };
  auto retarget = [&](std::string& text, size_t from, const char* prefix) {
    std::string tail = text.substr(from);
    ReplaceAll(tail, "goto L_", std::string("goto ") + prefix);
    text.resize(from);
    text += tail;
  };

  // 0. Where C1 is dead: an instruction's C1 is overwritten on every way
  // from it (along the run's branches too) before the run's end or a status
  // read sees it.
  auto model = [&](char prefix) { return inner.empty() ? X87Sim(prefix) : LoopModel(prefix); };
  std::map<u32, bool> c1_dead;
  {
    X87Sim pm = model('x');
    EmitStats scratch;
    std::set<u32> scratch_refs;
    enum class Use { None, Read, Write };
    struct Step {
      u32 address;
      Use use;
      bool falls, opaque;  // opaque: a way on that the flow does not show
      u32 target;          // a branch's, else 0
    };
    std::vector<Step> steps;
    std::map<u32, size_t> index;
    for (auto c = begin; c != end; ++c) {
      std::string text;
      InsnEmitter e(program, fn, c->second, &text, &scratch_refs, &scratch);
      EmitInRun(e, pm);
      u32 t = 0;
      const Flow flow = Classify(program, fn, c->second, t);
      const bool branch = flow == Flow::Branch || flow == Flow::Jump;
      Use use = Use::None;
      if (text.find("rc1 ?") != std::string::npos || text.find("StatusWordOf") != std::string::npos)
        use = Use::Read;
      else if (text.find("rc1 = ") != std::string::npos)
        use = Use::Write;
      index[c->first] = steps.size();
      steps.push_back({c->first, use, flow != Flow::Jump,
                       !branch && text.find("goto L_") != std::string::npos, branch ? t : 0});
    }
    // Backward liveness to a fixed point (branches may go back); the run's
    // end writes C1 into the status word.
    std::vector<bool> live_in(steps.size(), false);
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = steps.size(); i-- > 0;) {
        const Step& st = steps[i];
        bool out = st.opaque;
        if (st.falls) out = out || i + 1 == steps.size() || live_in[i + 1];
        if (st.target) {
          const auto to = index.find(st.target);
          out = out || to == index.end() || live_in[to->second];
        }
        c1_dead[st.address] = !out;
        const bool in = st.use == Use::Read || (st.use == Use::None && out);
        if (in != live_in[i]) {
          live_in[i] = in;
          changed = true;
        }
      }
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
    X87Sim dm = model('d');
    EmitStats scratch;
    ForgetXmmValues();
    for (auto c = begin; c != end && has_double; ++c) {
      label(dtext, "XD_", c->first);
      const size_t at = dtext.size();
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
      retarget(dtext, at, "XD_");
      if (resume) resumes.push_back(c->first);
    }
  }

  // 2. The 80-bit path. The double path's bails resume in it, each at its
  // instruction. In a run with a loop those ways in would join the loop's
  // body at every resume point and cost the 80-bit path's own loop its
  // registers: there the bails resume in a second copy of the path, and
  // the first has no way in but its top.
  const bool resume_copy = has_double && !resumes.empty() && !inner.empty();
  X87Sim xm = model('x');
  // The stacks at the labels inside (and whether the instruction before
  // falls into them) and on the branches to them.
  std::map<u32, std::pair<X87Sim, bool>> at_label;
  std::vector<std::tuple<u32, u32, X87Sim>> on_branch;
  auto path80 = [&](X87Sim& pm, const char* prefix, bool resumable, bool record) {
    std::string text;
    EmitStats scratch;
    ForgetXmmValues();
    bool falls = true;
    for (auto c = begin; c != end; ++c) {
      label(text, prefix, c->first);
      if (record && inner.count(c->first)) at_label.emplace(c->first, std::make_pair(pm, falls));
      u32 t = 0;
      const Flow flow = Classify(program, fn, c->second, t);
      falls = flow != Flow::Jump;
      if (record && (flow == Flow::Branch || flow == Flow::Jump)) on_branch.emplace_back(c->first, t, pm);
      if (resumable && std::find(resumes.begin(), resumes.end(), c->first) != resumes.end())
        text += Fmt("  XR_%08X:;\n", c->first);
      const size_t at = text.size();
      text += head(c->second);
      InsnEmitter e(program, fn, c->second, &text, &referenced, &scratch);
      pm.c1_dead = c1_dead[c->first];
      EmitInRun(e, pm);
      text += "  }\n";
      retarget(text, at, prefix);
    }
    return text;
  };
  const std::string xtext = path80(xm, "XL_", has_double && !resume_copy, true);
  std::string rtext;
  if (resume_copy) {
    X87Sim rm = model('x');
    rtext = path80(rm, "XM_", true, false);
  }

  // Slots whose locals start with the register's bits.
  std::set<int> kept;
  for (const auto& [from, to, stack] : on_branch) {
    const auto& [at, falls] = at_label.at(to);
    SameStack(at, stack, xm.loaded, xm.need_empty, falls && from > to, &kept);
  }
  auto from_entry = [&](int k) { return xm.loaded.count(k) || kept.count(k); };

  // 3. The block. The registers come in and go out in whichever form the
  // State holds them (x87/state.h): an exact slot leaves as its double,
  // with its dvalid bit, and the next run takes it as it is.
  std::vector<const Insn*> insns;
  for (auto c = begin; c != end; ++c) insns.push_back(&c->second);
  const bool quiet = QuietRun(insns.data(), insns.size());
  // The header and the per-instruction way's opening of a quiet run are
  // what KeepXmmInLocals looks for (x87 work's MXCSR markers).
  out += Fmt(quiet ? "  { // x87 quiet run %08X..%08X\n" : "  { // x87 run %08X..%08X\n", first, last);
  out += Fmt("  if (::talvo::x87::run::Guard(c.fpu, 0x%02Xu, 0x%02Xu)) {\n", xm.need_full,
             xm.need_empty);
  out += "  const uint32_t rcw = c.fpu.cw, rtop = c.fpu.top;\n";
  // rfl starts with the inexact flag the state already has: the fronts of
  // dead-C1 instructions then skip their exact error terms.
  if (inner.empty())
    out += "  uint32_t rfl = c.fpu.sw & 0x20u, rcc = 0; bool rc1 = false;\n";
  else
    out += "  uint32_t rfl = c.fpu.sw & 0x20u, rcc = c.fpu.sw & 0x4500u; bool rc1 = (c.fpu.sw & 0x200u) != 0;\n";
  for (int k = xm.lowest; k <= xm.highest; ++k) {
    if (from_entry(k))
      out += Fmt("  ::talvo::x87::run::S %s = ::talvo::x87::run::SlotIn(c.fpu, (rtop + %du) & 7u);\n",
                 xm.Var(k).c_str(), k & 7);
    else if (xm.written.count(k))
      out += Fmt("  ::talvo::x87::run::S %s{};\n", xm.Var(k).c_str());
  }
  // The run's exit: the written slots (popped ones too: FNSAVE shows an
  // empty register's bits), then the status word, the tags and the top in
  // one store. From the double path every slot is an exact double.
  u32 emptied = 0, filled = 0, stored = 0;
  for (int k : xm.touched) {
    if (xm.written.count(k)) stored |= 1u << (k & 7);
    if (xm.StateOf(k) == X87Sim::Slot::Popped) emptied |= 1u << (k & 7);
    else filled |= 1u << (k & 7);
  }
  X87Sim dnames('d');
  auto exit = [&](bool doubles) {
    if (stored) out += "  uint32_t rdv = c.fpu.dvalid;\n";
    for (int k : xm.touched) {
      if (!xm.written.count(k)) continue;
      if (doubles)
        out += Fmt("  c.fpu.d[(rtop + %du) & 7u] = %s;\n", k & 7, dnames.Var(k).c_str());
      else
        out += Fmt("  ::talvo::x87::run::SlotOut(c.fpu, (rtop + %du) & 7u, %s, rdv);\n", k & 7,
                   xm.Var(k).c_str());
    }
    if (stored && doubles)
      out += Fmt("  rdv |= ::talvo::x87::run::Rotl8(0x%02Xu, rtop);\n", stored);
    if (stored) out += "  c.fpu.dvalid = uint8_t(rdv);\n";
    std::string empty = "c.fpu.empty";
    if (emptied | filled)
      empty = Fmt("(c.fpu.empty & ~::talvo::x87::run::Rotl8(0x%02Xu, rtop)) | ::talvo::x87::run::Rotl8(0x%02Xu, rtop)",
                  emptied | filled, emptied);
    out += "  ::talvo::x87::run::SetSwEmptyTop(c.fpu, " + xm.StatusExpr() + ", " + empty +
           Fmt(", rtop + %du);\n", xm.rel_top & 7);
  };
  auto write_back = [&] {
    for (int k = xm.lowest; k <= xm.highest; ++k)
      if (xm.written.count(k))
        out += Fmt("  %s = ::talvo::x87::run::SOfD(%s);\n", xm.Var(k).c_str(),
                   dnames.Var(k).c_str());
  };
  if (has_double) {
    out += "  if (::talvo::x87::run::DoubleMode(rcw)) {\n";
    std::string decl;
    for (int k = xm.lowest; k <= xm.highest; ++k) {
      const bool loaded = from_entry(k);
      if (!loaded && !xm.written.count(k)) continue;
      if (!decl.empty()) decl += ", ";
      decl += dnames.Var(k) + (loaded ? "" : " = 0");
    }
    out += "  double " + decl + ";\n";
    if (xm.loaded.empty() && kept.empty()) {
      out += "  {\n";
    } else {
      std::string test;
      for (int k = xm.lowest; k <= xm.highest; ++k)
        if (from_entry(k))
          test += Fmt("%s::talvo::x87::run::ToD(%s, &%s)", test.empty() ? "" : " && ",
                      xm.Var(k).c_str(), dnames.Var(k).c_str());
      out += "  if (" + test + ") {\n";
    }
    if (!resumes.empty()) out += "  int rk;\n";
    out += dtext;
    out += "  {\n";
    exit(true);
    out += "  }\n";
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
  out += "  {\n";
  exit(false);
  out += "  }\n";
  if (resume_copy) {
    out += Fmt("  goto XE_%08X;\n", A);
    out += rtext;
    out += "  {\n";
    exit(false);
    out += "  }\n";
  }
  if (has_double) out += Fmt("  XE_%08X:;\n", A);
  out += quiet ? "  } else { // x87 library\n" : "  } else {\n";
  ForgetXmmValues();
  for (auto c = begin; c != end; ++c) {
    label(out, "L_", c->first);
    ++stats.count;
    out += head(c->second);
    InsnEmitter e(program, fn, c->second, &out, &referenced, &stats);
    // C1 where the run's analysis finds it dead: it is so on this way too,
    // which runs the same instructions on the thread's state.
    const X87C1DeadScope dead(c1_dead[c->first]);
    e.Emit();
    out += "  }\n";
  }
  out += "  }\n  }\n";
}

}  // namespace lifter
