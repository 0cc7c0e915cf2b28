#include "setup/engine/inputs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "setup/engine/paths.h"

namespace talvo::setup {

const char* inputText(Input input) {
  switch (input) {
    case Input::ambt: return "ambt";
    case Input::vspr: return "vspr";
    case Input::patch: return "patch";
  }
  return "";
}

std::optional<Input> parseInput(const std::string& text) {
  for (Input i : kAllInputs)
    if (text == inputText(i)) return i;
  return std::nullopt;
}

std::string inputName(Input input) {
  switch (input) {
    case Input::ambt: return "the Amber Tide installer folder";
    case Input::vspr: return "the Veiled Spire installer folder";
    case Input::patch: return "the 1.26a patch (ThvlVspr_126a_English.exe)";
  }
  return "";
}

std::string sha256(const std::string& path, const std::function<void(double)>& progress) {
  // Without O_NONBLOCK, opening a pipe waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  // A pipe or a device may never end.
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path);
  int64_t size = static_cast<int64_t>(st.st_size);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::system_error(ENOMEM, std::generic_category(), "cannot hash " + path);
  constexpr size_t kChunk = 8u << 20;
  std::vector<unsigned char> buf(kChunk);
  int64_t done = 0;
  for (;;) {
    // One chunk is up to 8 MiB: keep reading until it is full or the file ends.
    size_t have = 0;
    while (have < kChunk) {
      ssize_t n = ::read(fd, buf.data() + have, kChunk - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    if (have == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), have);
    done += static_cast<int64_t>(have);
    if (progress && size >= 1) progress(static_cast<double>(done) / static_cast<double>(size));
    if (have < kChunk) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

Verified verifyInput(Input input, const std::string& path, const std::function<void(double)>& progress) {
  const KnownInput& known = knownInput(input);
  std::string target = known.file ? joinPath(path, *known.file) : path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SetupError(lastComponent(path) + " does not exist");
  bool isFolder = S_ISDIR(st.st_mode);
  if (known.file) {
    struct stat tst {};
    if (!isFolder || ::stat(target.c_str(), &tst) != 0)
      return SetupError(lastComponent(path) + " has no " + *known.file + ": choose " + inputName(input));
  } else if (isFolder) {
    return SetupError("choose the patch file itself, not a folder");
  }
  struct stat tst {};
  int64_t size = ::stat(target.c_str(), &tst) == 0 ? static_cast<int64_t>(tst.st_size) : -1;
  // A pipe would make the hash wait for a writer, a device read for ever.
  if (size >= 0 && !S_ISREG(tst.st_mode) && !S_ISDIR(tst.st_mode))
    return SetupError(lastComponent(target) + " cannot be read: not a regular file");
  std::string digest;
  try {
    digest = sha256(target, progress);
  } catch (const std::exception&) {
    return SetupError(lastComponent(target) + " cannot be read");
  }
  if (size == known.size && digest == known.sha256) return known.label;
  for (Input other : kAllInputs) {
    if (other == input) continue;
    const KnownInput& o = knownInput(other);
    if (!o.sha256.empty() && digest == o.sha256) return SetupError("this is " + o.label + ": choose it in its own place");
  }
  return SetupError("not " + known.label + ": Orindel is verified with that version only");
}

}  // namespace talvo::setup
