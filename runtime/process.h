// The emulated process: the launcher's description of the game, the process
// object with its arena, images and address-space map, and the guest thread
// record. Start-up fills them; every other part of the runtime reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "image/guest_memory.h"
#include "image/pe_image.h"
#include "runtime/ctx.h"
#include "runtime/export.h"
#include "runtime/guest_allocator.h"

namespace talvo {

// Built by the launcher and copied once into the process object.
struct GameConfig {
  struct RegistryString {
    std::string key;
    std::string value_name;
    std::string data;
  };
  struct RegistryDword {
    std::string key;
    std::string value_name;
    uint32_t data = 0;
  };
  struct LiftedDll {
    std::string name;
    uint32_t base = 0;
  };

  std::string name;            // prefix of every runtime setting, name of the data folder
  std::string guest_game_dir;  // Windows directory the guest believes it runs from
  std::string exe_file_name;   // the executable's file name inside that directory
  std::vector<RegistryString> registry_strings;
  std::vector<RegistryDword> registry_dwords;
  bool (*cursor_callback)(uint32_t, int*, int*, float*, float*) = nullptr;
  int default_fullscreen_mode = 1;  // 0 window, 1 desktop, 2 exclusive
  int reserved = 64;
  std::vector<LiftedDll> lifted_dlls;  // each before every DLL that imports it
};

// One lifted DLL.
struct Module {
  std::string name;       // normalised (lower case, ".dll")
  std::string host_path;
  uint32_t base = 0;      // load base it was lifted at
  PeImage image;          // size 0 while not mapped
  uint32_t refcount = 0;
  bool dllmain_ran = false;
  bool pinned = false;
};

// The one process object of a run.
struct GuestProcess {
  GameConfig config;
  GuestMemory memory;
  PeImage exe;
  std::vector<Module> modules;
  GuestAllocator allocator;
  std::string host_game_dir;
  std::string command_args;
  uint32_t process_heap = 0;
  uint32_t command_line_a = 0, command_line_w = 0;
  uint32_t environment_a = 0, environment_w = 0;
  std::atomic<uint32_t> next_thread_id{0x100};
};

// Null until start-up creates the process object; never changes afterwards.
TALVO_RUNTIME_API extern GuestProcess* g_proc;
// Host address of guest address 0.
TALVO_RUNTIME_API extern uint8_t* g_guest_base;

// The running game's configuration; valid once the process object exists.
TALVO_RUNTIME_API const GameConfig& Game();

// The host environment variable UPPER(game name) + "_" + setting; null when
// unset or before the process object exists.
TALVO_RUNTIME_API const char* Env(const char* setting);

// One guest thread. The Ctx comes first, so a guest thread's Ctx& is also
// its Thread.
struct Thread {
  Ctx ctx;
  Thread* self = nullptr;
  uint32_t id = 0;
  uint32_t teb = 0;         // guest address of the thread environment block
  uint32_t stack_low = 0;
  uint32_t stack_high = 0;  // exclusive
};

// Offsets in the thread environment block that the runtime writes.
constexpr uint32_t kTebLastError = 0x34;

// The calling host thread's guest thread; null on threads without guest code.
TALVO_RUNTIME_API extern thread_local constinit Thread* t_current TALVO_RUNTIME_TLS;
TALVO_RUNTIME_API Thread* CurrentThread();

// Thrown to end the current guest thread.
struct GuestThreadExit {
  uint32_t code;
};

}  // namespace talvo
