// talvo_launch: starts a lifted program. Loads the libraries that register
// emulated functions and the game module (which registers its lifted
// functions when loaded), builds the GameConfig and runs the guest process
// on the main thread; exits with the guest's exit code.
//
//   talvo_launch --module game.so --exe path/game.exe [--game dir]
//                [--name n] [--guest-dir C:\Dir] [--dll name.dll[@base]]...
//                [--lib handlers.so]... [-- guest arguments...]
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/core/dispatch.h"
#include "runtime/core/end_signals.h"
#include "runtime/core/process.h"

namespace {

[[noreturn]] void Usage(const char* msg) {
  std::fprintf(stderr,
               "talvo_launch: %s\n"
               "usage: talvo_launch --module game.so --exe path/game.exe [--game dir] [--name n]\n"
               "                    [--guest-dir C:\\Dir] [--dll name.dll[@base]]... [--lib handlers.so]...\n"
               "                    [-- guest arguments...]\n",
               msg);
  std::exit(2);
}

// Opens the file the user named: dlopen would search the library path for
// a name without a slash, and miss a module in the current folder.
bool Load(const std::string& path) {
  const std::string open = path.find('/') == std::string::npos ? "./" + path : path;
  // dlopen would wait for ever on a pipe nobody writes to.
  struct stat st;
  if (::stat(open.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "talvo_launch: cannot load %s: not a regular file\n", path.c_str());
    return false;
  }
  if (dlopen(open.c_str(), RTLD_NOW | RTLD_GLOBAL)) return true;
  std::fprintf(stderr, "talvo_launch: cannot load %s: %s\n", path.c_str(), dlerror());
  return false;
}

// The preferred base from a PE file's optional header, 0 when unreadable
// (a pipe or a device is not read: it may never end).
uint32_t PreferredBase(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  std::ifstream f(path, std::ios::binary);
  char hdr[0x400] = {};
  f.read(hdr, sizeof hdr);
  uint32_t lfanew, base;
  std::memcpy(&lfanew, hdr + 0x3C, 4);
  if (f.gcount() < 0x40 || lfanew > sizeof hdr - 0x40 || std::memcmp(hdr + lfanew, "PE\0\0", 4) != 0) return 0;
  std::memcpy(&base, hdr + lfanew + 24 + 28, 4);
  return base;
}

// A load base as the lifter's --base takes it: hex digits, "0x" allowed,
// not 0 and below 4 GiB.
bool ParseBase(const std::string& text, uint32_t& base) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  if (digits.empty() || digits.size() > 8) return false;
  uint64_t v = 0;
  for (const char ch : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    v = v * 16 + uint64_t(std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10);
  }
  base = uint32_t(v);
  return base != 0;
}

std::string DirOf(const std::string& p) {
  const size_t cut = p.rfind('/');
  return cut == std::string::npos ? std::string(".") : p.substr(0, cut);
}

