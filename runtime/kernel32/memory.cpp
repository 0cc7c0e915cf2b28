// kernel32: the guest's view of its address space (Virtual*) and of its
// heaps (Heap*, Global*, Local*), on the guest allocator, the arena's page
// states and the heap table. Nothing here calls the host's memory interface.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {
namespace {

using hle::Arg;
using Owner = GuestAllocator::Owner;

constexpr uint32_t MEM_COMMIT = 0x1000, MEM_RESERVE = 0x2000, MEM_DECOMMIT = 0x4000, MEM_RELEASE = 0x8000,
                   MEM_FREE = 0x10000, MEM_PRIVATE = 0x20000, MEM_TOP_DOWN = 0x100000, MEM_IMAGE = 0x1000000;
constexpr uint32_t PAGE_NOACCESS = 0x01, PAGE_READWRITE = 0x04;
constexpr uint32_t kPage = GuestAllocator::kPage;

// One access value in the low byte (a single bit), with no modifiers but
// PAGE_GUARD, PAGE_NOCACHE and PAGE_WRITECOMBINE: anything else is not a
// protection the system takes.
bool ValidProtect(uint32_t protect) {
  const uint32_t access = protect & 0xFF;
  return access != 0 && (access & (access - 1)) == 0 && (protect & ~0x7FFu) == 0;
}

// Only the low 8 bits of a PAGE_* value name the access.
Prot ProtFromWin(uint32_t protect) {
  switch (protect & 0xFF) {
    case 0x01: return Prot::None;
    case 0x02: return Prot::Read;
    case 0x04: case 0x08: return Prot::ReadWrite;
    case 0x10: return Prot::Execute;
    case 0x20: return Prot::ReadExecute;
  }
  return Prot::ReadWriteExecute;
}

uint32_t WinFromProt(Prot p) {
  static constexpr uint32_t kWin[8] = {0x01, 0x02, 0x40, 0x04, 0x10, 0x20, 0x40, 0x40};
  return kWin[static_cast<uint8_t>(p) & 7];
}

GuestMemory& Mem() { return g_proc->memory; }

// Whether the executable's or a lifted DLL's image starts at base; the
// caller holds the allocator's arena lock. LoadLibraryA replaces a DLL's
// image (MapModule) only under that lock too, so the loader's lock is not
// taken: a DllMain holds it while it may wait for this very thread, and
// VirtualQuery on Windows takes no loader lock either.
bool ImageStartsAtArenaLocked(uint32_t base) {
  if (g_proc->exe.size != 0 && g_proc->exe.base == base) return true;
  for (const Module& m : g_proc->modules)
    if (m.image.size != 0 && m.image.base == base) return true;
  return false;
}

// Fills the record for address, which lies at or below
// kMaxApplicationAddress. Every region reported holds at least the page of
// address, so that a walk from region to region ends.
void QueryMemory(uint32_t address, uint32_t record) {
  std::memset(GPtr(record), 0, 28);
  GuestAllocator& a = g_proc->allocator;
  GuestAllocator::Region r;
  const uint32_t page = address & ~(kPage - 1);
  bool reserved, committed = false, image = false;
  Prot prot = Prot::None;
  uint32_t start = page, length = 0;
  {
    // The page states are read while no other thread changes them, so the
    // record shows one moment of the arena.
    std::lock_guard arena(a.arena_mutex());
    reserved = a.FindLocked(address, &r);
    // Above the allocator's range lies the system's part (import thunks,
    // environment blocks, the PEB): one reservation to the guest, whose
    // pages in use are committed. Nothing there is free.
    const uint32_t system_area = a.high();
    const bool system = !reserved && page >= system_area;
    if (system) r = {system_area, kMaxApplicationAddress + 1 - system_area, Owner::Runtime};
    if (reserved || system) {
      reserved = true;
      image = !system && ImageStartsAtArenaLocked(r.base);
      committed = Mem().IsCommitted(page);
      prot = Mem().QueryProt(page);
      const uint64_t end = uint64_t(r.base) + r.size;
      uint64_t next = uint64_t(page) + kPage;
      while (next < end && next < 0x100000000ull && Mem().IsCommitted(uint32_t(next)) == committed &&
             (!committed || Mem().QueryProt(uint32_t(next)) == prot) &&
             (!system || !a.FindLocked(uint32_t(next), nullptr)))
        next += kPage;
      length = uint32_t(std::min(next, end) - page);
    } else {
      a.FreeGap(address, &start, &length);
      length = std::min(length, system_area - start);
    }
  }
  Wr32(record + 0, start);
  Wr32(record + 12, length);
  if (!reserved) {
    Wr32(record + 16, MEM_FREE);
    Wr32(record + 20, PAGE_NOACCESS);
    return;
  }
  Wr32(record + 4, r.base);
  Wr32(record + 8, PAGE_READWRITE);
  Wr32(record + 16, committed ? MEM_COMMIT : MEM_RESERVE);
  Wr32(record + 20, committed ? WinFromProt(prot) : 0);
  Wr32(record + 24, image ? MEM_IMAGE : MEM_PRIVATE);
}

uint32_t hle_GetProcessHeap(Ctx&) { return g_proc->process_heap; }

constexpr uint32_t HEAP_GENERATE_EXCEPTIONS = 0x4, HEAP_ZERO_MEMORY = 0x8, HEAP_REALLOC_IN_PLACE_ONLY = 0x10;
constexpr uint32_t STATUS_NO_MEMORY = 0xC0000017u;

// The flags each heap was created with (HEAP_GENERATE_EXCEPTIONS applies to
// every call on it).
std::mutex g_heap_flags_mu;
auto& g_heap_flags = *new std::map<uint32_t, uint32_t>;

uint32_t HeapFlags(uint32_t handle) {
  std::lock_guard lock(g_heap_flags_mu);
  const auto it = g_heap_flags.find(handle);
  return it == g_heap_flags.end() ? 0 : it->second;
}

// A failed allocation: with HEAP_GENERATE_EXCEPTIONS, STATUS_NO_MEMORY
// (its one parameter the size asked for) goes to the game's handlers, as
// HeapAlloc documents; a handler that continues gets NULL back, and with
// no handler the game ends as it would on Windows.
uint32_t NoMemory(Ctx& c, uint32_t flags, uint32_t size) {
  if (!(flags & HEAP_GENERATE_EXCEPTIONS)) return 0;
  const uint32_t params[1] = {size};
  if (!hle::DispatchException(c, STATUS_NO_MEMORY, 0, 1, params, Rd32(c.esp)))
    FatalF("unhandled guest exception %08X (STATUS_NO_MEMORY): a heap allocation of %u bytes failed, called from %08X",
           STATUS_NO_MEMORY, size, Rd32(c.esp));
  return 0;
}

uint32_t hle_HeapCreate(Ctx& c) {
  const uint32_t flags = Arg(c, 0);
  GuestHeap* heap = NewHeap(Arg(c, 1), Arg(c, 2));
  if (!heap) return 0;
  std::lock_guard lock(g_heap_flags_mu);
  g_heap_flags[heap->handle()] = flags & HEAP_GENERATE_EXCEPTIONS;
  return heap->handle();
}

uint32_t hle_HeapDestroy(Ctx& c) {
  if (!DestroyHeap(Arg(c, 0))) return 0;
  std::lock_guard lock(g_heap_flags_mu);
  g_heap_flags.erase(Arg(c, 0));
  return 1;
}

uint32_t hle_HeapAlloc(Ctx& c) {
  const uint32_t handle = Arg(c, 0), flags = Arg(c, 1) | HeapFlags(handle), size = Arg(c, 2);
  GuestHeap* heap = FindHeap(handle);
  if (!heap) FatalF("HeapAlloc on unknown heap %08X", handle);
  const uint32_t block = heap->Alloc(size, (flags & HEAP_ZERO_MEMORY) != 0);
  return block ? block : NoMemory(c, flags, size);
}

uint32_t hle_HeapFree(Ctx& c) {
  const uint32_t handle = Arg(c, 0), block = Arg(c, 2);
  if (block == 0) return 1;
  GuestHeap* heap = FindHeap(handle);
  if (heap && heap->Free(block)) return 1;
  WarnF("HeapFree(%08X, %08X): not a live block\n", handle, block);
  return 0;
}

uint32_t hle_HeapReAlloc(Ctx& c) {
  const uint32_t handle = Arg(c, 0), flags = Arg(c, 1) | HeapFlags(handle), size = Arg(c, 3);
  GuestHeap* heap = FindHeap(handle);
  if (!heap) return 0;
  const uint32_t block = heap->ReAlloc(Arg(c, 2), size, (flags & HEAP_ZERO_MEMORY) != 0,
                                       (flags & HEAP_REALLOC_IN_PLACE_ONLY) != 0);
  return block ? block : NoMemory(c, flags, size);
}

uint32_t hle_HeapSize(Ctx& c) {
  GuestHeap* heap = FindHeap(Arg(c, 0));
  return heap ? heap->Size(Arg(c, 2)) : 0xFFFFFFFFu;
}

// Movable and fixed memory are both blocks of the process heap, the handle
// being the block's address; a movable block also has a lock count ("Each
// time a process calls GlobalLock for an object, the system increments the
// lock count"; "Memory objects allocated with GMEM_FIXED always have a lock
// count of zero").
constexpr uint32_t GMEM_MOVEABLE = 0x2, GMEM_ZEROINIT = 0x40, GMEM_INVALID_HANDLE = 0x8000, GMEM_LOCKCOUNT = 0xFF;
constexpr uint32_t ERROR_NOT_LOCKED = 158;
std::mutex g_global_mu;
auto& g_lock_counts = *new std::map<uint32_t, uint32_t>;  // movable blocks only

bool LiveGlobal(uint32_t handle) { return handle != 0 && FindHeap(g_proc->process_heap)->Size(handle) != 0xFFFFFFFFu; }

uint32_t hle_GlobalAlloc(Ctx& c) {
  const uint32_t flags = Arg(c, 0);
  const uint32_t block = HeapAllocProcess(Arg(c, 1), (flags & GMEM_ZEROINIT) != 0);
  if (!block) return hle::Fail(8);
  std::lock_guard lock(g_global_mu);
  if (flags & GMEM_MOVEABLE)
    g_lock_counts[block] = 0;
  else
    g_lock_counts.erase(block);
  return block;
}

// Any other value comes back as it is, as it always has here.
uint32_t hle_GlobalLock(Ctx& c) {
  const uint32_t handle = Arg(c, 0);
  if (handle == 0) return hle::Fail(6);
  std::lock_guard lock(g_global_mu);
  const auto it = g_lock_counts.find(handle);
  if (it != g_lock_counts.end() && it->second < GMEM_LOCKCOUNT) ++it->second;
  return handle;
}

// For a movable object: nonzero while it stays locked; 0 with NO_ERROR when
// the count reaches 0, and 0 with ERROR_NOT_LOCKED when it was not locked.
// A fixed block keeps the nonzero answer it always had here.
uint32_t hle_GlobalUnlock(Ctx& c) {
  const uint32_t handle = Arg(c, 0);
  if (!LiveGlobal(handle)) return hle::Fail(6);
  std::lock_guard lock(g_global_mu);
  const auto it = g_lock_counts.find(handle);
  if (it == g_lock_counts.end()) return 1;
  if (it->second == 0) return hle::Fail(ERROR_NOT_LOCKED);
  if (--it->second != 0) return 1;
  return hle::Fail(0);
}

// The lock count in the low byte; GMEM_INVALID_HANDLE for what is no block.
uint32_t hle_GlobalFlags(Ctx& c) {
  const uint32_t handle = Arg(c, 0);
  if (!LiveGlobal(handle)) return hle::Fail(6, GMEM_INVALID_HANDLE);
  std::lock_guard lock(g_global_mu);
  const auto it = g_lock_counts.find(handle);
  return it == g_lock_counts.end() ? 0 : it->second;
}

uint32_t hle_GlobalSize(Ctx& c) {
  const uint32_t size = FindHeap(g_proc->process_heap)->Size(Arg(c, 0));
  return size == 0xFFFFFFFFu ? 0 : size;
}

uint32_t hle_GlobalFree(Ctx& c) {
  {
    std::lock_guard lock(g_global_mu);
    g_lock_counts.erase(Arg(c, 0));
  }
  HeapFreeProcess(Arg(c, 0));
  return 0;
}

uint32_t hle_LocalFree(Ctx& c) {
  {
    std::lock_guard lock(g_global_mu);
    g_lock_counts.erase(Arg(c, 0));
  }
  if (Arg(c, 0) != 0) HeapFreeProcess(Arg(c, 0));
  return 0;
}

uint32_t hle_VirtualAlloc(Ctx& c) {
  const uint32_t address = Arg(c, 0), size = Arg(c, 1), protect = Arg(c, 3);
  uint32_t type = Arg(c, 2);
  // Nothing is reserved for an empty request, nor with a protection the
  // pages could not be given.
  if (size == 0 || !ValidProtect(protect)) {
    hle::SetLastError(87);
    return 0;
  }
  if ((type & MEM_COMMIT) && address == 0) type |= MEM_RESERVE;
  const Prot prot = ProtFromWin(protect);
  GuestAllocator& a = g_proc->allocator;
  if (type & MEM_RESERVE) {
    // The reservation reaches address + size: the allocator rounds the
    // address down to 64 KiB. A total past 4 GiB cannot be reserved.
    const uint64_t total = uint64_t(size) + address % GuestAllocator::kGranularity;
    const uint32_t base = total > 0xFFFFFFFFu ? 0 : a.Reserve(address, uint32_t(total), (type & MEM_TOP_DOWN) != 0,
                                                             Owner::Guest);
    if (base == 0) {
      hle::SetLastError(8);
      return 0;
    }
    // A reservation whose pages cannot be committed is given back: the
    // guest would otherwise fault on its first touch of a "successful"
    // allocation.
    if ((type & MEM_COMMIT) && !a.Commit(address ? address : base, size, prot)) {
      a.ReleaseOwned(base, Owner::Guest, true);
      hle::SetLastError(8);
      return 0;
    }
    return address ? address & ~(kPage - 1) : base;
  }
  if (type & MEM_COMMIT) {
    if (a.Commit(address, size, prot)) return address & ~(kPage - 1);
    hle::SetLastError(487);
    return 0;
  }
  hle::SetLastError(87);
  return 0;
}

// A call that cannot be done whole does nothing: a release with a size, or
// of an address inside a region, must not free what the game still uses.
uint32_t hle_VirtualFree(Ctx& c) {
  const uint32_t address = Arg(c, 0), size = Arg(c, 1), type = Arg(c, 2);
  GuestAllocator& a = g_proc->allocator;
  if (type != MEM_RELEASE && type != MEM_DECOMMIT) return hle::Fail(87);
  GuestAllocator::Region r;
  const bool reserved = a.Find(address, &r);
  if (type == MEM_RELEASE) {
    if (size != 0) return hle::Fail(87);
    if (!reserved || r.base != address) return hle::Fail(487);
    // Only what VirtualAlloc reserved: images, stacks, heap segments and
    // file views belong to the runtime, as they do to the system on Windows.
    return a.ReleaseOwned(address, Owner::Guest, true) ? 1 : hle::Fail(87);
  }
  if (!reserved) return hle::Fail(487);
  return a.Decommit(address, size) ? 1 : hle::Fail(87);
}

uint32_t hle_VirtualProtect(Ctx& c) {
  const uint32_t address = Arg(c, 0), size = Arg(c, 1), protect = Arg(c, 2), old = Arg(c, 3);
  if (!ValidProtect(protect)) return hle::Fail(87);
  if (old) Wr32(old, WinFromProt(Mem().QueryProt(address)));
  // The allocator changes nothing unless every page is committed; an empty
  // range stands for the page holding address.
  if (size == 0) return Mem().IsCommitted(address) ? 1 : hle::Fail(487);
  return g_proc->allocator.Protect(address, size, ProtFromWin(protect)) ? 1 : hle::Fail(487);
}

uint32_t hle_VirtualLock(Ctx&) { return 1; }

constexpr uint32_t kBasicInfoSize = 28;  // MEMORY_BASIC_INFORMATION

uint32_t hle_VirtualQuery(Ctx& c) {
  const uint32_t address = Arg(c, 0), record = Arg(c, 1);
  // A shorter buffer gets nothing: the record is never cut.
  if (Arg(c, 2) < kBasicInfoSize) return hle::Fail(24);
  // Past the guest's part of the address space there is nothing to describe.
  if (address > kMaxApplicationAddress) return hle::Fail(87);
  QueryMemory(address, record);
  if (g_trace)
    TraceF("  VirtualQuery(%X): base %X alloc %X size %X state %X prot %X\n", address, Rd32(record), Rd32(record + 4),
           Rd32(record + 12), Rd32(record + 16), Rd32(record + 20));
  return kBasicInfoSize;
}

uint32_t hle_VirtualQueryEx(Ctx& c) {
  if (Arg(c, 3) < kBasicInfoSize) return hle::Fail(24);
  if (Arg(c, 1) > kMaxApplicationAddress) return hle::Fail(87);
  QueryMemory(Arg(c, 1), Arg(c, 2));
  return kBasicInfoSize;
}

// Only the committed state counts, not the page's protection.
uint32_t hle_IsBadReadPtr(Ctx& c) {
  const uint32_t address = Arg(c, 0), count = Arg(c, 1);
  if (count == 0) return 0;
  const uint64_t end = uint64_t(address) + count;
  if (end > 0xFFFFFFFFu) return 0;  // the range wraps past 4 GiB
  for (uint64_t page = address & ~(kPage - 1); page < end; page += kPage)
    if (!Mem().IsCommitted(uint32_t(page))) return 1;
  return 0;
}

uint32_t hle_IsBadCodePtr(Ctx& c) { return ImageAt(Arg(c, 0)) ? 0 : 1; }

hle::Registrar r_GetProcessHeap("kernel32.dll", "GetProcessHeap", 0, hle_GetProcessHeap);
hle::Registrar r_HeapCreate("kernel32.dll", "HeapCreate", 3, hle_HeapCreate);
hle::Registrar r_HeapDestroy("kernel32.dll", "HeapDestroy", 1, hle_HeapDestroy);
hle::Registrar r_HeapAlloc("kernel32.dll", "HeapAlloc", 3, hle_HeapAlloc);
hle::Registrar r_HeapFree("kernel32.dll", "HeapFree", 3, hle_HeapFree);
hle::Registrar r_HeapReAlloc("kernel32.dll", "HeapReAlloc", 4, hle_HeapReAlloc);
hle::Registrar r_HeapSize("kernel32.dll", "HeapSize", 3, hle_HeapSize);
hle::Registrar r_GlobalAlloc("kernel32.dll", "GlobalAlloc", 2, hle_GlobalAlloc);
hle::Registrar r_GlobalLock("kernel32.dll", "GlobalLock", 1, hle_GlobalLock);
hle::Registrar r_GlobalSize("kernel32.dll", "GlobalSize", 1, hle_GlobalSize);
hle::Registrar r_GlobalUnlock("kernel32.dll", "GlobalUnlock", 1, hle_GlobalUnlock);
hle::Registrar r_GlobalFlags("kernel32.dll", "GlobalFlags", 1, hle_GlobalFlags);
hle::Registrar r_GlobalFree("kernel32.dll", "GlobalFree", 1, hle_GlobalFree);
hle::Registrar r_LocalFree("kernel32.dll", "LocalFree", 1, hle_LocalFree);
hle::Registrar r_VirtualAlloc("kernel32.dll", "VirtualAlloc", 4, hle_VirtualAlloc);
hle::Registrar r_VirtualFree("kernel32.dll", "VirtualFree", 3, hle_VirtualFree);
hle::Registrar r_VirtualProtect("kernel32.dll", "VirtualProtect", 4, hle_VirtualProtect);
hle::Registrar r_VirtualLock("kernel32.dll", "VirtualLock", 2, hle_VirtualLock);
hle::Registrar r_VirtualQuery("kernel32.dll", "VirtualQuery", 3, hle_VirtualQuery);
hle::Registrar r_VirtualQueryEx("kernel32.dll", "VirtualQueryEx", 4, hle_VirtualQueryEx);
hle::Registrar r_IsBadReadPtr("kernel32.dll", "IsBadReadPtr", 2, hle_IsBadReadPtr);
hle::Registrar r_IsBadWritePtr("kernel32.dll", "IsBadWritePtr", 2, hle_IsBadReadPtr);
hle::Registrar r_IsBadCodePtr("kernel32.dll", "IsBadCodePtr", 1, hle_IsBadCodePtr);

}  // namespace
}  // namespace talvo
