#include "lifter/flag_liveness.h"

#include <algorithm>
#include <set>
#include <vector>

namespace lifter {

namespace {

u8 FromZydis(ZydisAccessedFlagsMask m) {
  u8 r = 0;
  if (m & ZYDIS_CPUFLAG_CF) r |= kFlagCF;
  if (m & ZYDIS_CPUFLAG_PF) r |= kFlagPF;
  if (m & ZYDIS_CPUFLAG_AF) r |= kFlagAF;
  if (m & ZYDIS_CPUFLAG_ZF) r |= kFlagZF;
  if (m & ZYDIS_CPUFLAG_SF) r |= kFlagSF;
  if (m & ZYDIS_CPUFLAG_OF) r |= kFlagOF;
  return r;
}

// Whether a shift or rotate may leave the flags alone: a count in a
// register may be 0, and a constant one whose masked count is 0 (or a
// whole turn of a narrow rotate) changes nothing.
bool ShiftMayKeepFlags(const Insn& insn) {
  const ZydisDecodedInstruction& d = insn.decoded;
  const ZydisMnemonic m = d.mnemonic;
  const bool rotate = m == ZYDIS_MNEMONIC_ROL || m == ZYDIS_MNEMONIC_ROR;
  const bool through_carry = m == ZYDIS_MNEMONIC_RCL || m == ZYDIS_MNEMONIC_RCR;
  if (!rotate && !through_carry && m != ZYDIS_MNEMONIC_SHL && m != ZYDIS_MNEMONIC_SHR &&
      m != ZYDIS_MNEMONIC_SAR && m != ZYDIS_MNEMONIC_SHLD && m != ZYDIS_MNEMONIC_SHRD)
    return false;
  const int n = d.operand_count_visible;
  if (n < 2) return false;  // the form that shifts by one
  const ZydisDecodedOperand& count = insn.operands[n - 1];
  if (count.type != ZYDIS_OPERAND_TYPE_IMMEDIATE) return true;
  u32 k = static_cast<u32>(count.imm.value.u) & 31u;
  const u32 bits = insn.operands[0].size;
  if (rotate && bits < 32) k %= bits;
  if (through_carry && bits < 32) k %= bits + 1;
  return k == 0;
}

// pushfd stores every flag; iret is not lifted, and is taken to read them.
bool ReadsAllFlags(ZydisMnemonic m) {
  return m == ZYDIS_MNEMONIC_PUSHF || m == ZYDIS_MNEMONIC_PUSHFD || m == ZYDIS_MNEMONIC_IRET ||
         m == ZYDIS_MNEMONIC_IRETD;
}

// mov fs:[0], ...: the function links a frame into the structured exception
// chain, and its generated text catches the resumptions of its frame.
bool LinksExceptionFrame(const Insn& insn) {
  if (!insn.ok || insn.decoded.mnemonic != ZYDIS_MNEMONIC_MOV) return false;
  const ZydisDecodedOperand& op = insn.operands[0];
  return op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.segment == ZYDIS_REGISTER_FS;
}

constexpr u32 kNone = ~0u;

// One instruction of a function for the flow of flags. Backwards, the
// flags live before it are
//   reads | live-at-entry of `callee` | (indirect ? any_in_ : 0)
//   | (after & ~writes),
// after = what is live before its successors, the entries of the functions
// it tail-jumps to, and (leaves) what is live where the function returns.
struct Node {
  u8 reads = 0, writes = 0;
  bool indirect = false;  // goes on at an entry it does not name
  bool leaves = false;    // its way goes on where the function returns
  u32 callee = kNone;     // a direct call's callee (index)
  bool call = false;      // a call: `after` is its continuation
  bool indirect_call = false;
  u32 first = 0, count = 0;  // successors inside the function: succ[first, first + count)
  u32 first_tail = 0, tails = 0;
};

struct Graph {
  u32 entry_node = kNone;
  std::vector<Node> nodes;
  std::vector<u32> succ;   // node indices
  std::vector<u32> tail;   // function indices
  std::vector<u8> through; // flags that may reach a way out unwritten, after each node
  std::vector<u8> after;   // flags live after each node, the return read as nothing
  bool hands_return_on = false;  // some other function may return in its place
  std::set<u32> setjmp_returns;
};

class Analysis {
 public:
  Analysis(const Program& program, const Decoder& decoder) : program_(program), decoder_(decoder) {
    entries_.assign(program.functions.begin(), program.functions.end());
  }

