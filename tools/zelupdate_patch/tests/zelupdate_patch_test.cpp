// Tests of the update record patch tool: the run-length unpacker, the
// BSDIFF40 applier and the record reader against hand-made inputs (every
// malformed shape that has overflowed bspatch implementations), and the
// program itself, run as a child, for its messages, exit codes and for never
// losing an existing output file. This binary is built with ASan and UBSan.
#include "tools/zelupdate_patch/zelupdate_patch.h"
#include "tests/file_permissions.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

Bytes bytes(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(uint8_t(x));
    return b;
}

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void put_le(Bytes& b, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes u32(uint32_t v) {
    Bytes b;
    put_le(b, v, 4);
    return b;
}

struct Triple {
    uint32_t add, extra, seek;
};

// An uncompressed BSDIFF40 payload; the block lengths and the size field can be
// overridden to describe something else than what follows.
struct Payload {
    Payload(std::vector<Triple> t, Bytes d, Bytes e, uint64_t new_size)
        : triples(std::move(t)), diff(std::move(d)), extra(std::move(e)), size(new_size) {}

    std::vector<Triple> triples;
    Bytes diff, extra;
    uint64_t size = 0;
    std::optional<uint64_t> ctrl_len, diff_len;
    std::string magic = "BSDIFF40";

    Bytes build() const {
        Bytes b = str(magic);
        put_le(b, ctrl_len.value_or(triples.size() * 12), 8);
        put_le(b, diff_len.value_or(diff.size()), 8);
        put_le(b, size, 8);
        for (const Triple& t : triples) {
            put_le(b, t.add, 4);
            put_le(b, t.extra, 4);
            put_le(b, t.seek, 4);
        }
        b.insert(b.end(), diff.begin(), diff.end());
        b.insert(b.end(), extra.begin(), extra.end());
        return b;
    }
};

Bytes header(uint8_t type, uint32_t n, uint16_t size_field = 24, uint8_t magic = 4) {
    Bytes b;
    put_le(b, size_field, 2);
    b.push_back(magic);
    b.push_back(type);
    Bytes filler = bytes({0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04});
    b.insert(b.end(), filler.begin(), filler.end());
    put_le(b, n, 4);
    b.insert(b.end(), filler.begin(), filler.end());
    return b;
}

// Packs as literal runs only; the record tests do not need zero runs.
Bytes literals(const Bytes& data) {
    Bytes out;
    for (size_t i = 0; i < data.size(); i += 128) {
        size_t n = std::min<size_t>(128, data.size() - i);
        out.push_back(uint8_t(0x80 | (n - 1)));
        out.insert(out.end(), data.begin() + long(i), data.begin() + long(i + n));
    }
    return out;
}

Bytes delta_record(const Payload& p, uint32_t n) {
    Bytes payload = p.build();
    return cat({header(4, n), u32(uint32_t(payload.size())), literals(payload)});
}

// An output buffer with guard bytes behind it, prefilled with junk so that
// bytes the code fails to write show up as well.
struct Guarded {
    static constexpr size_t kGuard = 64;
    Bytes storage;
    size_t n;
    explicit Guarded(size_t size) : storage(size + kGuard, 0xCC), n(size) {}
    uint8_t* data() { return storage.data(); }
    Bytes contents() const { return Bytes(storage.begin(), storage.begin() + long(n)); }
    bool guard_intact() const {
        for (size_t i = n; i < storage.size(); ++i)
            if (storage[i] != 0xCC) return false;
        return true;
    }
};

// ---------------------------------------------------------------------------
// Run-length unpacking

TEST(zelupdate_unrle, UnpacksAndRejectsTable) {
    Bytes full128(128, 0x5A);
    struct Case {
        const char* name;
        Bytes packed;
        size_t out_len;
        bool ok;
        Bytes expected;
    } cases[] = {
        {"literal then zeros", bytes({0x82, 'a', 'b', 'c', 0x01}), 5, true, bytes({'a', 'b', 'c', 0, 0})},
        {"stream ending early leaves zeros", bytes({0x80, 'x'}), 4, true, bytes({'x', 0, 0, 0})},
        {"empty stream gives zeros", {}, 3, true, bytes({0, 0, 0})},
        {"longest runs of both kinds", cat({bytes({0xFF}), full128, bytes({0x7F})}), 256, true,
         cat({full128, Bytes(128, 0)})},
        {"input after a full output is ignored", bytes({0x81, 'a', 'b', 0xFF}), 2, true, str("ab")},
        {"nothing is read into an empty output", bytes({0xFF}), 0, true, {}},
        {"literal needing more input than remains", bytes({0x83, 'a', 'b'}), 10, false, {}},
        {"literal control byte as the last byte", bytes({0x80, 'a', 0x80}), 10, false, {}},
        {"zero run longer than the room left", bytes({0x80, 'a', 0x03}), 4, false, {}},
        {"literal run longer than the room left", bytes({0x83, 'a', 'b', 'c', 'd'}), 3, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = c.packed;  // exact-size heap copy so ASan sees over-reads
        Guarded out(c.out_len);
        std::memset(out.data(), 0xEE, c.out_len);
        EXPECT_EQ(zelupdate::unrle(in.data(), in.size(), out.data(), c.out_len), c.ok);
        EXPECT_TRUE(out.guard_intact());
        if (c.ok) EXPECT_EQ(out.contents(), c.expected);
    }
}

// ---------------------------------------------------------------------------
// BSDIFF40

struct DeltaCase {
    const char* name;
    Payload payload;
    Bytes old;
    Bytes expected;  // for failures: the size N only matters
    const char* error;
};

void run_delta_case(const DeltaCase& c, uint32_t n) {
    SCOPED_TRACE(c.name);
    Bytes payload = c.payload.build();
    Bytes old = c.old;
    Guarded out(n);
    const char* err = zelupdate::bsdiff40(payload.data(), uint32_t(payload.size()), old.data(), old.size(),
                                          out.data(), n);
    EXPECT_TRUE(out.guard_intact());
    if (c.error == nullptr) {
        EXPECT_EQ(err, nullptr) << err;
        EXPECT_EQ(out.contents(), c.expected);
    } else {
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, c.error);
    }
}

TEST(zelupdate_bsdiff40, RebuildsHandMadeDeltas) {
    const uint32_t kBack5 = 0x80000005, kBack2 = 0x80000002;
    DeltaCase cases[] = {
        {"add then extra", {{{3, 2, 0}}, bytes({1, 1, 1}), str("xy"), 5}, str("ABCDEFGH"), str("BCDxy"), nullptr},
        {"sign bit seeks back by the low bits",
         {{{8, 0, kBack5}, {3, 0, 0}}, Bytes(11, 0), {}, 11},
         str("0123456789"),
         str("01234567345"),
         nullptr},
        {"0x80000000 is a seek of zero", {{{2, 0, 0x80000000}, {1, 0, 0}}, Bytes(3, 0), {}, 3}, str("abc"), str("abc"),
         nullptr},
        {"old bytes before the start count as zero",
         {{{0, 0, kBack2}, {5, 0, 0}}, bytes({1, 1, 1, 1, 1}), {}, 5},
         str("abc"),
         bytes({1, 1, 'b', 'c', 'd'}),
         nullptr},
        {"old bytes past the end count as zero",
         {{{0, 0, 2}, {4, 0, 0}}, bytes({0, 0, 0, 7}), {}, 4},
         str("abc"),
         bytes({'c', 0, 0, 7}),
         nullptr},
        // 2^32 + 1 and -2^32 + 6: a 32-bit position would land on 'b' and 'g'.
        {"old position beyond 32 bits at both ends",
         {{{0, 0, 0x7FFFFFFF}, {0, 0, 0x7FFFFFFF}, {0, 0, 3}, {1, 0, 0xFFFFFFFF}, {0, 0, 0xFFFFFFFF},
           {0, 0, 0xFFFFFFFF}, {0, 0, 0xFFFFFFFF}, {1, 0, 0}},
          bytes({9, 8}),
          {},
          2},
         str("abcdefgh"),
         bytes({9, 8}),
         nullptr},
        {"an add run straddling both ends of the old file",
         {{{0, 0, kBack2}, {7, 0, 0}}, bytes({1, 2, 3, 4, 5, 6, 7}), {}, 7},
         bytes({10, 20, 30}),
         bytes({1, 2, 13, 24, 35, 6, 7}),
         nullptr},
        {"sums wrap modulo 256", {{{1, 0, 0}}, bytes({0x20}), {}, 1}, bytes({0xF0}), bytes({0x10}), nullptr},
        {"surplus triples are ignored, even absurd ones",
         {{{2, 0, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}}, Bytes(2, 0), {}, 2},
         str("ok"),
         str("ok"),
         nullptr},
        {"empty new file needs no triple", {{}, {}, {}, 0}, str("old"), {}, nullptr},
        {"extra bytes alone, no old file", {{{0, 3, 0}}, {}, str("xyz"), 3}, {}, str("xyz"), nullptr},
        {"empty triples are skipped", {{{0, 0, 0}, {0, 0, 0}, {1, 1, 0}}, bytes({1}), str("!"), 2}, str("a"),
         str("b!"), nullptr},
    };
    for (const DeltaCase& c : cases) run_delta_case(c, uint32_t(c.expected.size()));
}

TEST(zelupdate_bsdiff40, RejectsMalformedPayloadsWithinBounds) {
    const char* kNotBsdiff = "payload is not BSDIFF40";
    const char* kSize = "BSDIFF40 size differs from the record header";
    const char* kBlocks = "BSDIFF40 blocks overrun the payload";
    const char* kCtrlEnds = "control block ends before the new file";
    const char* kAdd = "add run overruns";
    const char* kExtra = "extra run overruns";
    auto with = [](Payload p, auto&& edit) {
        edit(p);
        return p;
    };
    const Payload base{{{1, 1, 0}}, bytes({0}), str("e"), 2};
    struct Case {
        DeltaCase c;
        uint32_t n;
    } cases[] = {
        {{"wrong magic", with(base, [](Payload& p) { p.magic = "BSDIFF41"; }), {}, {}, kNotBsdiff}, 2},
        {{"size field differs", with(base, [](Payload& p) { p.size = 3; }), {}, {}, kSize}, 2},
        {{"size field differs above 32 bits", with(base, [](Payload& p) { p.size = 2 + (uint64_t(1) << 32); }), {}, {},
          kSize},
         2},
        {{"control length not a multiple of 12", with(base, [](Payload& p) { p.ctrl_len = 13; }), {}, {}, kBlocks}, 2},
        {{"control block past the payload", with(base, [](Payload& p) { p.ctrl_len = 24; }), {}, {}, kBlocks}, 2},
        {{"control length wrapping 32 + C", with(base, [](Payload& p) { p.ctrl_len = 0xFFFFFFFFFFFFFFFCull; }), {}, {},
          kBlocks},
         2},
        {{"diff block past the payload", with(base, [](Payload& p) { p.diff_len = 3; }), {}, {}, kBlocks}, 2},
        {{"diff length wrapping C + D", with(base, [](Payload& p) { p.diff_len = ~uint64_t(0); }), {}, {}, kBlocks}, 2},
        {{"no triples at all", {{}, {}, {}, 1}, {}, {}, kCtrlEnds}, 1},
        {{"triples end early", {{{1, 0, 0}}, bytes({5}), {}, 2}, {}, {}, kCtrlEnds}, 2},
        {{"add beyond the diff block", {{{3, 0, 0}}, bytes({1, 2}), {}, 3}, {}, {}, kAdd}, 3},
        {{"add beyond the new file", {{{3, 0, 0}}, bytes({1, 2, 3}), {}, 2}, {}, {}, kAdd}, 2},
        {{"add of 0xFFFFFFFF", {{{0xFFFFFFFF, 0, 0}}, bytes({1}), {}, 1}, {}, {}, kAdd}, 1},
        {{"second add beyond what the first left", {{{2, 0, 0}, {2, 0, 0}}, bytes({1, 2, 3}), {}, 4}, {}, {}, kAdd},
         4},
        {{"extra beyond the new file", {{{1, 3, 0}}, bytes({1}), str("abc"), 3}, {}, {}, kExtra}, 3},
        {{"extra beyond the extra block", {{{1, 3, 0}}, bytes({1}), str("ab"), 4}, {}, {}, kExtra}, 4},
        {{"extra of 0xFFFFFFFF", {{{0, 0xFFFFFFFF, 0}}, {}, str("a"), 1}, {}, {}, kExtra}, 1},
        {{"second extra beyond what the first left", {{{0, 2, 0}, {0, 2, 0}}, {}, str("abc"), 4}, {}, {}, kExtra}, 4},
    };
    for (const Case& c : cases) run_delta_case(c.c, c.n);

    // Payloads too short to hold the 32-byte head are read no further.
    for (size_t len : {0, 8, 31}) {
        SCOPED_TRACE(len);
        Bytes p = base.build();
        p.resize(len);
        Guarded out(2);
        const char* err = zelupdate::bsdiff40(p.data(), uint32_t(len), nullptr, 0, out.data(), 2);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, kNotBsdiff);
    }
}

