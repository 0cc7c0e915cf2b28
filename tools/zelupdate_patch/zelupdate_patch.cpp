#include "tools/zelupdate_patch/zelupdate_patch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace zelupdate {
namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

constexpr size_t kHeaderSize = 24;
constexpr size_t kDeltaPrefix = 28;  // header plus the unpacked payload size
constexpr uint32_t kWholeFile = 1;
constexpr uint32_t kDelta = 4;

bool write_all(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        // Linux writes at most about 2 GiB per call.
        size_t chunk = n < (size_t(1) << 30) ? n : (size_t(1) << 30);
        ssize_t w = ::write(fd, data, chunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        data += w;
        n -= size_t(w);
    }
    return true;
}

// The folder part of a path ("." when it has none) and the last component.
void split_path(const std::string& path, std::string& dir, std::string& base) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir = ".";
        base = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
}

// The path a dangling symbolic link (or chain of links) leads to: the file
// that writing through it creates. False for a loop, an unreadable link, or
// an end whose folder does not exist.
bool dangling_link_end(const std::string& path, std::string& end) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            std::string dir, base;
            split_path(at, dir, base);
            if (::stat(dir.c_str(), &st) != 0) return false;
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            end = at;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            return false;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n < 0) return false;
        if (n == 0 || size_t(n) >= link.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        link.resize(size_t(n));
        if (link[0] != '/') {
            std::string dir, base;
            split_path(at, dir, base);
            link = dir + "/" + link;
        }
        at = link;
    }
    errno = ELOOP;
    return false;
}

// Temporary files of this tool beside a target named base:
// "." base ".zelupdate-" pid "." and six characters of mkostemp. The base is
// cut (at a character boundary) so that the whole name fits a file name.
std::string temp_prefix(const std::string& base) {
    static const char kTag[] = ".zelupdate-";
    const size_t room = 255 - 1 - (sizeof kTag - 1) - 10 - 1 - 6;  // ".", tag, pid, ".", XXXXXX
    size_t n = std::min(base.size(), room);
    while (n > 0 && n < base.size() && (uint8_t(base[n]) & 0xC0) == 0x80) --n;
    return "." + base.substr(0, n) + kTag;
}