  std::map<u32, u8> Run();

 private:
  u32 Index(u32 entry) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), entry);
    return it != entries_.end() && *it == entry ? u32(it - entries_.begin()) : kNone;
  }
  void Build(u32 index, Graph& g) const;
  std::vector<bool> Escapes() const;
  // Live-before of every node with the return treated as reading nothing,
  // and g.after; returns the live-before of the entry.
  u8 Solve(Graph& g) const;

  const Program& program_;
  const Decoder& decoder_;
  std::vector<u32> entries_;
  std::vector<Graph> graphs_;
  std::vector<u8> live_in_;
  // What may be read at the entry of a function reached other than by a
  // direct call or jump.
  u8 any_in_ = 0;
};

void Analysis::Build(u32 index, Graph& g) const {
  Function fn;
  BuildFunction(program_, decoder_, entries_[index], fn);
  std::vector<u32> addresses;
  addresses.reserve(fn.insns.size());
  for (const auto& [address, insn] : fn.insns) addresses.push_back(address);
  auto node_of = [&](u32 a) {
    auto it = std::lower_bound(addresses.begin(), addresses.end(), a);
    return it != addresses.end() && *it == a ? u32(it - addresses.begin()) : kNone;
  };
  g.nodes.resize(addresses.size());
  g.hands_return_on = !fn.setjmp_returns.empty();
  g.setjmp_returns = fn.setjmp_returns;
  g.entry_node = node_of(fn.entry);

  u32 i = 0;
  for (const auto& [address, insn] : fn.insns) {
    Node& n = g.nodes[i++];
    n.first = u32(g.succ.size());
    n.first_tail = u32(g.tail.size());
    // Where control goes on at a direct target, as GotoOrTail writes it.
    auto go = [&](u32 target) {
      if (IsOtherEntry(program_, fn, target)) {
        const u32 t = Index(target);
        if (t != kNone) g.tail.push_back(t);
        else n.indirect = true;
        n.leaves = true;
      } else if (const u32 k = node_of(target); k != kNone) {
        g.succ.push_back(k);
      }
    };
    const FlagEffect e = FlagEffectOf(insn);
    n.reads = e.reads;
    n.writes = e.writes;
    if (insn.ok && LinksExceptionFrame(insn)) g.hands_return_on = true;
    if (insn.ok) {
      const ZydisMnemonic m = insn.mnemonic();
      const bool direct = insn.decoded.operand_count > 0 && insn.operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
      // A resume site throws to the activation that owns the frame, which
      // goes on at any entry and returns in its own caller's place.
      if ((m == ZYDIS_MNEMONIC_CALL || m == ZYDIS_MNEMONIC_JMP) && program_.resume.count(address)) {
        n.indirect = true;
        g.hands_return_on = true;
      }
      if (m == ZYDIS_MNEMONIC_CALL) {
        n.call = true;
        if (direct) {
          const u32 target = RelTarget(insn);
          if (target == insn.next()) {
            n.call = false;  // call $+5 only pushes
          } else if (program_.InText(target)) {
            n.callee = Index(target);
            if (n.callee == kNone) n.indirect = n.indirect_call = true;
          }
        } else {
          n.indirect = n.indirect_call = true;
        }
      }
    }
    u32 target = 0;
    const Flow flow = Classify(program_, fn, insn, target);
    switch (flow) {
      case Flow::Branch: case Flow::Jump: case Flow::Tail:
        go(target);
        break;
      case Flow::Table:
        for (u32 t : program_.jumptables.at(address)) go(t);
        break;
      case Flow::Indirect:
        // Dispatch goes to a lifted entry or to the runtime; either returns
        // in this function's place.
        n.indirect = true;
        n.leaves = true;
        g.hands_return_on = true;
        break;
      case Flow::Return:
        n.leaves = true;
        break;
      case Flow::Normal: case Flow::Stop:
        break;
    }
    if (flow == Flow::Normal || flow == Flow::Branch || MayContinueAfterStop(insn)) go(insn.next());
    n.count = u32(g.succ.size()) - n.first;
    n.tails = u32(g.tail.size()) - n.first_tail;
  }

  // What may pass from each point to a way out unwritten; it depends on
  // nothing else, so it is found once.
  std::vector<u8> before(g.nodes.size(), 0);
  g.through.assign(g.nodes.size(), 0);
  for (bool changed = true; changed;) {
    changed = false;
    for (u32 k = u32(g.nodes.size()); k-- > 0;) {
      const Node& n = g.nodes[k];
      u8 after = n.leaves || n.tails ? u8(kAllFlags) : u8(0);
      for (u32 s = n.first; s < n.first + n.count; ++s) after |= before[g.succ[s]];
      g.through[k] = after;
      const u8 v = after & ~n.writes;
      if (v != before[k]) {
        before[k] = v;
        changed = true;
      }
    }
  }
}

