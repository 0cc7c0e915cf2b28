// kernel32: file mappings. A view of a file is a real host mapping of the
// file placed at its guest address; a memory-backed mapping is one committed
// guest range that all its views share, released when the mapping's last
// handle and last view are gone.
#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "runtime/core/hle.h"
#include "runtime/kernel32/objects.h"

namespace talvo {
namespace {

// A view of a file: the host file, where in it, and how much is mapped.
struct FileView {
  dev_t dev;
  ino_t ino;
  uint64_t offset;
  size_t size;
  bool writable;
};
std::mutex g_views_mu;  // leaf lock
auto& g_views = *new std::map<uint32_t, FileView>;
// Views of memory-backed mappings, each holding its mapping's memory. Views
// at the same offset of one mapping share an address and count once each.
auto& g_memory_views = *new std::multimap<uint32_t, std::shared_ptr<hle::MappedMemory>>;

}  // namespace

namespace hle {

// The pages are replaced by fresh ones, which read as zeros when reused.
MappedMemory::~MappedMemory() { g_proc->allocator.Release(base, false); }

uint32_t MapView(uint32_t mapping, uint32_t access, uint32_t offset_high, uint32_t offset_low, uint32_t bytes,
                 uint32_t base) {
  const std::shared_ptr<KObject> o = GetHandle(mapping);
  if (!o || o->type != KObject::Type::Mapping) {
    SetLastError(6);
    return 0;
  }
  auto* m = static_cast<MappingObject*>(o.get());
  const uint64_t offset = (uint64_t(offset_high) << 32) | offset_low;
  if (m->fd < 0 && base != 0) return 0;
  // Views start at multiples of the allocation granularity, as on Windows,
  // whatever the host's page size (which divides it): a game must not map
  // on one host what it cannot map on another.
  if (offset % GuestAllocator::kGranularity != 0) {
    SetLastError(1132);
    return 0;
  }
  // And they lie inside the mapping: past a file's end every access would
  // fault, past a memory-backed mapping's end lies other memory.
  if (offset >= m->size || bytes > m->size - offset) {
    SetLastError(5);
    return 0;
  }
  if (m->memory) {
    const uint32_t at = uint32_t(m->memory->base + offset);
    std::lock_guard lock(g_views_mu);
    g_memory_views.emplace(at, m->memory);
    return at;
  }
  const uint64_t length = bytes ? bytes : m->size - offset;
  if (length > 0xFFFFFFFFu) {
    SetLastError(8);
    return 0;
  }
  GuestAllocator& a = g_proc->allocator;
  const bool writable = (access & 0x2) && m->writable;
  uint32_t at;
  FileView view{};
  {
    // The host mapping replaces whole host pages and the commit marks guest
    // pages: both under the allocator's lock, like every change of the arena.
    std::lock_guard arena(a.arena_mutex());
    at = a.Reserve(base, uint32_t(length), false);
    if (at == 0) {
      SetLastError(8);
      return 0;
    }
    GuestAllocator::Region r;
    a.FindLocked(at, &r);
    // r.size is whole guest pages; the host rounds it up to its own page.
    // Where that is larger (16 KiB on the target), the rest of the view's
    // last host page is the file's bytes after the view: the view's last
    // bytes share that page and must reach the file, so it cannot be a
    // page of its own (README: "What it does not do").
    void* p = mmap(g_guest_base + at, r.size, PROT_READ | PROT_WRITE,
                   (writable ? MAP_SHARED : MAP_PRIVATE) | MAP_FIXED, m->fd, off_t(offset));
    if (p == MAP_FAILED) {
      a.Release(at, true);
      SetLastError(5);
      return 0;
    }
    g_proc->memory.Commit(at, r.size, writable ? Prot::ReadWrite : Prot::Read);
    view = {0, 0, offset, r.size, writable};
  }
  struct stat st;
  if (fstat(m->fd, &st) == 0) {
    view.dev = st.st_dev;
    view.ino = st.st_ino;
  }
  std::lock_guard lock(g_views_mu);
  g_views[at] = view;
  return at;
}

}  // namespace hle

bool FileHasViews(const struct stat& st) {
  std::lock_guard lock(g_views_mu);
  for (const auto& [at, view] : g_views)
    if (view.dev == st.st_dev && view.ino == st.st_ino) return true;
  return false;
}

void RemapViews(const struct stat& from, int fd) {
  // Under the view set's lock a view stays mapped: UnmapViewOfFile releases
  // its range only after taking it out of the set. The new mapping replaces
  // the old one in one step, so the guest never sees a hole.
  std::lock_guard lock(g_views_mu);
  for (auto& [at, view] : g_views) {
    if (view.dev != from.st_dev || view.ino != from.st_ino || view.writable) continue;
    struct stat to;
    if (mmap(g_guest_base + at, view.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
             off_t(view.offset)) == MAP_FAILED ||
        fstat(fd, &to) != 0)
      continue;
    view.dev = to.st_dev;
    view.ino = to.st_ino;
  }
}

namespace {

using hle::Arg;

uint32_t hle_CreateFileMappingA(Ctx& c) {
  const uint32_t file = Arg(c, 0), protect = Arg(c, 2);
  auto m = std::make_shared<hle::MappingObject>();
  m->writable = protect == 0x04 || protect == 0x08 || protect == 0x40;
  m->size = (uint64_t(Arg(c, 3)) << 32) | Arg(c, 4);
  if (file == 0xFFFFFFFFu) {
    GuestAllocator& a = g_proc->allocator;
    const uint32_t base = m->size <= 0xFFFFFFFFu ? a.Reserve(0, uint32_t(m->size), false) : 0;
    if (base == 0) {
      hle::SetLastError(8);
      return 0;
    }
    if (!a.Commit(base, uint32_t(m->size), Prot::ReadWrite)) {
      a.Release(base, true);
      hle::SetLastError(8);
      return 0;
    }
    m->memory = std::make_shared<hle::MappedMemory>(base);
  } else {
    const std::shared_ptr<KObject> f = GetHandle(file);
    if (!f || f->type != KObject::Type::File) {
      hle::SetLastError(6);
      return 0;
    }
    struct stat st;
    const int fd = static_cast<FileObject*>(f.get())->fd;
    if (fstat(fd, &st) != 0) {
      hle::SetLastError(hle::ErrnoToWin(errno));
      return 0;
    }
    if (m->size == 0) m->size = uint64_t(st.st_size);
    // A view past the end of its file faults on every access: a writable
    // mapping grows the file to its size, a read-only one may not exceed it.
    if (m->size == 0) {
      hle::SetLastError(1006);
      return 0;
    }
    if (m->size > uint64_t(st.st_size)) {
      if (!m->writable) {
        hle::SetLastError(8);
        return 0;
      }
      if (ftruncate(fd, off_t(m->size)) != 0) {
        hle::SetLastError(hle::ErrnoToWin(errno));
        return 0;
      }
    }
    m->fd = dup(fd);
    if (m->fd < 0) {
      hle::SetLastError(hle::ErrnoToWin(errno));
      return 0;
    }
    if (static_cast<FileObject*>(f.get())->install) {
      m->install = true;
      TrackInstallFd(m->fd);
    }
  }
  return CreateNamed(Arg(c, 5), m);
}

uint32_t hle_OpenFileMappingA(Ctx& c) { return hle::OpenNamed(Arg(c, 2), KObject::Type::Mapping); }

uint32_t hle_MapViewOfFile(Ctx& c) { return hle::MapView(Arg(c, 0), Arg(c, 1), Arg(c, 2), Arg(c, 3), Arg(c, 4), 0); }

uint32_t hle_MapViewOfFileEx(Ctx& c) {
  return hle::MapView(Arg(c, 0), Arg(c, 1), Arg(c, 2), Arg(c, 3), Arg(c, 4), Arg(c, 5));
}

uint32_t hle_UnmapViewOfFile(Ctx& c) {
  const uint32_t base = Arg(c, 0);
  bool view;
  std::shared_ptr<hle::MappedMemory> memory;  // may be the last reference
  {
    std::lock_guard lock(g_views_mu);
    view = g_views.erase(base) != 0;
    if (auto it = g_memory_views.find(base); !view && it != g_memory_views.end()) {
      memory = std::move(it->second);
      g_memory_views.erase(it);
    }
  }
  // Without zeroing: a writable view's pages are the file's. Outside the
  // view set's lock, which stays a leaf: MapView takes it after the
  // allocator's. So is the memory of a memory-backed mapping released.
  if (view) g_proc->allocator.Release(base, false);
  return 1;
}

hle::Registrar r_CreateFileMappingA("kernel32.dll", "CreateFileMappingA", 6, hle_CreateFileMappingA);
hle::Registrar r_OpenFileMappingA("kernel32.dll", "OpenFileMappingA", 3, hle_OpenFileMappingA);
hle::Registrar r_MapViewOfFile("kernel32.dll", "MapViewOfFile", 5, hle_MapViewOfFile);
hle::Registrar r_MapViewOfFileEx("kernel32.dll", "MapViewOfFileEx", 6, hle_MapViewOfFileEx);
hle::Registrar r_UnmapViewOfFile("kernel32.dll", "UnmapViewOfFile", 1, hle_UnmapViewOfFile);

}  // namespace
}  // namespace talvo
