// shell32 and shfolder: special folders (fixed paths on the emulated C:
// drive for the single user "Player", created on the host when asked for)
// and directory creation.
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {
namespace {

using hle::Arg;

std::string FolderFor(uint32_t csidl) {
  const std::string user = "C:\\Documents and Settings\\Player";
  switch (csidl & 0xFF) {
    case 0x05: return user + "\\My Documents";
    case 0x10: return user + "\\Desktop";
    case 0x1A: return user + "\\Application Data";
    case 0x1C: return user + "\\Local Settings\\Application Data";
    case 0x23: return "C:\\Documents and Settings\\All Users\\Application Data";
    case 0x24: return "C:\\WINDOWS";
    case 0x25: return "C:\\WINDOWS\\system32";
    case 0x26: return "C:\\Program Files";
    case 0x2E: return "C:\\Documents and Settings\\All Users\\Documents";
  }
  return {};
}

uint32_t GetFolderPath(Ctx& c, bool wide) {
  const uint32_t csidl = Arg(c, 1), out = Arg(c, 4);
  const std::string path = FolderFor(csidl);
  if (path.empty()) {
    WarnF("%s(CSIDL %X): unknown folder\n", wide ? "SHGetFolderPathW" : "SHGetFolderPathA", csidl);
    return 0x80070057u;  // E_INVALIDARG
  }
  MakeDirs(HostPath(path, PathAccess::Read));
  if (wide)
    PutWStr(out, path);
  else
    PutStr(out, path);
  return 0;
}

uint32_t hle_SHGetFolderPathA(Ctx& c) { return GetFolderPath(c, false); }
uint32_t hle_SHGetFolderPathW(Ctx& c) { return GetFolderPath(c, true); }

uint32_t hle_SHCreateDirectoryExA(Ctx& c) {
  const std::string path = GStr(Arg(c, 1));
  const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  const bool unc = path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
  if (!drive && !unc) return 161;  // ERROR_BAD_PATHNAME
  if (!ValidGuestPath(path)) return 123;  // ERROR_INVALID_NAME
  struct stat st;
  if (::stat(HostPath(path, PathAccess::Read).c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? 183 : 80;  // ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS
  // Folder by folder from the drive's root, so that a file standing in the
  // path (in the install tree too) stops it instead of being hidden by a
  // new folder of its name.
  const std::string abs = AbsGuest(path);
  MakeDirs(HostPath(abs.substr(0, 3), PathAccess::Write));
  std::string prefix = abs.substr(0, 3);
  for (size_t start = 3; start < abs.size();) {
    size_t end = abs.find('\\', start);
    if (end == std::string::npos) end = abs.size();
    if (prefix.size() > 3) prefix += "\\";
    prefix += abs.substr(start, end - start);
    start = end + 1;
    if (::stat(HostPath(prefix, PathAccess::Read).c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return 3;  // ERROR_PATH_NOT_FOUND
      continue;
    }
    const std::string made = HostPath(prefix, PathAccess::Write);
    if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) return hle::ErrnoToWin(errno);
    ForgetListings(made);
  }
  return 0;
}

hle::Registrar r_SHGetFolderPathA_f("shfolder.dll", "SHGetFolderPathA", 5, hle_SHGetFolderPathA);
hle::Registrar r_SHGetFolderPathA_s("shell32.dll", "SHGetFolderPathA", 5, hle_SHGetFolderPathA);
hle::Registrar r_SHGetFolderPathW("shfolder.dll", "SHGetFolderPathW", 5, hle_SHGetFolderPathW);
hle::Registrar r_SHCreateDirectoryExA("shell32.dll", "SHCreateDirectoryExA", 3, hle_SHCreateDirectoryExA);

}  // namespace
}  // namespace talvo