u8 Analysis::Solve(Graph& g) const {
  std::vector<u8> before(g.nodes.size(), 0);
  g.after.assign(g.nodes.size(), 0);
  for (bool changed = true; changed;) {
    changed = false;
    for (u32 k = u32(g.nodes.size()); k-- > 0;) {
      const Node& n = g.nodes[k];
      u8 after = 0;
      for (u32 s = n.first; s < n.first + n.count; ++s) after |= before[g.succ[s]];
      for (u32 t = n.first_tail; t < n.first_tail + n.tails; ++t) after |= live_in_[g.tail[t]];
      g.after[k] = after;
      u8 v = n.reads | (after & ~n.writes);
      if (n.callee != kNone) v |= live_in_[n.callee];
      if (n.indirect) v |= any_in_;
      if (v != before[k]) {
        before[k] = v;
        changed = true;
      }
    }
  }
  return g.entry_node == kNone ? 0 : before[g.entry_node];
}

// Functions that may be reached other than by a direct call or jump. In a
// module with relocations every pointer to code that code or data holds has
// one; in a module without, pointers cannot be told from other numbers and
// every function may be.
std::vector<bool> Analysis::Escapes() const {
  std::vector<bool> out(entries_.size(), false);
  auto mark = [&](u32 a) {
    if (const u32 i = Index(a); i != kNone) out[i] = true;
  };
  for (u32 i = 0; i < entries_.size(); ++i) {
    const Module* m = program_.TextOf(entries_[i]);
    if (!m || m->image.relocs.empty()) out[i] = true;
  }
  for (const Module& m : program_.modules) {
    for (u32 r : m.image.relocs)
      if (program_.Readable(r, 4)) mark(program_.memory.read<u32>(r));
    if (m.image.entry != 0) mark(m.image.entry);
    for (const talvo::PeExport& e : m.image.exports) mark(e.address);
  }
  for (u32 a : program_.weak) mark(a);
  for (u32 a : program_.manifest_entries) mark(a);
  for (const Graph& g : graphs_)
    for (u32 a : g.setjmp_returns) mark(a);
  return out;
}

