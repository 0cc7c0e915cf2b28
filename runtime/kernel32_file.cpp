// kernel32: guest paths on the emulated drive, standard streams and writes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "image/log.h"
#include "runtime/hle.h"
#include "runtime/kernel32.h"
#include "runtime/lazy_mem.h"
#include "runtime/stall.h"

namespace talvo {
namespace {

std::mutex g_cwd_mu;
std::string g_cwd;  // empty: the game directory

std::atomic<uint32_t> g_std_handles[3];

bool Exists(const std::string& p, struct stat* st = nullptr) {
  struct stat s;
  return stat(p.c_str(), st ? st : &s) == 0;
}

// Components of an absolute guest path after "X:\"; "." dropped, ".."
// never climbing above the root.
std::vector<std::string> Components(const std::string& abs) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(cur);
    }
    cur.clear();
  };
  for (size_t i = 3; i < abs.size(); ++i) {
    if (abs[i] == '\\')
      flush();
    else
      cur += abs[i];
  }
  flush();
  return out;
}

std::string AbsGuest(std::string path) {
  for (char& ch : path)
    if (ch == '/') ch = '\\';
  if (path.size() < 2 || path[1] != ':') {
    if (path.empty() || path[0] != '\\')
      path = GuestCurrentDir() + "\\" + path;
    else
      path = "C:" + path;
  } else if (path.size() == 2) {
    path += "\\";
  } else if (path[2] != '\\') {
    // "C:foo" is relative to the drive's current directory (its root on
    // drives other than the current one), not "C:\oo".
    const std::string cwd = GuestCurrentDir();
    if (std::toupper(static_cast<unsigned char>(cwd[0])) == std::toupper(static_cast<unsigned char>(path[0])))
      path = cwd + "\\" + path.substr(2);
    else
      path = path.substr(0, 2) + "\\" + path.substr(2);
  }
  std::string out = path.substr(0, 3);
  out[0] = char(std::toupper(static_cast<unsigned char>(out[0])));
  const std::vector<std::string> comps = Components(path);
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) out += "\\";
    out += comps[i];
  }
  return out;
}

// Exact spelling first; on a miss the first case-insensitive match in the
// directory reached so far; else the guest's spelling.
std::string Resolve(const std::string& root, const std::vector<std::string>& comps) {
  std::string cur = root;
  for (const std::string& c : comps) {
    std::string next = cur + "/" + c;
    if (!Exists(next)) {
      if (DIR* d = opendir(cur.c_str())) {
        const std::string want = win32::Lower(c);
        while (dirent* e = readdir(d)) {
          if (win32::Lower(e->d_name) == want) {
            next = cur + "/" + e->d_name;
            break;
          }
        }
        closedir(d);
      }
    }
    cur = std::move(next);
  }
  return cur;
}

// Copies through a temporary file that is linked into place only when the
// copy is whole and nothing is there yet: a failed copy leaves no partial
// overlay file shadowing the install file, and a second thread copying the
// same file cannot truncate the copy the first one already writes to.
bool CopyHostFile(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  static std::atomic<uint64_t> serial{0};
  const std::string tmp = to + ".talvo-copy-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  if (ok) {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(in, buf, sizeof buf);
      if (n < 0) ok = false;
      if (n <= 0) break;
      if (write(out, buf, size_t(n)) != n) {
        ok = false;
        break;
      }
    }
    if (close(out) != 0) ok = false;
    if (ok && link(tmp.c_str(), to.c_str()) != 0 && errno != EEXIST) ok = false;
    unlink(tmp.c_str());
  }
  close(in);
  return ok;
}

std::string Parent(const std::string& p) {
  const size_t cut = p.rfind('/');
  return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

}  // namespace

std::string GuestGameDir() { return g_proc->config.guest_game_dir; }

std::string GuestExePath() { return GuestGameDir() + "\\" + g_proc->config.exe_file_name; }