// Removes the temporary files of runs for the same target that were killed
// before they could: the process whose number their name holds is gone. A
// file is taken only when its name has exactly that form and it is a regular
// file of this user; one of a running process is never touched.
void remove_stale_temps(const std::string& dir, const std::string& prefix) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const size_t dot = rest.find('.');
        // A process number is written without leading zeros: anything else is not ours.
        if (dot == 0 || dot > 10 || rest[0] == '0' || rest.size() != dot + 7 ||
            rest.find_first_not_of("0123456789") != dot)
            continue;
        const long pid = std::strtol(rest.c_str(), nullptr, 10);
        if (pid <= 0 || pid > INT_MAX) continue;
        if (pid_t(pid) != ::getpid() && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

mode_t new_file_mode() {
    // umask can only be read by setting it; the tool is single-threaded.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::optional<Buffer> Buffer::zeroed(size_t n) {
    Buffer b;
    b.bytes_.reset(static_cast<uint8_t*>(std::calloc(n ? n : 1, 1)));
    if (!b.bytes_) return std::nullopt;
    b.size_ = n;
    return b;
}

std::optional<Buffer> read_file(const char* path, std::string* why) {
    auto fail = [why](const char* reason) -> std::optional<Buffer> {
        if (why) *why = reason;
        return std::nullopt;
    };
    // Without O_NONBLOCK a pipe nobody writes to would hold the open forever;
    // it has no end to seek to, so it is refused below like a folder.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(std::strerror(errno));
    std::optional<Buffer> result;
    const char* reason = nullptr;
    // A folder opens, and some file systems report an absurd end for it.
    struct stat st;
    off_t end = -1;
    if (::fstat(fd, &st) != 0) {
        reason = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        reason = std::strerror(EISDIR);
    } else if ((end = ::lseek(fd, 0, SEEK_END)) < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        reason = errno == ESPIPE ? "not a regular file" : std::strerror(errno);
    } else if (std::optional<Buffer> buf = Buffer::zeroed(size_t(end)); !buf) {
        reason = "out of memory";
    } else {
        size_t got = 0, want = size_t(end);
        while (got < want && !reason) {
            ssize_t r = ::read(fd, buf->data() + got, want - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) reason = std::strerror(errno);
            else if (r == 0) reason = "the file ended before its size";
            else got += size_t(r);
        }
        if (!reason) result = std::move(buf);
    }
    ::close(fd);
    if (reason) return fail(reason);
    return result;
}

namespace {

// Walks the runs of a packed stream for an out_len-byte output, copying the
// literals into out when it is given, and counts the bytes the stream spells
// out (the rest stays zero). False where a run overruns the input or the
// output.
bool rle_walk(const uint8_t* packed, size_t packed_len, uint8_t* out, size_t out_len, size_t& length) {
    size_t in = 0, o = 0;
    while (in < packed_len && o < out_len) {
        uint8_t c = packed[in++];
        size_t run = size_t(c & 0x7F) + 1;
        if (run > out_len - o) return false;
        if (c & 0x80) {
            if (run > packed_len - in) return false;
            if (out) std::memcpy(out + o, packed + in, run);
            in += run;
        }
        o += run;
    }
    length = o;
    return true;
}

// Bytes [at, at + n) of a payload of which only the first `stored` bytes are
// held; false when some of them are not.
bool payload_bytes(const uint8_t* payload, uint64_t stored, uint64_t at, uint8_t* dst, uint64_t n) {
    if (n == 0) return true;
    if (at > stored || n > stored - at) return false;
    std::memcpy(dst, payload + at, size_t(n));
    return true;
}

// The record's packed payload stops before bytes its patch reads: the
// record was cut, and zeros in their place would make a wrong file.
const char* const kPayloadCut = "truncated delta record: its payload ends before the bytes its patch reads";

}  // namespace

bool unrle(const uint8_t* packed, size_t packed_len, uint8_t* out, size_t out_len) {
    if (out_len) std::memset(out, 0, out_len);
    size_t length = 0;
    return rle_walk(packed, packed_len, out, out_len, length);
}

const char* bsdiff40(const uint8_t* payload, uint32_t P, const uint8_t* old, size_t old_len,
                     uint8_t* out, uint32_t N) {
    return bsdiff40_stored(payload, P, P, old, old_len, out, N);
}

const char* bsdiff40_stored(const uint8_t* payload, uint32_t P, size_t stored, const uint8_t* old,
                            size_t old_len, uint8_t* out, uint32_t N) {
    if (P < 32) return "payload is not BSDIFF40";
    uint8_t head[32];
    if (std::memcmp(payload, "BSDIFF40", std::min<size_t>(stored, 8)) != 0) return "payload is not BSDIFF40";
    if (!payload_bytes(payload, stored, 0, head, sizeof head)) return kPayloadCut;
    const uint64_t C = le64(head + 8);
    const uint64_t D = le64(head + 16);
    if (le64(head + 24) != N) return "BSDIFF40 size differs from the record header";
    const uint64_t body = uint64_t(P) - 32;
    if (C % 12 != 0 || C > body || D > body - C) return "BSDIFF40 blocks overrun the payload";

    const uint64_t ctrl = 32, diff = ctrl + C, extra = diff + D;
    const uint64_t E = body - C - D;

    // P < 2^32 bounds the triples to under 2^29, each moving the old position
    // by under 2^33, so the position stays far inside int64_t.
    int64_t old_pos = 0;
    uint64_t ctrl_pos = 0, diff_pos = 0, extra_pos = 0, out_pos = 0;
    const __int128 old_size = __int128(old_len);
    for (;;) {
        if (out_pos == N) return nullptr;  // surplus triples are ignored
        if (C - ctrl_pos < 12) return "control block ends before the new file";
        uint8_t triple[12];
        if (!payload_bytes(payload, stored, ctrl + ctrl_pos, triple, sizeof triple)) return kPayloadCut;
        const uint32_t add = le32(triple);
        const uint32_t ext = le32(triple + 4);
        const uint32_t seek_word = le32(triple + 8);
        ctrl_pos += 12;
        const int64_t seek = (seek_word & 0x80000000u) ? -int64_t(seek_word & 0x7FFFFFFFu) : int64_t(seek_word);

        if (add > D - diff_pos || add > N - out_pos) return "add run overruns";
        uint8_t* dst = out + out_pos;
        if (!payload_bytes(payload, stored, diff + diff_pos, dst, add)) return kPayloadCut;
        // Old bytes outside the old file count as zero: add only the overlap.
        const __int128 from = old_pos > 0 ? __int128(old_pos) : 0;
        const __int128 run_end = __int128(old_pos) + add;
        const __int128 to = run_end < old_size ? run_end : old_size;
        if (from < to) {
            uint8_t* d = dst + size_t(from - old_pos);
            const uint8_t* s = old + size_t(from);
            for (size_t i = 0, n = size_t(to - from); i < n; ++i) d[i] = uint8_t(d[i] + s[i]);
        }

        if (ext > N - out_pos - add || ext > E - extra_pos) return "extra run overruns";
        if (!payload_bytes(payload, stored, extra + extra_pos, dst + add, ext)) return kPayloadCut;

        old_pos += int64_t(add) + seek;
        diff_pos += add;
        extra_pos += ext;
        out_pos += uint64_t(add) + ext;
    }
}

const char* apply_record(const uint8_t* record, size_t record_len, const OldFileLoader& load_old,
                         Buffer& out, uint32_t& new_size) {
    if (record_len < kHeaderSize || le16(record) != kHeaderSize || record[2] != 4)
        return "not a ZelUpdate record";
    const uint32_t N = le32(record + 12);
    std::optional<Buffer> made = Buffer::zeroed(N);
    if (!made) return "out of memory";

    switch (record[3]) {
    case kDelta: {
        // The old file is looked for before the record's length is checked.
        std::optional<Buffer> old = load_old ? load_old() : std::nullopt;
        if (!old) return "delta record needs the old file";
        if (record_len < kDeltaPrefix) return "truncated delta record";
        const uint32_t P = le32(record + kHeaderSize);
        // Only the bytes the stream spells out are held, however large P
        // claims the payload to be. A stream that ends early is a cut record
        // where the patch needs the bytes it left out; elsewhere they are
        // never read.
        const uint8_t* packed = record + kDeltaPrefix;
        const size_t packed_len = record_len - kDeltaPrefix;
        size_t stored = 0;
        if (!rle_walk(packed, packed_len, nullptr, P, stored)) return "RLE stream overruns";
        std::optional<Buffer> payload = Buffer::zeroed(stored);
        if (!payload || !unrle(packed, packed_len, payload->data(), stored)) return "RLE stream overruns";
        if (const char* err =
                bsdiff40_stored(payload->data(), P, stored, old->data(), old->size(), made->data(), N))
            return err;
        break;
    }
    case kWholeFile:
        if (record_len - kHeaderSize != N) return "whole-file record has the wrong size";
        if (N) std::memcpy(made->data(), record + kHeaderSize, N);
        break;
    default:
        return "unknown record type";
    }
    out = std::move(*made);
    new_size = N;
    return nullptr;
}

namespace {

const char* const kWriteFailed = "cannot write the new file";
const char* const kNoRoomBeside =
    "cannot make the new file beside the old one to rename it over (the old file is left as it was)";
const char* const kGroupLost = "cannot keep the group that shares the file (the old file is left as it was)";

// Fails a write with the host's error number as the reason.
const char* write_failed(int error, int* reason) {
    if (reason) *reason = error ? error : EIO;
    return kWriteFailed;
}

// Writes the bytes into the file itself, which must exist.
const char* write_into(const char* path, int flags, const uint8_t* data, size_t n, int* reason) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC | flags);
    if (fd < 0) return write_failed(errno, reason);
    int error = write_all(fd, data, n) ? 0 : errno;
    if (::close(fd) != 0 && !error) error = errno;
    return error ? write_failed(error, reason) : nullptr;
}

}  // namespace

