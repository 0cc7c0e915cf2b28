// The guest arena with 16 KiB host pages, as on the target, through the
// emulated-function rig: four guest pages share each host page. Access
// violations that page in part of a host page, and the arena changed by
// some guest threads while others read it (environment blocks, file views,
// a lifted DLL mapped again). The thread cases are also run under
// ThreadSanitizer (scripts/test.sh). Numbers from mingw-w64's headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/tests/mingw_table.h"
#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

uint32_t M(const std::string& name) { return test::LayoutValue(name); }

std::string Hex(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

constexpr uint32_t kHostPage = 0x4000;

class Arena16K : public test::Win32Rig {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_proc->memory.host_page_size(), kHostPage);
    head_ = Rd32(C().fs);
    esp_ = C().esp;
  }
  void TearDown() override { Restore(); }
  // Unlinks the records pushed since SetUp.
  void Restore() {
    Wr32(C().fs, head_);
    C().esp = esp_;
  }

  // Links a registration record whose handler is fn (record, context).
  static void PushHandler(std::function<uint32_t(uint32_t, uint32_t)> fn) {
    const uint32_t handler = GuestFunction(0, [fn](Ctx& c) { return fn(GArg(c, 0), GArg(c, 2)); });
    Ctx& c = C();
    c.esp -= 8;
    Wr32(c.esp, Rd32(c.fs));
    Wr32(c.esp + 4, handler);
    Wr32(c.fs, c.esp);
  }

  // Runs guest code that writes a word at address, as lifted code would:
  // an uncommitted host page faults on the host.
  static void GuestWrite(uint32_t address) {
    const uint32_t writer = GuestFunction(0, [address](Ctx&) {
      *reinterpret_cast<volatile uint32_t*>(GPtr(address)) = 0x5EED;
      return 0u;
    });
    Ctx& c = C();
    c.esp -= 4;
    Wr32(c.esp, test::kRigReturn);
    Dispatch(c, writer, test::kRigReturn);
  }

  static uint32_t Reserve(uint32_t size) {
    const uint32_t region = K32("VirtualAlloc", {0, size, M("k_MEM_RESERVE"), M("k_PAGE_READWRITE")});
    EXPECT_NE(region, 0u);
    return region;
  }
  static void Commit(uint32_t page) {
    EXPECT_EQ(K32("VirtualAlloc", {page, 0x1000, M("k_MEM_COMMIT"), M("k_PAGE_READWRITE")}), page);
  }

  // The stand-in lifted DLL: a real image mapped at its preferred base and
  // entered in the allocator, as start-up does.
  static Module& Dll() {
    static Module* dll = [] {
      Module m;
      m.name = "exports_dll.dll";
      m.host_path = ARENA_DLL;
      g_proc->modules.push_back(std::move(m));
      Module& added = g_proc->modules.back();
      MapModule(added);
      g_proc->allocator.MarkReserved(added.image.base, added.image.size);
      return &added;
    }();
    return *dll;
  }

  // Calls VirtualQuery on address until done is set (at least 100 times)
  // and describes the first record that ok refuses ("" when none).
  static std::string QueryWhile(const std::atomic<bool>& done, const std::atomic<uint32_t>& address,
                                const std::function<bool(uint32_t base, uint32_t size, uint32_t state,
                                                         uint32_t type)>& ok) {
    const uint32_t info = Alloc(28);
    for (int n = 0; n < 100 || !done; ++n) {
      const uint32_t at = address;
      if (at == 0) continue;
      EXPECT_EQ(K32("VirtualQuery", {at, info, 28}), 28u);
      const uint32_t base = Rd32(info + 4), size = Rd32(info + 12), state = Rd32(info + 16), type = Rd32(info + 24);
      if (!ok(base, size, state, type))
        return "query " + Hex(at) + ": base " + Hex(base) + " size " + Hex(size) + " state " + Hex(state) +
               " type " + Hex(type);
    }
    return "";
  }

  uint32_t head_ = 0, esp_ = 0;
};

