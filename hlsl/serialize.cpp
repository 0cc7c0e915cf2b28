// The byte record of a compiled program: "ZHLS", version 1, little-endian,
// no padding.
#include <cstring>

#include "hlsl/program.h"

namespace talvo::hlsl {
namespace {

// Written low byte first, this gives the bytes 5A 48 4C 53.
constexpr uint32_t kMagic = 0x534C485A;  // "ZHLS" read as a little-endian word
constexpr uint32_t kVersion = 1;

struct Writer {
  std::vector<uint8_t> bytes;
  void U32(uint32_t v) {
    // Shifting instead of copying memory keeps the byte order the same on any host.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Str(const std::string& s) {
    // The length prefix replaces a terminator, so the text may contain zero bytes.
    U32(static_cast<uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
};

// Never reads outside [data, data + size); a failed read clears ok and
// every later read fails too.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool ok = true;

  uint32_t U32() {
    // pos never exceeds size, so this subtraction cannot wrap.
    if (size - pos < 4) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(data[pos + i]) << (8 * i);
    pos += 4;
    return v;
  }
  std::string Str() {
    uint32_t n = U32();
    // pos already stands behind the length word here, so n is compared with the bytes that remain:
    // a length of 10 with 6 bytes left fails.
    if (!ok || size - pos < n) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    return s;
  }
};

}  // namespace

// The order of the writes is the format. Deserialize reads the same fields in the same order, so a
// change here needs the matching change there and a new kVersion, or existing records would be
// misread.
std::vector<uint8_t> Serialize(const Program& p) {
  Writer w;
  w.U32(kMagic);
  w.U32(kVersion);
  w.U32(static_cast<uint32_t>(p.stage));
  w.U32(static_cast<uint32_t>(p.major));
  w.U32(static_cast<uint32_t>(p.minor));
  w.Str(p.glsl);
  w.U32(static_cast<uint32_t>(p.constants.size()));
  for (const Constant& c : p.constants) {
    w.Str(c.name);
    for (uint32_t v : {c.register_set, c.register_index, c.register_count, c.param_class, c.type, c.rows, c.columns,
                       c.elements, c.struct_members, c.bytes})
      w.U32(v);
  }
  w.U32(static_cast<uint32_t>(p.inputs.size()));
  for (const Semantic& s : p.inputs) {
    w.U32(s.usage);
    w.U32(s.index);
  }
  w.U32(static_cast<uint32_t>(p.varyings.size()));
  for (const Semantic& s : p.varyings) {
    w.U32(s.usage);
    w.U32(s.index);
  }
  w.U32(p.render_targets);
  // Bit 0 stands for depth and bit 1 for point size, so both together give 3.
  w.U32((p.writes_depth ? 1u : 0u) | (p.writes_point_size ? 2u : 0u));
  w.U32(static_cast<uint32_t>(p.samplers.size()));
  for (const Sampler& s : p.samplers) {
    w.U32(s.reg);
    w.U32(s.type);
  }
  w.U32(p.float_registers);
  return std::move(w.bytes);
}

// A wrong magic or version leaves *out untouched. Past the header it is reset, and a later failure
// can leave it partly filled, so its contents count only when the result is true.
bool Deserialize(const uint8_t* data, size_t size, Program* out) {
  Reader r{data, size};
  if (r.U32() != kMagic || !r.ok) return false;
  if (r.U32() != kVersion || !r.ok) return false;
  *out = Program();
  out->stage = static_cast<Stage>(r.U32() & 0xFF);
  out->major = static_cast<int>(r.U32());
  out->minor = static_cast<int>(r.U32());
  out->glsl = r.Str();
  // Counts are never trusted for allocation: one entry per successful read.
  uint32_t n = r.U32();
  // Testing r.ok ends the loop after the first failed read, so a count of 0xFFFFFFFF in a short
  // record stops early. One constant takes at least 44 bytes: a length word and ten fields.
  for (uint32_t i = 0; i < n && r.ok; ++i) {
    Constant c;
    c.name = r.Str();
    for (uint32_t* f : {&c.register_set, &c.register_index, &c.register_count, &c.param_class, &c.type, &c.rows,
                        &c.columns, &c.elements, &c.struct_members, &c.bytes})
      *f = r.U32();
    out->constants.push_back(std::move(c));
  }
  // Both lists have the same layout and follow each other in the order Serialize writes them.
  for (std::vector<Semantic>* list : {&out->inputs, &out->varyings}) {
    n = r.U32();
    for (uint32_t i = 0; i < n && r.ok; ++i) {
      Semantic s;
      s.usage = r.U32();
      s.index = r.U32();
      list->push_back(s);
    }
  }
  out->render_targets = r.U32();
  uint32_t flags = r.U32();
  out->writes_depth = flags & 1;
  out->writes_point_size = (flags & 2) != 0;
  n = r.U32();
  for (uint32_t i = 0; i < n && r.ok; ++i) {
    Sampler s;
    s.reg = r.U32();
    s.type = r.U32();
    out->samplers.push_back(s);
  }
  out->float_registers = r.U32();
  // Leftover bytes make the record invalid as well.
  return r.ok && r.pos == size;
}

}  // namespace talvo::hlsl