const char* write_file(const char* path, const uint8_t* data, size_t n, int* reason) {
    struct stat st;
    const bool exists = ::stat(path, &st) == 0;

    // A device or pipe holds nothing to keep and cannot be replaced by a
    // rename; a folder fails to open.
    if (exists && !S_ISREG(st.st_mode)) return write_into(path, 0, data, n, reason);

    // Replace the file a symbolic link points to, not the link; a dangling
    // link is written through too, creating the file it names.
    std::string target = path;
    struct stat lst;
    if (!exists && ::lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode) && !dangling_link_end(path, target)) {
        write_failed(errno, reason);
        return "cannot create the file the symbolic link points to";
    }
    if (exists) {
        char* real = ::realpath(path, nullptr);
        if (!real) return write_failed(errno, reason);
        target = real;
        std::free(real);
        // The file is replaced only where it could be written in place: a
        // read-only file, or one of another user, stays as it is.
        int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (probe < 0) return write_failed(errno, reason);
        ::close(probe);
    }
    std::string dir, base;
    split_path(target, dir, base);
    const std::string prefix = temp_prefix(base);
    remove_stale_temps(dir, prefix);
    std::string temp = dir + "/" + prefix + std::to_string(::getpid()) + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    // Where the folder takes no new file, the existing file is the only copy:
    // writing it in place would leave neither version when the write stops
    // part way (a full disk, a kill), and a delta could then never be applied
    // again. It is left as it is.
    if (fd < 0 && exists) {
        write_failed(errno, reason);
        return kNoRoomBeside;
    }
    if (fd < 0) return write_failed(errno, reason);

    // Keep an existing file's owner and permissions, as rewriting it in place
    // would; a new file gets the usual 0666 less the umask. The first
    // failure's error number is the reason given.
    int error = 0;
    const char* text = kWriteFailed;
    if (exists) {
        // Only root may give a file away; a member of the file's group may
        // still keep the group, and with it the access of the group's users.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            if (errno != EPERM) error = errno;
            else if (::fchown(fd, uid_t(-1), st.st_gid) != 0 && errno != EPERM) error = errno;
        }
        // A file its group shares must not pass silently to this user's
        // group, locking the group's other users out.
        struct stat made;
        if (!error && ::fstat(fd, &made) != 0) error = errno;
        if (!error && made.st_gid != st.st_gid && (st.st_mode & 070)) {
            error = EPERM;
            text = kGroupLost;
        }
        if (!error && ::fchmod(fd, st.st_mode & 0777) != 0) error = errno;
    } else if (::fchmod(fd, new_file_mode()) != 0) {
        error = errno;
    }
    if (!error && !write_all(fd, data, n)) error = errno;
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temp.c_str());
        write_failed(error, reason);
        return text;
    }
    // Make the rename itself durable; the new file is complete either way.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return nullptr;
}

