/*
 * Runs emulated DLL functions when lifted code calls a thunk address. Static registrations fill a
 * handler table; AddSlot gives a requested (dll, name) pair a permanent 16-byte thunk address and
 * binds the handler known at that moment, so a pair must be registered before its slot is first
 * asked for. CallThunk turns the address back into a slot, runs the handler inside a CallScope,
 * which keeps the per-thread call state and the graphics lock, and then pops the guest's stack.
 * ProcAddress hands out the same slots for lookups by name.
 */
#include "runtime/core/hle.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "image/log.h"
#include "runtime/core/stall.h"
#include "runtime/core/thread_stop.h"

namespace talvo {

thread_local constinit const char* t_wd_hle_name TALVO_RUNTIME_TLS = nullptr;
thread_local constinit uint32_t t_wd_hle_ret TALVO_RUNTIME_TLS = 0;

namespace hle {

thread_local constinit int t_hle_depth TALVO_RUNTIME_TLS = 0;

namespace {

using Key = std::pair<std::string, std::string>;

// The handler table. Registrations run from the static initialisers of
// several libraries, in any order, hundreds at every start: each only
// appends the registration's own static names and its Def, and the hash
// index is built at the first lookup. An entry never moves, so a Def's
// address stays valid; a later registration of a pair rewrites the Def in
// place, as slots already made point at it.
using NameKey = std::pair<std::string_view, std::string_view>;
struct Entry {
  NameKey key;
  Def def;
};
struct HandlerTable {
  static constexpr uint32_t kChunk = 256;
  std::mutex mu;
  std::vector<std::unique_ptr<Entry[]>> chunks;
  uint32_t count = 0;           // entries appended
  std::vector<uint32_t> index;  // open addressing: entry number + 1, 0 free
  uint32_t indexed = 0;         // entries [0, indexed) are in the index
  uint32_t live = 0;            // distinct pairs in the index