// ---------------------------------------------------------------------------
// Whole records in memory

struct RecordResult {
    std::string error;  // empty on success
    Bytes made;
    int old_loads = 0;
};

RecordResult apply_in_memory(const Bytes& record, std::optional<Bytes> old) {
    RecordResult r;
    Bytes rec = record;  // exact size, so ASan sees reads past the record
    zelupdate::OldFileLoader loader = [&]() -> std::optional<zelupdate::Buffer> {
        ++r.old_loads;
        if (!old) return std::nullopt;
        auto b = zelupdate::Buffer::zeroed(old->size());
        if (!old->empty()) std::memcpy(b->data(), old->data(), old->size());
        return b;
    };
    zelupdate::Buffer out;
    uint32_t n = 0;
    if (const char* err = zelupdate::apply_record(rec.data(), rec.size(), loader, out, n))
        r.error = err;
    else
        r.made.assign(out.data(), out.data() + n);
    return r;
}

TEST(zelupdate_record, AppliesWholeFileAndDeltaRecords) {
    // Whole file, including the empty one; no old file is looked for.
    RecordResult r = apply_in_memory(cat({header(1, 5), str("hello")}), std::nullopt);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.made, str("hello"));
    EXPECT_EQ(r.old_loads, 0);
    r = apply_in_memory(header(1, 0), std::nullopt);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.made.empty());

    // A delta record.
    Payload p{{{5, 1, 0}}, bytes({0, 0, 0, 0, 1}), str("!"), 6};
    r = apply_in_memory(delta_record(p, 6), str("helln"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.made, str("hello!"));
    EXPECT_EQ(r.old_loads, 1);

    // A packed stream may leave out payload bytes the patch never reads (here
    // the extra block's unused tail).
    Bytes unread_tail = p.build();
    r = apply_in_memory(cat({header(4, 6), u32(uint32_t(unread_tail.size() + 1000)), literals(unread_tail)}),
                        str("helln"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.made, str("hello!"));

    // Zero runs in the packed stream stand for zero bytes of the payload.
    Bytes packed = cat({literals(str("BSDIFF40")), bytes({0x80, 12, 0x06, 0x80, 1, 0x06, 0x80, 1, 0x06,
                                                           0x80, 1, 0x0A, 0x80, 7})});
    r = apply_in_memory(cat({header(4, 1), u32(45), packed}), str("A"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.made, str("H"));
}

TEST(zelupdate_record, RejectsMalformedRecordsTable) {
    const char* const kCut = "truncated delta record: its payload ends before the bytes its patch reads";
    const Payload good{{{1, 0, 0}}, bytes({1}), {}, 1};
    Bytes good_delta = delta_record(good, 1);
    // A record of one add byte and one extra byte whose packed stream holds
    // only the first `held` payload bytes.
    const Bytes two = Payload{{{1, 1, 0}}, bytes({1}), str("!"), 2}.build();
    auto cut_payload = [&](size_t held) {
        return cat({header(4, 2), u32(uint32_t(two.size())), literals(Bytes(two.begin(), two.begin() + long(held)))});
    };
    auto truncated = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    Payload bad_magic = good;
    bad_magic.magic = "BSDIFF39";
    Bytes bad_magic_payload = bad_magic.build();
    struct Case {
        const char* name;
        Bytes record;
        std::optional<Bytes> old;
        const char* error;
    } cases[] = {
        {"empty file", {}, str("a"), "not a ZelUpdate record"},
        {"23-byte header", truncated(header(1, 0), 23), str("a"), "not a ZelUpdate record"},
        {"header size 25", header(1, 0, 25), str("a"), "not a ZelUpdate record"},
        {"byte 2 is not 4", header(1, 0, 24, 3), str("a"), "not a ZelUpdate record"},
        {"type 0", header(0, 0), str("a"), "unknown record type"},
        {"type 2", header(2, 0), str("a"), "unknown record type"},
        {"type 0x84", header(0x84, 0), str("a"), "unknown record type"},
        {"whole file one byte short", cat({header(1, 4), str("abc")}), std::nullopt,
         "whole-file record has the wrong size"},
        {"whole file one byte long", cat({header(1, 2), str("abc")}), std::nullopt,
         "whole-file record has the wrong size"},
        {"whole file of 0xFFFFFFFF bytes in a bare header", header(1, 0xFFFFFFFF), std::nullopt,
         "whole-file record has the wrong size"},
        {"delta without an old file", good_delta, std::nullopt, "delta record needs the old file"},
        {"truncated delta without an old file", truncated(good_delta, 25), std::nullopt,
         "delta record needs the old file"},
        {"delta cut inside its size field", truncated(good_delta, 27), str("a"), "truncated delta record"},
        {"literal run past the record's end", truncated(good_delta, good_delta.size() - 1), str("a"),
         "RLE stream overruns"},
        {"run longer than the stated payload", cat({header(4, 1), u32(4), bytes({0x84, 1, 2, 3, 4, 5})}), str("a"),
         "RLE stream overruns"},
        {"zero run longer than the stated payload", cat({header(4, 1), u32(4), bytes({0x05})}), str("a"),
         "RLE stream overruns"},
        {"zero payload size", cat({header(4, 1), u32(0)}), str("a"), "payload is not BSDIFF40"},
        // A packed stream that ends before bytes the patch reads is a cut
        // record: zeros in their place would make a wrong file.
        {"stream too short for the payload head", cat({header(4, 1), u32(40), literals(str("BSDIFF40"))}), str("a"),
         kCut},
        {"stream that stops after the magic", cat({header(4, 0), u32(32), literals(str("BSDIFF40"))}), str("a"),
         kCut},
        {"stream that stops inside the triples", cut_payload(32 + 6), str("a"), kCut},
        {"stream that stops before the diff bytes", cut_payload(44), str("a"), kCut},
        {"stream that stops before the extra bytes", cut_payload(45), str("a"), kCut},
        {"payload magic", cat({header(4, 1), u32(uint32_t(bad_magic_payload.size())), literals(bad_magic_payload)}),
         str("a"), "payload is not BSDIFF40"},
        {"payload size differs from the header", delta_record(good, 2), str("a"),
         "BSDIFF40 size differs from the record header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordResult r = apply_in_memory(c.record, c.old);
        EXPECT_EQ(r.error, c.error);
    }
}

// ---------------------------------------------------------------------------
// The program

class zelupdate_tool : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "zelpatch.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void write(const std::string& name, const Bytes& data) const {
        std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data.data()), long(data.size()));
    }

    Bytes read(const std::string& name) const {
        std::ifstream f(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }

    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    struct Run {
        int status = -1;
        std::string out, err;
        long peak_kib = 0;  // the child's peak resident size
    };

    // Runs the tool in the scratch folder with argv[0] = name; file_limit caps the size of any file
    // it writes (the kernel then fails the write), as a full disk would, or with fatal_limit kills
    // the tool there, as an interruption would. With unprivileged, a tool started by root runs
    // without the capabilities that override file permissions.
    Run tool(std::vector<std::string> args, const std::string& name = "zelupdate_patch",
             rlim_t file_limit = RLIM_INFINITY, bool fatal_limit = false, bool unprivileged = false) const {
        std::string out_path = path(".stdout"), err_path = path(".stderr");
        pid_t pid = ::fork();
        if (pid == 0) {
            int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            ::umask(022);
            ::signal(SIGXFSZ, fatal_limit ? SIG_DFL : SIG_IGN);
            struct rlimit lim = {file_limit, file_limit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            if (unprivileged && !talvo::test::HonourFilePermissions()) ::_exit(125);
            // Opened before any change of user, who might not reach the build folder.
            const int exe = ::open(ZELUPDATE_PATCH_EXE, O_RDONLY | O_CLOEXEC);
            if (as_ && (::setgroups(as_->groups.size(), as_->groups.data()) != 0 ||
                        ::setresgid(as_->gid, as_->gid, as_->gid) != 0 || ::setresuid(as_->uid, as_->uid, as_->uid) != 0))
                ::_exit(124);
            ::alarm(120);  // a run that hangs fails (status 1014) instead of stalling the suite
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(name.c_str()));
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::fexecve(exe, argv.data(), environ);
            ::_exit(127);
        }
        Run r;
        int status = 0;
        struct rusage usage = {};
        ::wait4(pid, &status, 0, &usage);
        r.peak_kib = usage.ru_maxrss;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        Bytes o = read(".stdout"), e = read(".stderr");
        r.out.assign(o.begin(), o.end());
        r.err.assign(e.begin(), e.end());
        fs::remove(out_path);
        fs::remove(err_path);
        return r;
    }

    std::string dir_;
    // The user the tool runs as, when not this process's (needs root).
    struct Identity {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
    };
    std::optional<Identity> as_;
};

