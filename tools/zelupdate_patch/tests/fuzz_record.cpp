// libFuzzer target over the update record reader. The input is an old file
// and a record: two little-endian bytes give the old file's length in their
// low 15 bits (bit 15 set: there is no old file), that many bytes follow, and
// the rest is the record.
#include "tools/zelupdate_patch/zelupdate_patch.h"

#include <cstring>

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool has_old = (data[1] & 0x80) == 0;
    size_t old_len = size_t(data[0] | (data[1] & 0x7F) << 8);
    if (old_len > size - 2) old_len = size - 2;
    const uint8_t* old = data + 2;
    const uint8_t* record = old + old_len;
    const size_t record_len = size - 2 - old_len;

    // Headers may ask for 4 GiB buffers, which the reader allocates as asked;
    // keep the fuzzer's inputs to sizes it can afford.
    constexpr uint32_t kMax = 1u << 20;
    if (record_len >= 16 && le32(record + 12) > kMax) return 0;
    if (record_len >= 28 && le32(record + 24) > kMax) return 0;

    // Exact-size copies, so that any read past either is caught.
    uint8_t* rec = new uint8_t[record_len ? record_len : 1];
    if (record_len) std::memcpy(rec, record, record_len);
    zelupdate::OldFileLoader loader = [&]() -> std::optional<zelupdate::Buffer> {
        if (!has_old) return std::nullopt;
        auto b = zelupdate::Buffer::zeroed(old_len);
        if (b && old_len) std::memcpy(b->data(), old, old_len);
        return b;
    };
    zelupdate::Buffer out;
    uint32_t n = 0;
    if (zelupdate::apply_record(rec, record_len, loader, out, n) == nullptr) {
        // A success always yields the header's size, fully inside the buffer.
        if (n != le32(rec + 12) || out.size() != n) __builtin_trap();
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < n; ++i) sink = sink ^ out.data()[i];
        (void)sink;
    }
    delete[] rec;
    return 0;
}
