// zelupdate_patch: applies one ZelUpdate record (a whole file, or a
// run-length-packed BSDIFF40 delta against the old file) to make a new file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelupdate {

// Heap bytes from calloc: a large zero-filled buffer costs nothing until it
// is touched, which matters because record headers may ask for up to 4 GiB.
class Buffer {
public:
    Buffer() = default;
    // max(n, 1) zero bytes, or none when the allocation fails.
    static std::optional<Buffer> zeroed(size_t n);

    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> bytes_;
    size_t size_ = 0;
};

// The whole contents of a seekable file, or none when it cannot be opened,
// sized or read completely; why, when given, then says why (the host's
// reason where it has one).
std::optional<Buffer> read_file(const char* path, std::string* why = nullptr);

// Unpacks the run-length stream into out[0, out_len). A control byte c starts
// a run of (c & 0x7F) + 1 bytes: literals that follow when bit 7 is set,
// zeros otherwise. A stream that ends early leaves the rest zero; a run that
// needs more input than remains or more room than is left fails.
bool unrle(const uint8_t* packed, size_t packed_len, uint8_t* out, size_t out_len);

// Rebuilds the N-byte new file from an uncompressed BSDIFF40 payload of P
// bytes and the old file. Returns nullptr on success, else the error text.
// Never reads or writes outside payload[0, P), old[0, old_len), out[0, N).
const char* bsdiff40(const uint8_t* payload, uint32_t P, const uint8_t* old, size_t old_len,
                     uint8_t* out, uint32_t N);

// The same for a payload of which only the first `stored` bytes (at most P)
// are held: a patch that needs a byte past them fails as a truncated record,
// since zeros in their place would make a wrong file. It never reads outside
// payload[0, stored).
const char* bsdiff40_stored(const uint8_t* payload, uint32_t P, size_t stored, const uint8_t* old,
                            size_t old_len, uint8_t* out, uint32_t N);

// Yields the old file for a delta record, or none when there is none to have
// (no old file was named, or it is unreadable). Called only for delta records.
using OldFileLoader = std::function<std::optional<Buffer>()>;

// Applies a whole update record held in memory. On success returns nullptr
// and sets out to a buffer of which the first N bytes (N from the header) are
// the new file; on failure returns the error text.
const char* apply_record(const uint8_t* record, size_t record_len, const OldFileLoader& load_old,
                         Buffer& out, uint32_t& new_size);

// Puts n bytes at path so that an existing file there is replaced only by a
// completely written one: the bytes go to a fresh temporary file in the same
// folder, which is flushed and then renamed over the target. The temporary
// file's name holds the process number, so that one left by a killed run is
// known as such: the next run for the same target removes it. Where no file
// can be made beside it, an existing file is never written in place: it is
// the only copy. The replacement keeps the file's owner where the user may
// give it, else its group; a file its group may use is not replaced when
// its group cannot be kept. Returns nullptr on success, else the error text, with
// the host's error number in reason when given.
const char* write_file(const char* path, const uint8_t* data, size_t n, int* reason = nullptr);

// The command line: zelupdate_patch <record> <old_file|-> <new_file>.
int run(int argc, char** argv);

}  // namespace zelupdate