  Entry& at(uint32_t i) { return chunks[i / kChunk][i % kChunk]; }
  static size_t Hash(const NameKey& k) {
    return std::hash<std::string_view>()(k.first) * 31 + std::hash<std::string_view>()(k.second);
  }
  // The slot of the index holding key, or the free one where it would go.
  uint32_t& Probe(const NameKey& k) {
    // The mask works as a modulus because the size is a power of two. The loop ends because Index
    // keeps at least half of the positions free.
    const size_t mask = index.size() - 1;
    for (size_t i = Hash(k) & mask;; i = (i + 1) & mask)
      if (index[i] == 0 || at(index[i] - 1).key == k) return index[i];
  }
  // Brings the index up to date with every entry appended since.
  void Index() {
    if (indexed == count) return;
    // The test counts pending duplicates as new pairs, so it may grow early but never late. With
    // 600 entries pending on an empty index, 1200 positions are wanted and the size becomes 2048.
    if (2 * (live + count - indexed) > index.size()) {
      size_t size = 1024;
      while (size < 2 * (live + count - indexed)) size *= 2;
      std::vector<uint32_t> old(size, 0);
      old.swap(index);
      // Only entry numbers move to the new index. Their keys are distinct, so each Probe ends at a
      // free position.
      for (const uint32_t e : old)
        if (e) Probe(at(e - 1).key) = e;
    }
    for (; indexed < count; ++indexed) {
      uint32_t& slot = Probe(at(indexed).key);
      if (slot) {
        // The superseded entry keeps its place in the chunks but never enters the index.
        at(slot - 1).def = at(indexed).def;
      } else {
        slot = indexed + 1;
        ++live;
      }
    }
  }
  void Add(const NameKey& k, const Def& def) {
    std::lock_guard lock(mu);
    // A new chunk is due when the last one is full. Growing the vector moves only the chunk
    // pointers, which is what keeps entries in place.
    if (count % kChunk == 0) chunks.emplace_back(new Entry[kChunk]);
    at(count++) = Entry{k, def};
  }
  const Def* Find(const NameKey& k) {
    std::lock_guard lock(mu);
    Index();
    // With no registrations the index has no positions, and Probe must not run on it.
    if (index.empty()) return nullptr;
    const uint32_t e = Probe(k);
    return e ? &at(e - 1).def : nullptr;
  }
};
HandlerTable& Handlers() {
  static auto* table = new HandlerTable;
  return *table;
}

std::map<std::string, std::set<std::string>>& ExportTable() {
  static auto* table = new std::map<std::string, std::set<std::string>>;
  return *table;
}

const Def* FindDef(const std::string& dll, const std::string& name) { return Handlers().Find(NameKey(dll, name)); }

struct KeyHash {
  size_t operator()(const Key& k) const {
    return std::hash<std::string>()(k.first) * 31 + std::hash<std::string>()(k.second);
  }
};

// Slots may be asked for from other libraries' static initialisers, so the
// storage is built on first use; the published table is constant-initialised.
struct SlotStore {
  std::mutex mu;                                    // g_slots_mu
  std::deque<Slot> slots;                           // creation order; never moves
  std::unordered_map<Key, uint32_t, KeyHash> index;  // pair -> slot number
};
SlotStore& Slots() {
  static auto* store = new SlotStore;
  return *store;
}
// Lets CallThunk find a slot without taking the store's mutex. An element stays null until AddSlot
// has finished the slot.
std::atomic<const Slot*> g_slot_table[kMaxSlots];

// Recursive, so a ddraw.dll handler that leads to another ddraw.dll call on the same thread does
// not block on itself.
std::recursive_mutex& GraphicsMutex() {
  static auto* mu = new std::recursive_mutex;
  return *mu;
}

// The position in this list is part of the module handle: gdi32.dll, at index 2, has 0x70020000.
// ModuleHandle and ProcAddress must both count by it.
constexpr const char* kKnownDlls[] = {
    "kernel32.dll", "user32.dll", "gdi32.dll",   "advapi32.dll", "ole32.dll",    "version.dll",
    "winmm.dll",    "wsock32.dll", "ddraw.dll",  "mss32.dll",    "binkw32.dll",  "dbghelp.dll",
    "imm32.dll",    "shfolder.dll", "ntdll.dll", "opengl32.dll", "mswsock.dll",
};
constexpr uint32_t kKnownDllCount = sizeof(kKnownDlls) / sizeof(kKnownDlls[0]);

// Asking again for a pair returns the same address. Slot 3, for example, is at 0x7F000030. The
// store's mutex is held while FindDef takes the handler table's, so code holding the table's mutex
// must not call this.
uint32_t AddSlot(const std::string& dll, const std::string& name) {
  SlotStore& st = Slots();
  std::lock_guard lock(st.mu);
  Key key(dll, name);
  if (auto it = st.index.find(key); it != st.index.end()) return kThunkBase + 16 * it->second;
  const uint32_t index = uint32_t(st.slots.size());
  if (index >= kMaxSlots) FatalF("thunk region exhausted");
  st.slots.push_back(
      Slot{dll, name, FindDef(dll, name), dll == "ddraw.dll", stall::ImportCategory(dll.c_str(), name.c_str())});
  st.index.emplace(std::move(key), index);
  // Release order makes the finished Slot visible to a thread that loads this pointer with
  // acquire. The deque keeps the address valid as more slots are appended.
  g_slot_table[index].store(&st.slots.back(), std::memory_order_release);
  return kThunkBase + 16 * index;
}

// The TRACE_FILTER setting, read once.
const std::string& TraceFilter() {
  static const std::string filter = [] {
    const char* f = Env("TRACE_FILTER");
    return std::string(f ? f : "");
  }();
  return filter;
}

bool Traced(const Slot& s) {
  const std::string& f = TraceFilter();
  // A plain substring match on "dll!name": the filter "kernel32.dll!Get" traces each kernel32
  // function whose name starts with Get. An empty filter traces everything.
  return f.empty() || (s.dll + "!" + s.name).find(f) != std::string::npos;
}

[[gnu::noinline, gnu::cold]] void TraceCall(const Ctx& c, const Slot& s, uint32_t ret);
[[gnu::noinline, gnu::cold]] void TraceResult(uint32_t result);

uint32_t GuestThreadId() {
  Thread* t = t_current;
  return t ? t->id : 0;
}

// Restores the thread's emulated-call state when the handler returns or an
// exception (a guest resume or thread exit) passes through it.
struct CallScope {
  const char* saved_name;
  uint32_t saved_ret;
  bool graphics;
  // Remembers that EnterImportSlow ran, so the destructor leaves exactly what was entered even if
  // stall::Active() changes during the call.
  bool timed = false;
  CallScope(const Slot& s, uint32_t ret) : saved_name(t_wd_hle_name), saved_ret(t_wd_hle_ret), graphics(s.ddraw) {
    t_wd_hle_name = s.name.c_str();
    t_wd_hle_ret = ret;
    ++t_hle_depth;
    if (stall::Active()) [[unlikely]] {
      if (s.stall_category == stall::kCountedOnly) {
        stall::CountImportSlow(s.name.c_str());
      } else {
        stall::EnterImportSlow(s.name.c_str(), stall::Cat(s.stall_category), ret);
        timed = true;
      }
    }
    if (graphics) {
      // This scope closes as soon as the lock is held, so it spans the wait and not the handler.
      stall::Scope waiting(stall::kLock);
      GraphicsMutex().lock();
    }
  }
  ~CallScope() {
    if (graphics) GraphicsMutex().unlock();
    if (timed) stall::LeaveImportSlow();
    --t_hle_depth;
    t_wd_hle_name = saved_name;
    t_wd_hle_ret = saved_ret;
  }
};

void TraceCall(const Ctx& c, const Slot& s, uint32_t ret) {
  std::string args;
  // At most eight arguments are printed. A stack_args of -1 prints none, as the count of a
  // caller-cleaned function is not known.
  const int n = s.def->stack_args < 8 ? s.def->stack_args : 8;
  for (int i = 0; i < n; ++i) {
    char buf[16];
    snprintf(buf, sizeof buf, i ? ", %X" : "%X", Arg(c, i));
    args += buf;
  }
  TraceF("[%04X] %s!%s(%s) from %08X\n", GuestThreadId(), s.dll.c_str(), s.name.c_str(), args.c_str(), ret);
}

void TraceResult(uint32_t result) { TraceF("[%04X]   -> %X\n", GuestThreadId(), result); }

}  // namespace

Registrar::Registrar(const char* dll, const char* name, int stack_args, Handler handler) {
  Handlers().Add(NameKey(dll, name), Def{stack_args, handler});
}

Exports::Exports(const char* dll, std::initializer_list<const char*> names) {
  auto& set = ExportTable()[dll];
  for (const char* n : names) set.insert(n);
}

std::string NormaliseDll(const std::string& dll) {
  std::string s;
  const size_t cut = dll.find_last_of("\\/");
  // The cast keeps bytes above 0x7F non-negative, as tolower requires. "C:\Windows\KERNEL32"
  // becomes "kernel32.dll".
  for (size_t i = cut == std::string::npos ? 0 : cut + 1; i < dll.size(); ++i)
    s += char(std::tolower(static_cast<unsigned char>(dll[i])));
  if (s.find('.') == std::string::npos) s += ".dll";
  return s;
}

uint32_t ImportThunk(const std::string& dll, const std::string& name) {
  const std::string n = NormaliseDll(dll);
  // A missing handler is only traced here; the import still gets a thunk, and the run ends only if
  // the guest calls it.
  if (g_trace && !FindDef(n, name)) TraceF("hle: import %s!%s has no handler\n", n.c_str(), name.c_str());
  return AddSlot(n, name);
}

uint32_t ThunkFor(const std::string& dll, const std::string& name) { return AddSlot(dll, name); }

bool ImportsFrom(const std::string& dll) {
  SlotStore& st = Slots();
  std::lock_guard lock(st.mu);
  for (const Slot& s : st.slots)
    if (s.dll == dll) return true;
  return false;
}

void CallThunk(Ctx& c, uint32_t address) {
  // The subtraction is unsigned, so an address below the thunk region wraps to a large offset and
  // fails the range test.
  const uint32_t off = address - kThunkBase;
  const Slot* s = nullptr;
  // The largest aligned offset that passes is 0xFFFE0, slot 65534, the last one AddSlot can
  // create. The return sentinel's offset, 0xFFFF0, is refused.
  if ((address & 15) == 0 && off <= 0xFFFEF) s = g_slot_table[off >> 4].load(std::memory_order_acquire);
  if (!s) [[unlikely]]
    FatalF("call to unknown thunk %08X (return address %08X)", address, Rd32(c.esp));
  const Def* def = s->def;
  if (!def) [[unlikely]]
    FatalF("unimplemented import %s!%s called (return address %08X)", s->dll.c_str(), s->name.c_str(),
           Rd32(c.esp));
  const uint32_t ret = Rd32(c.esp);
  const bool traced = g_trace && Traced(*s);
  if (traced) [[unlikely]]
    TraceCall(c, *s, ret);
  uint32_t result;
  {
    // The inner block ends the scope before the safe point, so a thread that stops there no longer
    // holds this call's graphics lock or counts this call in t_hle_depth.
    CallScope scope(*s, ret);
    result = def->handler(c);
  }
  // The end of every emulated call: a thread suspended or ended meanwhile
  // stops here.
  GuestSafePoint();
  if (traced) [[unlikely]]
    TraceResult(result);
  c.eax = result;
  // Pops the return address and the registered arguments: 12 bytes for two arguments, 4 for a
  // stack_args of 0 or -1. Until here esp still points at the return address, which Arg relies on.
  c.esp += def->stack_args > 0 ? 4 + 4 * uint32_t(def->stack_args) : 4;
}

uint32_t ModuleHandle(const std::string& dll) {
  const std::string n = NormaliseDll(dll);
  for (uint32_t i = 0; i < kKnownDllCount; ++i)
    if (n == kKnownDlls[i]) return kModuleHandleBase + 0x10000 * i;
  return 0;
}

uint32_t ProcAddress(uint32_t module, const std::string& name) {
  if (module < kModuleHandleBase) return 0;
  // Undoes ModuleHandle's arithmetic: 0x70020000 gives index 2. The low 16 bits of the handle are
  // ignored.
  const uint32_t index = ((module >> 16) - 0x7000) & 0xFFFF;
  if (index >= kKnownDllCount) return 0;
  const std::string dll = kKnownDlls[index];
  bool known = FindDef(dll, name) != nullptr;
  if (!known) {
    auto& ex = ExportTable();
    auto it = ex.find(dll);
    known = it != ex.end() && it->second.count(name);
  }
  // A name known only from Exports gets a slot without a handler: the guest sees a non-null
  // address, but calling it is fatal.
  if (known) return AddSlot(dll, name);
  WarnF("GetProcAddress(%s, %s): not implemented, returning NULL\n", dll.c_str(), name.c_str());
  return 0;
}

std::vector<Registration> Registrations() {
  HandlerTable& h = Handlers();
  std::lock_guard lock(h.mu);
  // Brings in registrations not yet indexed. Walking the index rather than the chunks then yields
  // each pair once, with its latest stack_args.
  h.Index();
  std::vector<std::pair<NameKey, int>> pairs;
  for (const uint32_t e : h.index)
    if (e) pairs.emplace_back(h.at(e - 1).key, h.at(e - 1).def.stack_args);
  // The index is in hash order; sorting makes the result independent of it.
  std::sort(pairs.begin(), pairs.end());
  std::vector<Registration> out;
  for (const auto& [key, stack_args] : pairs)
    out.push_back({std::string(key.first), std::string(key.second), stack_args});
  return out;
}

}  // namespace hle
}  // namespace talvo