std::map<u32, u8> Analysis::Run() {
  const u32 count = u32(entries_.size());
  graphs_.resize(count);
  for (u32 i = 0; i < count; ++i) Build(i, graphs_[i]);
  const std::vector<bool> escapes = Escapes();

  // Who must be looked at again when a function's live-at-entry grows.
  std::vector<std::vector<u32>> readers(count);
  std::vector<u32> indirect_readers;
  for (u32 i = 0; i < count; ++i) {
    bool indirect = false;
    for (const Node& n : graphs_[i].nodes) {
      if (n.callee != kNone) readers[n.callee].push_back(i);
      indirect |= n.indirect;
    }
    for (u32 t : graphs_[i].tail) readers[t].push_back(i);
    if (indirect) indirect_readers.push_back(i);
  }

  // Flags live at every entry: read before written on some path, with
  // every function they may pass through looked into.
  live_in_.assign(count, 0);
  std::vector<u32> work;
  std::vector<bool> queued(count, true);
  for (u32 i = count; i-- > 0;) work.push_back(i);
  auto push = [&](u32 i) {
    if (!queued[i]) {
      queued[i] = true;
      work.push_back(i);
    }
  };
  while (!work.empty()) {
    const u32 i = work.back();
    work.pop_back();
    queued[i] = false;
    const u8 v = Solve(graphs_[i]);
    if (v == live_in_[i]) continue;
    live_in_[i] = v;
    for (u32 r : readers[i]) push(r);
    if (escapes[i] && (any_in_ | v) != any_in_) {
      any_in_ |= v;
      for (u32 r : indirect_readers) push(r);
    }
  }

  // Live at return: what is live after every call of the function, after
  // every indirect call when it may be the target of one, and wherever a
  // function that jumps to it returns.
  const u32 kIndirect = count;
  struct Edge {
    u32 to;
    u8 mask;  // the part of the source's live-at-return that flows along
  };
  std::vector<std::vector<Edge>> edges(count + 1);
  std::vector<u8> live_ret(count + 1, 0);
  for (u32 i = 0; i < count; ++i) {
    const Graph& g = graphs_[i];
    if (program_.replace.count(entries_[i])) live_ret[i] = kAllFlags;  // the runtime's stand-in returns for it
    for (u32 k = 0; k < g.nodes.size(); ++k) {
      const Node& n = g.nodes[k];
      if (!n.call) continue;
      const u32 to = n.indirect_call ? kIndirect : n.callee;
      if (to == kNone) continue;
      live_ret[to] |= g.after[k];
      if (g.through[k]) edges[i].push_back({to, g.through[k]});
    }
    for (u32 t : g.tail) edges[i].push_back({t, kAllFlags});
    if (g.hands_return_on) edges[i].push_back({kIndirect, kAllFlags});
  }
  for (u32 i = 0; i < count; ++i)
    if (escapes[i]) edges[kIndirect].push_back({i, kAllFlags});

  std::vector<bool> queued_ret(count + 1, true);
  work.clear();
  for (u32 i = count + 1; i-- > 0;) work.push_back(i);
  while (!work.empty()) {
    const u32 i = work.back();
    work.pop_back();
    queued_ret[i] = false;
    for (const Edge& e : edges[i]) {
      const u8 v = live_ret[e.to] | (live_ret[i] & e.mask);
      if (v == live_ret[e.to]) continue;
      live_ret[e.to] = v;
      if (!queued_ret[e.to]) {
        queued_ret[e.to] = true;
        work.push_back(e.to);
      }
    }
  }

  std::map<u32, u8> result;
  for (u32 i = 0; i < count; ++i) result.emplace_hint(result.end(), entries_[i], live_ret[i]);
  return result;
}

}  // namespace

FlagEffect FlagEffectOf(const Insn& insn) {
  FlagEffect e;
  // Bytes that do not decode end the process where they run.
  if (!insn.ok) return e;
  if (!insn.decoded.cpu_flags || ReadsAllFlags(insn.decoded.mnemonic)) {
    e.reads = kAllFlags;
    return e;
  }
  const ZydisAccessedFlags& f = *insn.decoded.cpu_flags;
  e.reads = FromZydis(f.tested);
  e.writes = FromZydis(f.modified | f.set_0 | f.set_1 | f.undefined);
  // A repeated string instruction with a count of 0 does nothing.
  if (insn.decoded.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE))
    e.writes = 0;
  if (ShiftMayKeepFlags(insn)) e.writes = 0;
  return e;
}

std::map<u32, u8> ReturnFlagLiveness(const Program& program, const Decoder& decoder) {
  return Analysis(program, decoder).Run();
}

void FindDeadReturnFlags(Program& program, const Decoder& decoder) {
  program.flags_dead_at_return.clear();
  for (const auto& [entry, live] : ReturnFlagLiveness(program, decoder))
    if (live == 0) program.flags_dead_at_return.insert(program.flags_dead_at_return.end(), entry);
}

}  // namespace lifter