std::string GuestCurrentDir() {
  std::lock_guard lock(g_cwd_mu);
  return g_cwd.empty() ? GuestGameDir() : g_cwd;
}

std::string HostPath(const std::string& guest_path, PathAccess access) {
  const std::string abs = AbsGuest(guest_path);
  const std::string lower = win32::Lower(abs);
  const std::string game = win32::Lower(GuestGameDir());
  const bool inside = lower == game || (lower.size() > game.size() && lower.compare(0, game.size(), game) == 0 &&
                                        lower[game.size()] == '\\');
  if (inside) {
    const std::string rest = lower.size() > game.size() ? abs.substr(game.size() + 1) : std::string();
    const std::vector<std::string> comps = Components("C:\\" + rest);
    const std::string overlay = Resolve(DataDir() + "/install", comps);
    const std::string install = Resolve(g_proc->host_game_dir, comps);
    if (access == PathAccess::Read) return Exists(overlay) ? overlay : install;
    const std::string parent = Parent(overlay);
    if (!comps.empty() && !Exists(parent)) {
      std::vector<std::string> dir_comps(comps.begin(), comps.end() - 1);
      struct stat st;
      if (Exists(Resolve(g_proc->host_game_dir, dir_comps), &st) && S_ISDIR(st.st_mode)) MakeDirs(parent);
    }
    struct stat st;
    if (access == PathAccess::ReadWrite && !Exists(overlay) && Exists(install, &st) && S_ISREG(st.st_mode))
      CopyHostFile(install, overlay);
    return overlay;
  }
  std::string root = DataDir() + "/drive_c";
  const char drive = char(std::tolower(static_cast<unsigned char>(abs[0])));
  if (drive != 'c') root += std::string("/drive_") + drive;
  return Resolve(root, Components(abs));
}

namespace hle {
uint32_t ErrnoToWin(int e) {
  switch (e) {
    case ENOENT: return 2;
    case EEXIST: return 80;
    case ENOTDIR: return 3;
    default: return 5;
  }
}
}  // namespace hle

// ---- Handlers.
namespace {

using hle::Arg;

uint32_t hle_GetStdHandle(Ctx& c) {
  const int32_t which = int32_t(Arg(c, 0));
  if (which > -10 || which < -12) return 0xFFFFFFFFu;
  const int fd = -10 - which;
  std::atomic<uint32_t>& word = g_std_handles[fd];
  if (word.load() == 0) word.store(NewHandle(std::make_shared<StdIoObject>(fd)));
  return word.load();
}

uint32_t hle_WriteFile(Ctx& c) {
  const uint32_t handle = Arg(c, 0), buffer = Arg(c, 1), count = Arg(c, 2), written = Arg(c, 3),
                 overlapped = Arg(c, 4);
  const std::shared_ptr<KObject> obj = GetHandle(handle);
  if (obj && obj->type == KObject::Type::Socket) FatalF("WriteFile on a socket is not implemented");
  const int fd = FileFd(obj.get());
  if (fd < 0) {
    hle::SetLastError(6);
    return 0;
  }
  if (overlapped) FatalF("WriteFile: overlapped I/O is not implemented");
  ssize_t n = 0;
  if (count) {
    // Standard output may be buffered by host code as well.
    if (fd == 1) fflush(stdout);
    lazy::Touch(buffer, count);
    n = write(fd, GPtr(buffer), count);
  }
  if (n < 0) {
    hle::SetLastError(hle::ErrnoToWin(errno));
    return 0;
  }
  stall::FileBytes(uint64_t(n));
  if (written) Wr32(written, uint32_t(n));
  return 1;
}

hle::Registrar r_GetStdHandle("kernel32.dll", "GetStdHandle", 1, hle_GetStdHandle);
hle::Registrar r_WriteFile("kernel32.dll", "WriteFile", 5, hle_WriteFile);

}  // namespace
}  // namespace talvo