// One access violation as its handler saw it: read (0) or write (1), the
// address, and the exception address.
struct Violation {
  uint32_t write, address, at;
  bool operator==(const Violation&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Violation& v) {
  return os << std::hex << "{" << v.write << ", " << v.address << ", " << v.at << "}";
}
Violation Seen(uint32_t record) {
  const uint32_t info = record + test::LayoutOffset("EXCEPTION_RECORD", "ExceptionInformation");
  return {Rd32(info), Rd32(info + 4), Rd32(record + test::LayoutOffset("EXCEPTION_RECORD", "ExceptionAddress"))};
}

// A handler that commits only the faulting 4 KiB page made the whole host
// page accessible: the other uncommitted pages of that host page inside the
// same reservation get read violations of their own, in ascending order.
TEST_F(Arena16K, AHandlerThatPagesInOnePageIsAskedForTheRestOfItsHostPage) {
  struct Case {
    const char* name;
    uint32_t size;    // of the reservation
    uint32_t fault;   // offset written
    uint32_t also;    // offset the handler commits besides the faulting page (0: none)
    std::vector<uint32_t> asked;  // offsets of the further violations
  } cases[] = {
      {"first host page", 0x8000, 0x1010, 0, {0x0000, 0x2000, 0x3000}},
      {"second host page", 0x8000, 0x5008, 0, {0x4000, 0x6000, 0x7000}},
      {"reservation ends inside the host page", 0x2000, 0x1010, 0, {0x0000}},
      {"pages committed meanwhile are skipped", 0x8000, 0x2FFC, 0x1000, {0x0000, 0x3000}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const uint32_t region = Reserve(k.size);
    std::vector<Violation> seen;
    PushHandler([&](uint32_t record, uint32_t) {
      seen.push_back(Seen(record));
      if (seen.size() == 1 && k.also) Commit(region + k.also);
      Commit(seen.back().address & ~0xFFFu);
      return M("k_ExceptionContinueExecution");
    });
    GuestWrite(region + k.fault);
    std::vector<Violation> expected = {{1, region + k.fault, 0}};
    for (uint32_t off : k.asked) expected.push_back({0, region + off, 0});
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(Rd32(region + k.fault), 0x5EEDu);
    Restore();
    EXPECT_EQ(K32("VirtualFree", {region, 0, M("k_MEM_RELEASE")}), 1u);
  }
}

// A page of the host page that its violation leaves uncommitted reads as
// zeros without faulting: said once per process, whether the handler
// declined the violation or continued without paging in.
TEST_F(Arena16K, APageLeftOutOfItsHostPageIsReportedOnce) {
  const uint32_t region = Reserve(0x8000);
  for (const uint32_t declined : {M("k_ExceptionContinueSearch"), M("k_ExceptionContinueExecution")}) {
    EXPECT_EXIT(
        {
          PushHandler([&](uint32_t record, uint32_t) {
            const Violation v = Seen(record);
            if (v.write == 0) return declined;
            Commit(v.address & ~0xFFFu);
            return M("k_ExceptionContinueExecution");
          });
          GuestWrite(region + 0x1010);
          GuestWrite(region + 0x6020);
          std::fprintf(stderr, "reads %08X\n", Rd32(region + 0x2000) | Rd32(region + 0x7000));
          std::fflush(stderr);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "^warning: guest page " + Hex(region) + " shares a host page with demand-paged " + Hex(region + 0x1010) +
            " but was not paged in; it reads as zeros\nreads 00000000\n$");
  }
}

// A write below the thread's stack is a stack overflow: its handler runs on
// the guard the overflow lends it, whole host pages above the guard's hard
// part, which stays uncommitted; a second overflow while the guard is lent
// ends the run.
TEST_F(Arena16K, AStackOverflowLendsWholeHostPagesOfTheGuard) {
  const uint32_t bottom = T().stack_low, limit = bottom - 0xC000;
  ASSERT_EQ(Rd32(T().teb + 8), bottom);
  uint32_t code = 0, stack_limit = 0;
  Violation seen{};
  PushHandler([&](uint32_t record, uint32_t) {
    code = Rd32(record);
    seen = Seen(record);
    stack_limit = Rd32(T().teb + 8);
    return code == M("k_EXCEPTION_STACK_OVERFLOW") ? M("k_ExceptionContinueExecution")
                                                   : M("k_ExceptionContinueSearch");
  });
  GuestWrite(bottom - 4);
  EXPECT_EQ(code, M("k_EXCEPTION_STACK_OVERFLOW"));
  EXPECT_EQ(seen, (Violation{1, bottom - 4, 0}));
  EXPECT_EQ(stack_limit, limit);
  EXPECT_EQ(Rd32(bottom - 4), 0x5EEDu);
  EXPECT_TRUE(g_proc->memory.IsCommitted(limit));
  EXPECT_FALSE(g_proc->memory.IsCommitted(limit - 4));
  EXPECT_EXIT(GuestWrite(limit - 4), testing::ExitedWithCode(3),
              "FATAL: guest stack overflow at " + Hex(limit - 4) + " after an earlier one: no room left");
  Restore();
  RestoreStackGuard(&T());
  EXPECT_EQ(Rd32(T().teb + 8), bottom);
  EXPECT_FALSE(g_proc->memory.IsCommitted(bottom - 4));
}

// Environment blocks lie four to a host page: threads that start and end
// on several guest threads at once must not take a host page away from
// under one another's block.
TEST_F(Arena16K, EnvironmentBlocksSharingHostPagesComeAndGoOnSeveralThreads) {
  OnGuestThreads(4, [](int) {
    for (uint32_t round = 0; round < 300; ++round) {
      Thread* started[3];
      for (Thread*& t : started) {
        t = TryCreateGuestThread(0);
        ASSERT_NE(t, nullptr);
        Wr32(t->teb + kTebLastError, round);
      }
      for (Thread* t : started) {
        const uint32_t teb = t->teb;
        // The block's own address, written when the thread was made.
        const uint32_t self = Rd32(teb + 0x18), last_error = Rd32(teb + kTebLastError);
        ReleaseGuestThread(t);
        ASSERT_EQ(self, teb);
        ASSERT_EQ(last_error, round);
      }
    }
  });
}

// A thread that queries a file view sees it whole or not at all while
// another thread maps and unmaps it again and again.
TEST_F(Arena16K, FileViewsComeAndGoWhileAnotherThreadQueriesThem) {
  std::ofstream(DataDir() + "/drive_c/arena16k.bin") << std::string(0x6000, 'v');
  const uint32_t file = K32("CreateFileA", {Str("C:\\arena16k.bin"), M("k_GENERIC_READ") | M("k_GENERIC_WRITE"), 0, 0,
                                            M("k_OPEN_EXISTING"), 0, 0});
  ASSERT_NE(file, 0xFFFFFFFFu);
  const uint32_t mapping = K32("CreateFileMappingA", {file, 0, M("k_PAGE_READWRITE"), 0, 0, 0});
  ASSERT_NE(mapping, 0u);
  const uint32_t write = M("k_FILE_MAP_WRITE"), commit = M("k_MEM_COMMIT"), free = M("k_MEM_FREE");
  std::atomic<bool> done{false};
  std::atomic<uint32_t> view{0};
  std::string bad;
  OnGuestThreads(2, [&](int i) {
    if (i == 1) {
      bad = QueryWhile(done, view, [&](uint32_t base, uint32_t size, uint32_t state, uint32_t) {
        return state == free || (state == commit && base == view && size == 0x6000);
      });
      return;
    }
    for (int round = 0; round < 1000; ++round) {
      const uint32_t v = K32("MapViewOfFile", {mapping, write, 0, 0, 0});
      // Bottom-up first fit: the same place every time.
      if (round == 0) view = v;
      EXPECT_EQ(v, view.load());
      EXPECT_EQ(Rd8(v + 0x5FFF), 'v');
      EXPECT_EQ(K32("UnmapViewOfFile", {v}), 1u);
    }
    done = true;
  });
  EXPECT_EQ(bad, "");
  K32("CloseHandle", {mapping});
  K32("CloseHandle", {file});
}

// ReadFile and WriteFile check the whole buffer before a byte moves: one
// that runs from a committed page into pages of the same host page never
// committed (accessible on the host) fails with ERROR_NOACCESS, and the page
// committed afterwards reads as zeros, not the file's bytes (ReadFile,
// WriteFile: lpNumberOfBytesRead/Written is zeroed before any work; a
// committed page is zero-initialised, VirtualAlloc). The buffer's pages
// are 0x800 into the first committed one, then two more: the second and
// third not committed, or only the third, its last.
TEST_F(Arena16K, ABufferRunningIntoUncommittedPagesOfItsHostPageMovesNoByte) {
  const std::string path = DataDir() + "/drive_c/buffers16k.bin";
  struct Case {
    const char* name;
    bool write, overlapped;
    uint32_t committed;  // pages committed from the buffer's first
  } cases[] = {
      {"read", false, false, 1},
      {"write", true, false, 1},
      {"overlapped read", false, true, 1},
      {"overlapped write", true, true, 1},
      {"read, only the last page not committed", false, false, 2},
      {"write, only the last page not committed", true, false, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << (k.write ? std::string() : std::string(0x3000, 'A'));
    const uint32_t file = K32("CreateFileA", {Str("C:\\buffers16k.bin"), M("k_GENERIC_READ") | M("k_GENERIC_WRITE"),
                                              0, 0, M("k_OPEN_EXISTING"), 0, 0});
    ASSERT_NE(file, 0xFFFFFFFFu);
    const uint32_t r = Reserve(0x10000), first_free = r + k.committed * 0x1000;
    for (uint32_t page = r; page < first_free; page += 0x1000) Commit(page);
    std::memset(GPtr(r), 'W', first_free - r);
    const uint32_t done = Alloc(4), ov = Alloc(20);
    std::memset(GPtr(ov), 0, 20);
    Wr32(done, 0x5EED);
    EXPECT_EQ(K32(k.write ? "WriteFile" : "ReadFile", {file, r + 0x800, 0x2000, done, k.overlapped ? ov : 0}), 0u);
    EXPECT_EQ(LastError(), M("k_ERROR_NOACCESS"));
    EXPECT_EQ(Rd32(done), 0u);
    EXPECT_EQ(K32("SetFilePointer", {file, 0, 0, M("k_FILE_CURRENT")}), 0u);
    EXPECT_EQ(K32("GetFileSize", {file, 0}), k.write ? 0u : 0x3000u);
    EXPECT_EQ(Rd8(r + 0x800), 'W');
    Commit(first_free);
    EXPECT_EQ(std::count(GPtr(first_free), GPtr(first_free + 0x1000), 0), 0x1000)
        << "zero bytes of the page committed after";
    EXPECT_EQ(K32("VirtualFree", {r, 0, M("k_MEM_RELEASE")}), 1u);
    K32("CloseHandle", {file});
  }
}

// A page committed inside a host page already in use reads as zeros, though
// the host could not keep the guest from writing it before (a guest write
// there does not fault) or a decommit without zeroing left its bytes.
TEST_F(Arena16K, APageCommittedBesideCommittedOnesReadsAsZeros) {
  const uint32_t r = Reserve(0x8000);
  Commit(r);
  GuestWrite(r + 0x1010);  // uncommitted, in the host page of r: no fault
  Commit(r + 0x1000);
  EXPECT_EQ(Rd32(r + 0x1010), 0u);
  EXPECT_EQ(K32("VirtualFree", {r, 0, M("k_MEM_RELEASE")}), 1u);
}

// LoadLibraryA maps a lifted DLL again (MapModule, under the loader's
// lock): VirtualQuery on another thread sees the image whole meanwhile.
TEST_F(Arena16K, ALiftedDllMappedAgainIsSeenWholeByVirtualQuery) {
  Module& dll = Dll();
  const uint32_t commit = M("k_MEM_COMMIT"), image = M("k_MEM_IMAGE");
  std::atomic<bool> done{false};
  const std::atomic<uint32_t> base{dll.image.base};
  std::string bad;
  OnGuestThreads(2, [&](int i) {
    if (i == 1) {
      bad = QueryWhile(done, base, [&](uint32_t allocation, uint32_t, uint32_t state, uint32_t type) {
        return allocation == base && state == commit && type == image;
      });
      return;
    }
    for (int round = 0; round < 200; ++round) {
      std::lock_guard lock(hle::g_loader_mu);
      MapModule(dll);
    }
    done = true;
  });
  EXPECT_EQ(bad, "");
}

// A DllMain holds the loader's lock while it may wait for another thread:
// that thread's VirtualQuery returns meanwhile (Windows' takes no loader
// lock), and still tells the DLL's image apart.
TEST_F(Arena16K, VirtualQueryDoesNotWaitForTheLoaderLock) {
  const uint32_t base = Dll().image.base;
  std::atomic<bool> locked{false}, queried{false}, gave_up{false};
  uint32_t type = 0;
  OnGuestThreads(2, [&](int i) {
    if (i == 0) {
      std::lock_guard lock(hle::g_loader_mu);
      locked = true;
      // As a DllMain waiting for the other thread, for 10 s at the most.
      for (int n = 0; n < 1000 && !queried; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      gave_up = !queried;
      return;
    }
    while (!locked) std::this_thread::yield();
    const uint32_t info = Alloc(28);
    EXPECT_EQ(K32("VirtualQuery", {base, info, 28}), 28u);
    type = Rd32(info + 24);
    queried = true;
  });
  EXPECT_FALSE(gave_up) << "VirtualQuery waited for the loader's lock";
  EXPECT_EQ(type, M("k_MEM_IMAGE"));
}

}  // namespace
}  // namespace talvo