TEST_F(zelupdate_tool, WrongUsageExits2WithItsOwnName) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"a"}, {"a", "b"}, {"a", "b", "c", "d"}}) {
        SCOPED_TRACE(args.size());
        Run r = tool(args, "/opt/x/zelpatch");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "usage: /opt/x/zelpatch <record> <old_file|-> <new_file>\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(zelupdate_tool, WritesNewFilesSilently) {
    write("rec1", cat({header(1, 3), str("new")}));
    Run r = tool({path("rec1"), "-", path("made")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read("made"), str("new"));
    struct stat st;
    ASSERT_EQ(::stat(path("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 less the umask, as a plain create gives

    // An empty whole-file record makes an empty file, replacing a longer one.
    write("rec0", header(1, 0));
    write("made", str("something long"));
    r = tool({path("rec0"), "-", path("made")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read("made").empty());
    EXPECT_EQ(listing(), (std::vector<std::string>{"made", "rec0", "rec1"}));
}

TEST_F(zelupdate_tool, PatchesInPlaceWhenOldIsNew) {
    // Every output byte depends on the old file, so reading it after the
    // output was started would show.
    Bytes old = str("The old contents of the file.");
    Bytes diff(old.size(), 1);
    Payload p{{{uint32_t(old.size()), 4, 0}}, diff, str("(v2)"), old.size() + 4};
    write("data.bin", old);
    write("rec", delta_record(p, uint32_t(old.size() + 4)));
    Run r = tool({path("rec"), path("data.bin"), path("data.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes expected;
    for (uint8_t b : old) expected.push_back(uint8_t(b + 1));
    Bytes tail = str("(v2)");
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(read("data.bin"), expected);
    EXPECT_EQ(listing(), (std::vector<std::string>{"data.bin", "rec"}));
}

TEST_F(zelupdate_tool, FailuresExit1AndLeaveTheTargetAlone) {
    Payload good{{{1, 0, 0}}, bytes({1}), {}, 1};
    write("delta", delta_record(good, 1));
    write("whole", cat({header(1, 1), str("W")}));
    write("bad", header(7, 0));
    write("old", str("a"));
    write("-", str("a"));
    fs::create_directory(path("folder"));
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);  // nobody ever writes to it
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // A file that cannot be used is named, with the host's reason.
        {"missing record", {path("nothing"), path("old"), path("target")},
         "not a ZelUpdate record: " + path("nothing") + ": No such file or directory"},
        {"record is a folder", {path("folder"), path("old"), path("target")},
         "not a ZelUpdate record: " + path("folder") + ": Is a directory"},
        {"record is a pipe", {path("pipe"), path("old"), path("target")},
         "not a ZelUpdate record: " + path("pipe") + ": not a regular file"},
        {"unknown type", {path("bad"), path("old"), path("target")}, "unknown record type"},
        // "-" names no old file, even beside a file of that name.
        {"delta given -", {path("delta"), "-", path("target")}, "delta record needs the old file"},
        {"delta with a missing old file", {path("delta"), path("nothing"), path("target")},
         "delta record needs the old file: " + path("nothing") + ": No such file or directory"},
        {"delta with a folder as old file", {path("delta"), path("folder"), path("target")},
         "delta record needs the old file: " + path("folder") + ": Is a directory"},
        {"delta with a pipe as old file", {path("delta"), path("pipe"), path("target")},
         "delta record needs the old file: " + path("pipe") + ": not a regular file"},
        {"target is a folder", {path("whole"), "-", path("folder")},
         "cannot write the new file: " + path("folder") + ": Is a directory"},
        {"target in a missing folder", {path("whole"), "-", path("nowhere/target")},
         "cannot write the new file: " + path("nowhere/target") + ": No such file or directory"},
        {"target under a file", {path("whole"), "-", path("old/target")},
         "cannot write the new file: " + path("old/target") + ": Not a directory"},
    };
    write("target", str("precious"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Run r = tool(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("zelupdate_patch: ") + c.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read("target"), str("precious"));
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"-", "bad", "delta", "folder", "old", "pipe", "target", "whole"}));
}

TEST_F(zelupdate_tool, FailedWriteKeepsTheExistingFileWhole) {
    // The new file is larger than the file size limit, so its write fails
    // part way; the file it was to replace must survive untouched, also when
    // it is the old file being patched in place.
    Bytes existing(6000, 'o');
    Bytes big(20000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    write("rec", cat({header(1, uint32_t(big.size())), big}));
    write("target", existing);
    Run r = tool({path("rec"), "-", path("target")}, "zelupdate_patch", 8192);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelupdate_patch: cannot write the new file: " + path("target") + ": File too large\n");
    EXPECT_EQ(read("target"), existing);

    Payload p{{{0, uint32_t(big.size()), 0}}, {}, big, big.size()};
    write("delta", delta_record(p, uint32_t(big.size())));
    r = tool({path("delta"), path("target"), path("target")}, "zelupdate_patch", 8192);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read("target"), existing);
    // The record itself exceeds the limit only for reading, which it may.
    EXPECT_EQ(listing(), (std::vector<std::string>{"delta", "rec", "target"}));

    // Without the limit the same records succeed.
    r = tool({path("rec"), "-", path("target")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("target"), big);
}

TEST_F(zelupdate_tool, MemoryFollowsWhatTheRecordHoldsNotWhatItClaims) {
    // A payload claimed far larger than its packed stream: the zeros the
    // stream leaves are read, never held.
    Bytes head = str("BSDIFF40");
    put_le(head, 12, 8);
    put_le(head, 5, 8);
    put_le(head, 5, 8);
    Bytes copy_old = head;  // one triple: five diff bytes, then the extra block claimed
    put_le(copy_old, 5, 4);
    put_le(copy_old, 0, 4);
    put_le(copy_old, 0, 4);
    Bytes diff_zeros = literals(copy_old);
    diff_zeros.push_back(0x04);  // the five diff bytes as a zero run
    const char* const kCut = "truncated delta record: its payload ends before the bytes its patch reads";
    write("old", str("hello"));
    write("small", delta_record({{{5, 0, 0}}, Bytes(5, 0), {}, 5}, 5));
    const Run baseline = tool({path("small"), path("old"), path("made")});
    ASSERT_EQ(baseline.status, 0) << baseline.err;
    struct Case {
        const char* name;
        Bytes record;
        const char* error;  // null: makes "hello"
    } cases[] = {
        {"1 GiB in one zero run", cat({header(4, 5), u32(1u << 30), bytes({0x00})}), "payload is not BSDIFF40"},
        {"4 GiB in one zero run", cat({header(4, 5), u32(0xFFFFFFFF), bytes({0x00})}), "payload is not BSDIFF40"},
        {"4 GiB with its triples left out", cat({header(4, 5), u32(0xFFFFFFFF), literals(head)}), kCut},
        {"1 GiB with its diff block left out", cat({header(4, 5), u32(1u << 30), literals(copy_old)}), kCut},
        {"1 GiB whose extra block is left out", cat({header(4, 5), u32(1u << 30), diff_zeros}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("rec", c.record);
        fs::remove(path("made"));
        Run r = tool({path("rec"), path("old"), path("made")});
        EXPECT_EQ(r.status, c.error ? 1 : 0);
        EXPECT_EQ(r.err, c.error ? std::string("zelupdate_patch: ") + c.error + "\n" : "");
        if (!c.error) EXPECT_EQ(read("made"), str("hello"));
        // Measured against a run on a small record, which holds the same
        // program and the same inherited pages.
        EXPECT_LT(r.peak_kib - baseline.peak_kib, 64 * 1024) << r.peak_kib << " KiB at peak";
    }
}

TEST_F(zelupdate_tool, TemporaryFilesOfKilledRunsGoAtTheNextRun) {
    Bytes big(20000, 'n');
    write("rec", cat({header(1, uint32_t(big.size())), big}));
    write("target", str("old"));
    // Killed while writing, the tool leaves its temporary file.
    Run r = tool({path("rec"), "-", path("target")}, "zelupdate_patch", 8192, true);
    EXPECT_EQ(r.status, 1000 + SIGXFSZ);
    EXPECT_EQ(read("target"), str("old"));
    std::vector<std::string> left = listing();
    left.erase(std::remove_if(left.begin(), left.end(),
                              [](const std::string& n) { return n.rfind(".target.zelupdate-", 0) != 0; }),
               left.end());
    ASSERT_EQ(left.size(), 1u);
    // Files of a process that runs, of another target, or not of the
    // tool's form stay.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string gone = ".target.zelupdate-" + std::to_string(dead) + ".abc123";
    const std::vector<std::string> kept = {".other.zelupdate-" + std::to_string(dead) + ".abc123",
                                           ".target.zelupdate-1.abc123",
                                           ".target.zelupdate-0" + std::to_string(dead) + ".abc123",
                                           ".target.zelupdate-" + std::to_string(dead) + ".abc1234", ".target.Xy12ab"};
    write(gone, str("half"));
    for (const std::string& name : kept) write(name, str("other"));
    r = tool({path("rec"), "-", path("target")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("target"), big);
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {"rec", "target"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(), expected);
}

TEST_F(zelupdate_tool, ReplacingKeepsModeSymlinksAndDevices) {
    write("rec", cat({header(1, 3), str("new")}));

    // An existing file keeps its permissions.
    write("kept", str("old"));
    ASSERT_EQ(::chmod(path("kept").c_str(), 0640), 0);
    EXPECT_EQ(tool({path("rec"), "-", path("kept")}).status, 0);
    struct stat st;
    ASSERT_EQ(::stat(path("kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read("kept"), str("new"));

    // A symbolic link is written through, not replaced.
    fs::create_directory(path("real"));
    write("real/file", str("old"));
    fs::create_symlink("real/file", path("link"));
    EXPECT_EQ(tool({path("rec"), "-", path("link")}).status, 0);
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_EQ(read("real/file"), str("new"));
    EXPECT_EQ(fs::directory_iterator(path("real"))->path().filename(), "file");

    // A dangling link, directly or through a second link, creates the file
    // it names and stays a link.
    fs::create_symlink("real/made", path("dangling"));
    fs::create_symlink("dangling", path("chain"));
    for (const char* name : {"dangling", "chain"}) {
        fs::remove(path("real/made"));
        Run r = tool({path("rec"), "-", path(name)});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_TRUE(fs::is_symlink(path(name))) << name;
        EXPECT_EQ(read("real/made"), str("new")) << name;
    }
    // One whose target cannot be created (its folder is missing, or the
    // links form a loop) is refused and left as it was.
    fs::create_symlink("missing/file", path("nowhere"));
    fs::create_symlink("loop", path("loop"));
    for (const auto& [name, reason] : {std::pair<const char*, const char*>{"nowhere", "No such file or directory"},
                                       {"loop", "Too many levels of symbolic links"}}) {
        Run r = tool({path("rec"), "-", path(name)});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, std::string("zelupdate_patch: cannot create the file the symbolic link points to: ") +
                             path(name) + ": " + reason + "\n")
            << name;
        EXPECT_TRUE(fs::is_symlink(path(name))) << name;
    }
    EXPECT_FALSE(fs::exists(path("missing")));

    // A pipe (like a device) is written to, never renamed over.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    int reader = ::open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Run r = tool({path("rec"), "-", path("pipe")});
    EXPECT_EQ(r.status, 0) << r.err;
    char got[8] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 3);
    EXPECT_STREQ(got, "new");
    ::close(reader);
    ASSERT_EQ(::lstat(path("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A file the user may not write is refused as opening it for writing would
// refuse it, even where the folder would let a new file be renamed over it.
TEST_F(zelupdate_tool, AFileTheUserMayNotWriteIsNotReplaced) {
    write("rec", cat({header(1, 3), str("new")}));
    write("locked", str("old"));
    ASSERT_EQ(::chmod(path("locked").c_str(), 0444), 0);
    fs::create_symlink("locked", path("link"));
    for (const char* name : {"locked", "link"}) {
        SCOPED_TRACE(name);
        Run r = tool({path("rec"), "-", path(name)}, "zelupdate_patch", RLIM_INFINITY, false, true);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "zelupdate_patch: cannot write the new file: " + path(name) + ": Permission denied\n");
        EXPECT_EQ(read("locked"), str("old"));
        struct stat st;
        ASSERT_EQ(::stat(path("locked").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"link", "locked", "rec"}));
}

// Lets this process mount file systems of its own: root may already; an
// ordinary user does it in a user and mount namespace of their own where
// the host allows, mapped to the same user and group, so the programs it
// runs keep no privilege. Empty when it can; else why not.
std::string MayMount() {
    if (::geteuid() == 0) return {};
    const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return std::string("a user namespace for a mount of the test's own: ") + std::strerror(errno);
    auto put = [](const char* file, const std::string& text) {
        std::ofstream f(file);
        return bool(f << text << std::flush);
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid + " " + uid + " 1\n") ||
        !put("/proc/self/gid_map", gid + " " + gid + " 1\n"))
        return "cannot map the user into the namespace of the test's own";
    return {};
}

// A file the user may write, in a folder where no new file can be made, is
// the only copy there is: writing it in place would leave a file of neither
// version when the write stops (a full disk, a kill), and a delta record
// could never be applied to it again. It is refused and left as it was.
TEST_F(zelupdate_tool, AFileInASealedFolderIsNeverWrittenInPlace) {
    // A full disk is a small tmpfs.
    if (const std::string why = MayMount(); !why.empty()) GTEST_SKIP() << why;
    Bytes big(100000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
    write("rec", cat({header(1, uint32_t(big.size())), big}));
    const Bytes older(40000, 'o');
    // A 64 KiB file system holds the old file but not the new one.
    fs::create_directory(path("disk"));
    ASSERT_EQ(::mount("tmpfs", path("disk").c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{path("disk")};
    struct Case {
        const char* name;
        const char* folder;
        rlim_t file_limit;
        bool killed;
    } cases[] = {
        {"enough room", "sealed", RLIM_INFINITY, false},
        {"file size limit", "sealed", 8192, false},
        {"killed while writing", "sealed", 8192, true},
        {"full disk", "disk/sealed", RLIM_INFINITY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = c.folder, file = folder + "/file";
        fs::create_directory(path(folder));
        write(file, older);
        ASSERT_EQ(::chmod(path(file).c_str(), 0666), 0);
        ASSERT_EQ(::chmod(path(folder).c_str(), 0555), 0);
        Run r = tool({path("rec"), "-", path(file)}, "zelupdate_patch", c.file_limit, c.killed, true);
        ASSERT_EQ(::chmod(path(folder).c_str(), 0755), 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "zelupdate_patch: cannot make the new file beside the old one to rename it over (the old file "
                         "is left as it was): " + path(file) + ": Permission denied\n");
        EXPECT_EQ(read(file), older);
        EXPECT_EQ(std::distance(fs::directory_iterator(path(folder)), fs::directory_iterator()), 1);
        fs::remove_all(path(folder));
    }
    // Where the folder takes the new file, a disk too full for it fails the
    // write of the temporary file, never the old file.
    write("disk/file", older);
    Run r = tool({path("rec"), "-", path("disk/file")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelupdate_patch: cannot write the new file: " + path("disk/file") + ": No space left on device\n");
    EXPECT_EQ(read("disk/file"), older);
    EXPECT_EQ(std::distance(fs::directory_iterator(path("disk")), fs::directory_iterator()), 1);
}

// A file shared through its group, patched by another member of the group,
// stays the group's: the group keeps its access. Where the group cannot be
// kept, a file the group may use is refused, not handed to another group.
TEST_F(zelupdate_tool, ReplacingKeepsTheGroupThatSharesTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as other users and groups needs root";
    // Numbers no account here has: the kernel needs no names for them.
    const uid_t owner = 4242, patcher = 4244;
    const gid_t shared = 4343, own = 4245;
    // The other users cannot be expected to reach the build folder (a
    // checkout in a home only its owner may enter): the files are in a
    // folder of their own under /tmp.
    fs::remove_all(dir_);
    std::string tmpl = "/tmp/zelpatch-group.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    fs::create_directory(path("games"));
    ASSERT_EQ(::chmod(path("games").c_str(), 0777), 0);
    write("rec", cat({header(1, 3), str("new")}));
    const std::string lost = "zelupdate_patch: cannot keep the group that shares the file (the old file is left as "
                             "it was): " + path("games/file") + ": Operation not permitted\n";
    struct Case {
        const char* name;
        mode_t mode;
        std::vector<gid_t> groups;  // the patcher's
        int status;
        std::string err;
        uid_t uid;  // the file's afterwards
        uid_t before = owner;
        gid_t gid = shared;  // the file's afterwards
    } cases[] = {
        {"a member of the group", 0664, {own, shared}, 0, "", patcher},
        {"not a member, the file writable by all", 0666, {own}, 1, lost, owner},
        // The owner alone may write it, but the group may read it: the group
        // is what others than the owner are told apart by.
        {"the owner, not a member, the group may read and write", 0660, {own}, 1, lost, patcher, patcher},
        {"the owner, not a member, the group may only read", 0640, {own}, 1, lost, patcher, patcher},
        {"the owner, not a member, the group has no access", 0600, {own}, 0, "", patcher, patcher, own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("games/file", str("old"));
        ASSERT_EQ(::chown(path("games/file").c_str(), c.before, shared), 0);
        ASSERT_EQ(::chmod(path("games/file").c_str(), c.mode), 0);
        as_ = Identity{patcher, own, c.groups};
        Run r = tool({path("rec"), "-", path("games/file")});
        as_.reset();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read("games/file"), str(c.status == 0 ? "new" : "old"));
        struct stat st;
        ASSERT_EQ(::stat(path("games/file").c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(std::distance(fs::directory_iterator(path("games")), fs::directory_iterator()), 1);
    }
}

}  // namespace
