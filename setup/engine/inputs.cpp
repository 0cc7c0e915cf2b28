/*
 * Decides whether a path the user chose is one of the known game inputs. verifyInput resolves the
 * path to a single regular file, rejects it by size where it can, and only then has sha256 read it
 * whole and compares the digest with the known ones. Failures inside sha256 travel as exceptions,
 * which verifyInput turns into sentences for the user. The small text functions map an input to
 * its short word and back, and to the phrase those sentences use.
 */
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
#include "setup/engine/platform.h"

namespace talvo::setup {

const char* inputText(Input input) {
  switch (input) {
    case Input::ambt: return "ambt";
    case Input::vspr: return "vspr";
    case Input::patch: return "patch";
  }
  return "";
}

// The inverse of inputText: the match is exact, including case, and other text gives nullopt.
std::optional<Input> parseInput(const std::string& text) {
  for (Input i : kAllInputs)
    if (text == inputText(i)) return i;
  return std::nullopt;
}

// Worded to follow "choose" in the sentences of verifyInput.
std::string inputName(Input input) {
  switch (input) {
    case Input::ambt: return "the Amber Tide installer folder";
    case Input::vspr: return "the Veiled Spire installer folder";
    case Input::patch: return "the 1.26a patch (ThvlVspr_126a_English.exe)";
  }
  return "";
}

// Gives the digest as lower-case hex. Throws std::system_error when the file cannot be opened,
// read or hashed, and CheckStopped once stop is set, which is looked at before each chunk.
std::string sha256(const std::string& path, const std::function<void(double)>& progress,
                   const std::atomic<bool>* stop) {
  // Without O_NONBLOCK, opening a pipe waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  // Closes the descriptor on every way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer holds for the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  // A pipe or a device may never end.
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path);
  int64_t size = static_cast<int64_t>(st.st_size);
  platform::readSequentially(fd);

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::system_error(ENOMEM, std::generic_category(), "cannot hash " + path);
  constexpr size_t kChunk = 8u << 20;
  std::vector<unsigned char> buf(kChunk);
  int64_t done = 0;
  for (;;) {
    // One chunk is up to 8 MiB: keep reading until it is full or the file ends.
    if (stop != nullptr && stop->load()) throw CheckStopped();
    size_t have = 0;
    while (have < kChunk) {
      ssize_t n = ::read(fd, buf.data() + have, kChunk - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    // Reached with nothing when the size is an exact multiple of the chunk: 16 MiB gives two full
    // chunks, then an empty one.
    if (have == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), have);
    done += static_cast<int64_t>(have);
    // An empty file reports no progress, which also avoids dividing by zero. A 20 MiB file reports
    // 0.4, 0.8 and 1.0.
    if (progress && size >= 1) progress(static_cast<double>(done) / static_cast<double>(size));
    if (have < kChunk) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High half first: the byte 0xA7 becomes "a7".
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

namespace {

// The sentence for a chosen path that stat refused.
SetupError unreachable(const std::string& path, int err) {
  // ENOTDIR means a parent in the path is not a folder, so the chosen path cannot exist either.
  if (err == ENOENT || err == ENOTDIR) return SetupError(lastComponent(path) + " does not exist");
  return SetupError(lastComponent(path) + " cannot be read: " + std::generic_category().message(err));
}

}  // namespace

// Returns the input's label on success and a SetupError otherwise; what sha256 throws as a
// std::exception does not get past it.
Verified verifyInput(Input input, const std::string& path, const std::function<void(double)>& progress,
                     const std::atomic<bool>* stop) {
  const KnownInput& known = knownInput(input);
  // An input with a file name is chosen by its folder and checked by that file inside it;
  // otherwise the path is the file itself.
  std::string target = known.file ? joinPath(path, *known.file) : path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unreachable(path, errno);
  bool isFolder = S_ISDIR(st.st_mode);
  struct stat tst {};
  if (known.file) {
    if (!isFolder) return SetupError(lastComponent(path) + " has no " + *known.file + ": choose " + inputName(input));
    if (::stat(target.c_str(), &tst) != 0) {
      // Saved first, since building the message could change errno.
      int err = errno;
      if (err == ENOENT || err == ENOTDIR)
        return SetupError(lastComponent(path) + " has no " + *known.file + ": choose " + inputName(input));
      // The folder itself (or what it holds) cannot be read: say so, not
      // that the file is missing.
      return SetupError(lastComponent(path) + " cannot be read: " + std::generic_category().message(err));
    }
  } else if (isFolder) {
    return SetupError("choose the patch file itself, not a folder");
  } else {
    tst = st;
  }
  int64_t size = static_cast<int64_t>(tst.st_size);
  // A pipe would make the hash wait for a writer, a device read for ever.
  if (S_ISDIR(tst.st_mode))
    return SetupError(lastComponent(target) + " cannot be read: " + std::generic_category().message(EISDIR));
  if (!S_ISREG(tst.st_mode)) return SetupError(lastComponent(target) + " cannot be read: not a regular file");
  // A file whose size no known input has cannot have any of their digests:
  // refused without reading it.
  Verified wrong = SetupError("not " + known.label + ": Orindel is verified with that version only");
  bool sizeKnown = false;
  // Compared with the sizes of all inputs, not just the wanted one, so that a file chosen in the
  // wrong place is still hashed and can be named below.
  for (Input i : kAllInputs) sizeKnown = sizeKnown || knownInput(i).size == size;
  if (!sizeKnown) return wrong;
  std::string digest;
  try {
    digest = sha256(target, progress, stop);
  } catch (const CheckStopped&) {
    return SetupError("the check of " + lastComponent(target) + " was stopped");
  } catch (const std::system_error& e) {
    return SetupError(lastComponent(target) + " cannot be read: " + e.code().message());
  } catch (const std::exception&) {
    return SetupError(lastComponent(target) + " cannot be read");
  }
  if (size == known.size && digest == known.sha256) return known.label;
  for (Input other : kAllInputs) {
    if (other == input) continue;
    const KnownInput& o = knownInput(other);
    // A genuine input in the wrong place gets its own sentence, which says what it is.
    if (!o.sha256.empty() && digest == o.sha256) return SetupError("this is " + o.label + ": choose it in its own place");
  }
  // The size matched a known input but the content matched none.
  return wrong;
}

}  // namespace talvo::setup