std::string BaseName(const std::string& p) {
  const size_t cut = p.rfind('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// Whether a path names a folder above the one it starts in: a part ".."
// (between '/' or '\\').
bool LeavesTheFolder(const std::string& path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// One argument as Windows programs split their command line back into
// arguments (the C runtime's and CommandLineToArgvW's rules): quoted when
// empty or holding a blank or a quote, a quote escaped as \", and the
// backslashes before a quote, the closing one included, doubled.
std::string QuoteArgument(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) return a;
  std::string out = "\"";
  size_t slashes = 0;
  for (const char ch : a) {
    if (ch == '\\') {
      ++slashes;
      continue;
    }
    out.append(ch == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += ch;
  }
  out.append(2 * slashes, '\\');
  return out + "\"";
}

// The game's Windows folder as Windows resolves it, or the reason it cannot
// be one: an absolute path below a drive's root ("C:\Games\x"), without the
// trailing backslash the game's own path would otherwise repeat. Windows
// drops the trailing dots and spaces of each name in a path, so the game
// reaches "C:\Games\x." as "C:\Games\x": registered with them, the folder
// would never match the paths the game opens.
bool NormaliseGuestDir(std::string& dir, std::string& why) {
  for (char& ch : dir)
    if (ch == '/') ch = '\\';
  if (dir.size() < 3 || !std::isalpha(static_cast<unsigned char>(dir[0])) || dir[1] != ':' || dir[2] != '\\') {
    why = "not an absolute Windows path such as C:\\Games\\name";
    return false;
  }
  while (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
  if (dir.size() == 3) {
    why = "a drive's root cannot be the game's folder; give a folder such as C:\\Games\\name";
    return false;
  }
  std::string resolved = dir.substr(0, 2);
  resolved[0] = char(std::toupper(static_cast<unsigned char>(resolved[0])));
  for (size_t start = 3; start <= dir.size();) {
    size_t end = dir.find('\\', start);
    if (end == std::string::npos) end = dir.size();
    std::string part = dir.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      why = "each folder name must be a name: not empty, '.' or '..'";
      return false;
    }
    for (const char ch : part)
      if (static_cast<unsigned char>(ch) < 32 || std::strchr("<>:\"|?*", ch)) {
        why = "a folder name holds a character Windows does not allow in names (<>:\"|?* or a control character)";
        return false;
      }
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    if (part.empty()) {
      why = "a folder name of only dots and spaces names no folder: Windows drops the trailing ones";
      return false;
    }
    resolved += "\\" + part;
    start = end + 1;
  }
  dir = resolved;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output or error may be a pipe whose reader has gone (`| head`):
  // the write fails (the game's WriteFile with ERROR_NO_DATA) instead of the
  // signal ending the process without a word or a crash report. Nothing
  // this process starts relies on the default action.
  signal(SIGPIPE, SIG_IGN);
  std::string module, exe, game, name, guest_dir;
  bool guest_dir_given = false, name_given = false;
  std::vector<std::string> dlls, libs;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      for (int j = i + 1; j < argc; ++j) {
        if (j > i + 1) args += ' ';
        args += QuoteArgument(argv[j]);
      }
      break;
    }
    if (i + 1 >= argc) Usage(("missing value after " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--module") module = v;
    else if (a == "--exe") exe = v;
    else if (a == "--game") game = v;
    else if (a == "--name") name = v, name_given = true;
    else if (a == "--guest-dir") guest_dir = v, guest_dir_given = true;
    else if (a == "--dll") dlls.push_back(v);
    else if (a == "--lib") libs.push_back(v);
    else Usage(("unknown option " + a).c_str());
  }
  if (module.empty() || exe.empty()) Usage("--module and --exe are required");

  talvo::GameConfig config;
  config.exe_file_name = BaseName(exe);
  if (name.empty() && !name_given) {
    name = config.exe_file_name.substr(0, config.exe_file_name.rfind('.'));
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  }
  // The name is the data folder's name under XDG_DATA_HOME: one folder name,
  // which no file system takes longer than 255 bytes.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
      name.size() > 255)
    Usage(("--name \"" + name +
           "\": must be one folder name: not empty, '.' or '..', without '/' or '\\', and at most 255 bytes")
              .c_str());
  config.name = name;
  // The name also names the game's Windows folder when none is given, so it
  // must make one.
  std::string why;
  if (!guest_dir_given) {
    guest_dir = "C:\\Games\\" + name;
    if (!NormaliseGuestDir(guest_dir, why))
      Usage(("--name \"" + name + "\": names the game's folder " + "C:\\Games\\" + name + ", but " + why).c_str());
  } else {
    const std::string given = guest_dir;
    if (!NormaliseGuestDir(guest_dir, why)) Usage(("--guest-dir \"" + given + "\": " + why).c_str());
  }
  config.guest_game_dir = guest_dir;
  // The game's own folder backs the guest's game folder: a mistyped one
  // would run the game without its files.
  struct stat game_st;
  if (!game.empty() && (::stat(game.c_str(), &game_st) != 0 || !S_ISDIR(game_st.st_mode)))
    Usage(("--game " + game + ": not a folder").c_str());
  // A folder that cannot be listed would show the game none of its files.
  if (!game.empty()) {
    DIR* listed = ::opendir(game.c_str());
    if (!listed) Usage(("--game " + game + ": cannot be read: " + std::strerror(errno)).c_str());
    ::closedir(listed);
  }
  if (game.empty()) game = DirOf(exe);
  for (const std::string& d : dlls) {
    talvo::GameConfig::LiftedDll l;
    const size_t at = d.find('@');
    l.name = d.substr(0, at);
    // The game loads its DLLs from its own folder, so a DLL is named by its
    // path there; a host path would name a file the game never sees.
    if (l.name.empty() || l.name[0] == '/' || l.name[0] == '\\')
      Usage(("--dll " + d + ": give the DLL's path in the game folder (such as helper.dll or plugins/helper.dll), "
             "not a host path").c_str());
    if (LeavesTheFolder(l.name))
      Usage(("--dll " + d + ": give the DLL's path in the game folder (such as helper.dll or plugins/helper.dll): "
             "'..' leads out of it").c_str());
    if (at != std::string::npos) {
      if (!ParseBase(d.substr(at + 1), l.base))
        Usage(("--dll " + d + ": the base is not a hex address such as 10000000").c_str());
    } else {
      l.base = PreferredBase(game + "/" + l.name);
      if (l.base == 0) Usage(("cannot read the base of " + game + "/" + l.name + "; give it as name@base").c_str());
    }
    config.lifted_dlls.push_back(l);
  }

  // Ctrl-C, a closed terminal and a logout (SIGINT, SIGHUP, SIGTERM) end the
  // game as Windows ends it at the matching event, its settings saved. They
  // are taken by a thread of their own and blocked in every other, so before
  // any library that may start a thread is loaded.
  talvo::WatchEndSignals();

  // Before any library runs code: another user's data folder is not used.
  if (const std::string why = talvo::DataDirRefusal(name); !why.empty()) {
    std::fprintf(stderr, "talvo_launch: %s\n", why.c_str());
    return 2;
  }
  for (const std::string& l : libs)
    if (!Load(l)) return 2;
  if (!Load(module)) return 2;
  // A library without the table of lifted functions (a handler library, a
  // build that failed half way) would only crash at the game's first call.
  uint32_t lifted_count = 0;
  if (!talvo::LiftedFunctions(&lifted_count) || lifted_count == 0) {
    std::fprintf(stderr, "talvo_launch: --module %s: holds no lifted code (not a game module built with talvo_lift)\n",
                 module.c_str());
    return 2;
  }
  const uint32_t code = talvo::RunProcess(config, exe, game, args);
  // As on Windows, the return from the entry point ends the whole process:
  // other guest threads may still run, so no exit handlers run under them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(talvo::HostExitStatus(code));
}