int run(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <record> <old_file|-> <new_file>\n",
                     argc > 0 && argv[0] ? argv[0] : "zelupdate_patch");
        return 2;
    }
    auto fail = [](const std::string& text) {
        std::fprintf(stderr, "zelupdate_patch: %s\n", text.c_str());
        return 1;
    };
    // Failures of a file name it and give the host's reason.
    auto file_failure = [](const char* text, const char* path, const std::string& reason) {
        return std::string(text) + ": " + path + ": " + reason;
    };
    std::string why;
    std::optional<Buffer> record = read_file(argv[1], &why);
    if (!record) return fail(file_failure("not a ZelUpdate record", argv[1], why));

    const char* old_path = argv[2];
    const bool no_old = std::strcmp(old_path, "-") == 0;
    std::string old_why;
    OldFileLoader load_old = [old_path, no_old, &old_why]() -> std::optional<Buffer> {
        if (no_old) return std::nullopt;
        return read_file(old_path, &old_why);
    };
    Buffer made;
    uint32_t n = 0;
    if (const char* err = apply_record(record->data(), record->size(), load_old, made, n)) {
        if (!no_old && !old_why.empty() && std::strcmp(err, "delta record needs the old file") == 0)
            return fail(file_failure(err, old_path, old_why));
        return fail(err);
    }
    record.reset();
    int reason = 0;
    if (const char* err = write_file(argv[3], made.data(), n, &reason))
        return fail(file_failure(err, argv[3], std::strerror(reason)));
    return 0;
}

}  // namespace zelupdate
