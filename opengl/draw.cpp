// Immediate mode, client arrays and draws: every GL draw becomes one indexed
// draw written straight into the device's mapped vertex memory.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "opengl/context.h"

namespace talvo::gl {

namespace {

// Zero marks a type the readers below cannot decode. They test for it and produce zeros instead of
// reading the array.
int ComponentSize(uint32_t type) {
  switch (type) {
    case kByte: case kUnsignedByte: return 1;
    case kShort: case kUnsignedShort: return 2;
    case kInt: case kUnsignedInt: case kFloat: return 4;
    case kDouble: return 8;
    default: return 0;
  }
}

template <class T>
T Load(const uint8_t* p) {
  // The source may sit at any byte offset, because a client's stride need not be a multiple of the
  // type's size. Copying the bytes is valid there, where reading through a cast pointer would not
  // be.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A plain number (positions, texture coordinates).
float Plain(uint32_t type, const uint8_t* p) {
  switch (type) {
    case kByte: return float(int8_t(*p));
    case kUnsignedByte: return float(*p);
    case kShort: return float(Load<int16_t>(p));
    case kUnsignedShort: return float(Load<uint16_t>(p));
    case kInt: return float(Load<int32_t>(p));
    case kUnsignedInt: return float(Load<uint32_t>(p));
    case kFloat: return Load<float>(p);
    case kDouble: return float(Load<double>(p));
    default: return 0;
  }
}

// A normalised number (colours, normals).
float Normalised(uint32_t type, const uint8_t* p) {
  switch (type) {
    // Signed types use (2c + 1) / (2^bits - 1), so both ends land exactly: a byte of -128 gives
    // -255/255 = -1 and 127 gives 255/255 = 1. Zero has no exact image; a byte of 0 gives 1/255.
    case kByte: return (2.0f * float(int8_t(*p)) + 1) / 255.0f;
    case kUnsignedByte: return float(*p) / 255.0f;
    case kShort: return (2.0f * float(Load<int16_t>(p)) + 1) / 65535.0f;
    case kUnsignedShort: return float(Load<uint16_t>(p)) / 65535.0f;
    default: return Plain(type, p);
  }
}

// A stride of 0 means tightly packed elements: three floats give 3 * 4 = 12 bytes. A negative
// stride is kept as it is, so elements may run downwards from the pointer.
int64_t StrideOf(const Context::Array& a) {
  return a.stride != 0 ? a.stride : int64_t(a.size) * ComponentSize(a.type);
}

// An enabled array with a null pointer counts as disabled, so its attribute falls back to the
// current value instead of being read.
bool Live(const Context::Array& a) { return a.enabled && a.pointer != nullptr; }

// The bytes of one element a draw may read: its components of a supported
// type (at least the first, which texture coordinates always read).
int64_t ElementBytes(const Context::Array& a) { return int64_t(std::clamp(a.size, 1, 4)) * ComponentSize(a.type); }

// The element number is 64 bits wide so that a large 32-bit index times the stride does not
// overflow before it reaches the pointer.
const uint8_t* Element(const Context::Array& a, int64_t i) {
  return static_cast<const uint8_t*>(a.pointer) + i * StrideOf(a);
}

// Returns the colour as 0xAARRGGBB. Packed colours already have that form and are loaded whole;
// taking them apart as separate R, G, B, A bytes would swap channels.
uint32_t ColourAt(const Context::Array& a, int64_t i, bool packed) {
  const uint8_t* p = Element(a, i);
  if (packed) return Load<uint32_t>(p);
  // Client bytes 11 22 33 44 (hex, in R, G, B, A order) become 0x44112233. With three components
  // alpha is 255, the same opaque default the general path below starts from.
  if (a.type == kUnsignedByte && (a.size == 4 || a.size == 3))
    return (a.size == 4 ? uint32_t(p[3]) : 255u) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  int cs = ComponentSize(a.type);
  float c[4] = {0, 0, 0, 1};
  for (int k = 0; k < std::min(a.size, 4); k++) c[k] = cs ? Normalised(a.type, p + k * cs) : 0;
  return PackArgb(c);
}

// Components the array does not supply keep the defaults 0, 0, 0, 1, so a two-component position
// lies at z = 0 with w = 1. An unsupported type zeroes the supplied ones, w included when size is
// 4.
void PositionAt(const Context::Array& a, int64_t i, float out[4]) {
  const uint8_t* p = Element(a, i);
  int cs = ComponentSize(a.type);
  out[0] = out[1] = out[2] = 0;
  out[3] = 1;
  for (int k = 0; k < std::min(a.size, 4); k++) out[k] = cs ? Plain(a.type, p + k * cs) : 0;
}

void NormalAt(const Context::Array& a, int64_t i, float out[3]) {
  const uint8_t* p = Element(a, i);
  int cs = ComponentSize(a.type);
  for (int k = 0; k < 3; k++) out[k] = cs ? Normalised(a.type, p + k * cs) : 0;
}

// Only the first two coordinates are used, and a one-component array gets t = 0. Further
// components are skipped by the stride.
void TexAt(const Context::Array& a, int64_t i, float out[2]) {
  const uint8_t* p = Element(a, i);
  int cs = ComponentSize(a.type);
  out[0] = cs ? Plain(a.type, p) : 0;
  out[1] = cs && a.size >= 2 ? Plain(a.type, p + cs) : 0;
}

}  // namespace

// Both checks come before any change, so a rejected call leaves an open primitive and its
// collected vertices intact.
void Context::Begin(uint32_t mode) {
  if (inside_) return Error(kInvalidOperation, "glBegin");
  if (mode > kPolygon) return Error(kInvalidEnum, "glBegin");
  inside_ = true;
  begin_mode_ = mode;
  immediate_.clear();
  immediate_overflow_ = false;
}

// The position is stored in current_ even outside a primitive, where a draw without a position
// array picks it up. Inside, the whole of current_ is appended, so a vertex carries the colour,
// normal and texture coordinates set before it.
void Context::Vertex(float x, float y, float z, float w) {
  current_.x = x;
  current_.y = y;
  current_.z = z;
  current_.w = w;
  if (!inside_) return;
  // A draw above the list's limit is dropped whole; do not let the list grow
  // without bound meanwhile.
  if (immediate_.size() >= kMaxImmediateVertices) {
    immediate_overflow_ = true;
    return;
  }
  immediate_.push_back(current_);
}

// The colour is kept twice: packed for the vertices, and as the four floats given, which packing
// to 32 bits would not preserve.
void Context::Color(float r, float g, float b, float a) {
  float c[4] = {r, g, b, a};
  current_.colour = PackArgb(c);
  std::copy(c, c + 4, current_rgba_);
}

void Context::Normal(float x, float y, float z) {
  current_.nx = x;
  current_.ny = y;
  current_.nz = z;
}

// A unit out of range is ignored without an error. This check is what keeps a bad unit number from
// a caller out of the st array.
void Context::TexCoord(int unit, float s, float t) {
  if (unit < 0 || unit >= kUnits) return;
  current_.st[unit][0] = s;
  current_.st[unit][1] = t;
}

void Context::End() {
  if (!inside_) return Error(kInvalidOperation, "glEnd");
  inside_ = false;
  size_t n = immediate_.size();
  if (immediate_overflow_) {
    Error(kOutOfMemory, "glEnd (too many vertices)");
  } else if (n > 0) {
    // The collected vertices are described as interleaved arrays, all with stride sizeof(Vtx) and
    // different start addresses, so immediate mode shares the path of client arrays. Position
    // starts at the record itself, which requires x, y, z, w to be the first four floats of Vtx.
    Sources s;
    const void* base = immediate_.data();
    int stride = int(sizeof(Vtx));
    s.position = Array{true, 4, kFloat, stride, base};
    s.normal = Array{true, 3, kFloat, stride, &immediate_[0].nx};
    s.colour = Array{true, 4, kUnsignedByte, stride, &immediate_[0].colour};
    for (int u = 0; u < kUnits; u++) s.tex[u] = Array{true, 2, kFloat, stride, &immediate_[0].st[u][0]};
    // The colours came from PackArgb, so the byte type given above is not used to decode them.
    s.packed_colours = true;
    DrawSequence(begin_mode_, int64_t(n), 0, s);
  }
  immediate_.clear();
  immediate_overflow_ = false;
}

// Slots are 0 position, 1 colour, 2 normal and 3 + u for the coordinates of texture unit u. These
// calls only record the description and keep the enabled flag; memory is read later, by a draw or
// ArrayElement, so the data may change in between.
void Context::VertexPointer(int size, uint32_t type, int stride, const void* p) { arrays_[0] = {arrays_[0].enabled, size, type, stride, p}; }
void Context::ColorPointer(int size, uint32_t type, int stride, const void* p) { arrays_[1] = {arrays_[1].enabled, size, type, stride, p}; }
void Context::NormalPointer(uint32_t type, int stride, const void* p) { arrays_[2] = {arrays_[2].enabled, 3, type, stride, p}; }
void Context::TexCoordPointer(int size, uint32_t type, int stride, const void* p) {
  Array& a = arrays_[3 + client_active_unit_];
  a = {a.enabled, size, type, stride, p};
}

void Context::SetClientState(uint32_t array, bool on) {
  switch (array) {
    case kVertexArray: arrays_[0].enabled = on; break;
    case kColorArray: arrays_[1].enabled = on; break;
    case kNormalArray: arrays_[2].enabled = on; break;
    case kTextureCoordArray: arrays_[3 + client_active_unit_].enabled = on; break;
    // Colour-index and edge-flag arrays are legal; nothing here reads them.
    case kIndexArray: index_array_ = on; break;
    case kEdgeFlagArray: edge_flag_array_ = on; break;
    default: Error(kInvalidEnum, on ? "glEnableClientState" : "glDisableClientState");
  }
}

// Starts from the current attributes and overwrites those with a live array, so a disabled array
// yields the latest glColor, glNormal or glTexCoord value.
void Context::FetchVertex(int i, Vtx* out) const {
  *out = current_;
  if (Live(arrays_[0])) {
    float p[4];
    PositionAt(arrays_[0], i, p);
    out->x = p[0];
    out->y = p[1];
    out->z = p[2];
    out->w = p[3];
  }
  if (Live(arrays_[1])) out->colour = ColourAt(arrays_[1], i, false);
  if (Live(arrays_[2])) NormalAt(arrays_[2], i, &out->nx);
  for (int u = 0; u < kUnits; u++)
    if (Live(arrays_[3 + u])) TexAt(arrays_[3 + u], i, out->st[u]);
}

// Elements lo..hi of the array, whichever way its stride runs.
void Context::CheckReads(const Array& a, int64_t lo, int64_t hi) const {
  // With a negative stride the higher element has the lower address, hence the min and max. For
  // elements 2 to 5 with stride -16 and 12 bytes each, offsets run from -80 to -32, so 48 + 12 =
  // 60 bytes are checked from -80.
  const int64_t st = StrideOf(a), first = std::min(lo * st, hi * st), last = std::max(lo * st, hi * st);
  read_check_(a.pointer, first, last - first + ElementBytes(a));
}

void Context::ArrayElement(int i) {
  if (!inside_) return;
  // The check has to come before FetchVertex, which reads the same element of each live array.
  if (read_check_)
    for (const Array& a : arrays_)
      if (Live(a)) CheckReads(a, i, i);
  Vtx v;
  FetchVertex(i, &v);
  if (immediate_.size() >= kMaxImmediateVertices) {
    immediate_overflow_ = true;
    return;
  }
  immediate_.push_back(v);
}

// Marking the sources as client memory makes DrawVertices check their ranges before reading.
Context::Sources Context::ClientSources() const {
  Sources s;
  s.position = arrays_[0];
  s.normal = arrays_[2];
  s.colour = arrays_[1];
  for (int u = 0; u < kUnits; u++) s.tex[u] = arrays_[3 + u];
  s.packed_colours = false;
  s.client = true;
  return s;
}

void Context::DrawArrays(uint32_t mode, int first, int count) {
  if (mode > kPolygon) return Error(kInvalidEnum, "glDrawArrays");
  if (count < 0 || first < 0) return Error(kInvalidValue, "glDrawArrays");
  if (count == 0) return;
  DrawSequence(mode, count, uint32_t(first), ClientSources());
}

// Each piece but the last ends on a whole primitive; strips and fans repeat
// the vertices the next piece's first primitive shares with the previous one.
void Context::DrawSequence(uint32_t mode, int64_t count, uint32_t first, const Sources& s, const uint8_t* indices,
                           int index_size) {
  const int64_t max = kMaxDrawVertices;
  // A loop too long for one piece is a strip back to its first vertex.
  const bool long_loop = mode == kLineLoop && count > max;
  const uint32_t piece_mode = long_loop ? kLineStrip : mode;
  const int64_t total = long_loop ? count + 1 : count;
  const bool fan = mode == kTriangleFan || mode == kPolygon;
  // A piece holds up to size vertices and the next one starts step further on; size - step is the
  // overlap. With a limit of 10, separate triangles use 9 and 9, while a line strip uses 10 and 9:
  // vertices 0 to 9, then 9 to 18.
  int64_t size = max, step = max;
  switch (piece_mode) {
    case kLines: size = step = max - max % 2; break;
    case kTriangles: size = step = max - max % 3; break;
    case kQuads: size = step = max - max % 4; break;
    case kLineStrip: step = max - 1; break;
    // An even step keeps each triangle's winding.
    case kTriangleStrip: case kQuadStrip: step = max - 2; break;
    // With a limit of 10 the second piece starts at a = 8. Its first slot is replaced by the
    // centre, so it holds 0, 9, 10 and so on up to 17, and vertex 9 joins it to the first piece.
    case kTriangleFan: case kPolygon: step = max - 2; break;
    default: break;
  }
  // Another piece is needed only if something lies beyond the overlap. A strip of exactly 10 with
  // size 10 and step 9 stops after one, since 9 + 1 < 10 is false. The a == 0 test lets short
  // lists through once.
  for (int64_t a = 0; a == 0 || a + (size - step) < total; a += step) {
    const int64_t m = std::min(size, total - a);
    source_list_.resize(size_t(m));
    index_list_.resize(size_t(m));
    for (int64_t i = 0; i < m; i++) {
      // Every piece of a fan starts at its centre; its outer vertices go on
      // from the last one of the previous piece.
      int64_t p = fan && i == 0 ? 0 : a + i;
      if (p >= count) p = 0;  // the end of a long loop
      if (index_size == 4)
        source_list_[size_t(i)] = Load<uint32_t>(indices + 4 * p);
      else if (index_size == 2)
        source_list_[size_t(i)] = Load<uint16_t>(indices + 2 * p);
      else if (index_size == 1)
        source_list_[size_t(i)] = indices[p];
      else
        source_list_[size_t(i)] = first + uint32_t(p);
      // Vertices are not shared within a piece, so the device index is simply the position in
      // source_list_.
      index_list_[size_t(i)] = uint16_t(i);
    }
    DrawVertices(piece_mode, s);
  }
}

// Copies each distinct vertex once. Indices 7, 8, 9, 7, 9, 10 give source_list_ 7, 8, 9, 10 and
// index_list_ 0, 1, 2, 0, 2, 3. Lists that do not fit this scheme go to DrawSequence, which
// rebuilds both lists itself.
void Context::DrawElements(uint32_t mode, int count, uint32_t type, const void* indices) {
  if (mode > kPolygon) return Error(kInvalidEnum, "glDrawElements");
  if (count < 0) return Error(kInvalidValue, "glDrawElements");
  if (count < 1) return;
  int size = type == kUnsignedInt ? 4 : type == kUnsignedShort ? 2 : type == kUnsignedByte ? 1 : 0;
  if (size == 0) return Unsupported("glDrawElements type", type);
  // Without buffer objects a null list has nothing to read.
  if (!indices) return Error(kInvalidValue, "glDrawElements");
  if (read_check_) read_check_(indices, 0, int64_t(count) * size);
  const auto* p = static_cast<const uint8_t*>(indices);
  auto at = [&](int i) -> uint32_t {
    if (size == 4) return Load<uint32_t>(p + size_t(i) * 4);
    if (size == 2) return Load<uint16_t>(p + size_t(i) * 2);
    return p[i];
  };
  // The table is based at the lowest index, so its size follows the range used and not the highest
  // index.
  uint32_t lo = UINT32_MAX, hi = 0;
  for (int i = 0; i < count; i++) {
    uint32_t v = at(i);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Too wide a range for the remap table: the list goes in pieces as it is.
  if (hi - lo >= 0x1000000u) return DrawSequence(mode, count, 0, ClientSources(), p, size);
  if (remap_.size() < size_t(hi - lo) + 1) remap_.resize(size_t(hi - lo) + 1, 0);
  // An entry belongs to this draw only if its upper half equals stamp_, so older entries need no
  // clearing. The stamp has 16 bits; when it runs out the table is wiped and counting restarts at
  // 1, because 0 marks entries not yet used.
  if (++stamp_ == 0x10000) {
    std::fill(remap_.begin(), remap_.end(), 0);
    stamp_ = 1;
  }
  source_list_.clear();
  index_list_.resize(size_t(count));
  uint32_t taken = 0;
  for (int i = 0; i < count; i++) {
    uint32_t v = at(i);
    uint32_t& e = remap_[v - lo];
    if ((e >> 16) != stamp_) {
      // More distinct vertices than one device draw takes.
      if (taken == kMaxDrawVertices) return DrawSequence(mode, count, 0, ClientSources(), p, size);
      // The lower half is the vertex's place in source_list_. With stamp 5, the third distinct
      // vertex is stored as 0x00050002.
      e = stamp_ << 16 | taken++;
      source_list_.push_back(v);
    }
    index_list_[size_t(i)] = uint16_t(e & 0xFFFF);
  }
  DrawVertices(mode, ClientSources());
}

// Expects source_list_ (which vertices to copy) and index_list_ (how they form primitives) to be
// filled by the caller.
void Context::DrawVertices(uint32_t mode, const Sources& s) {
  static const uint8_t kPrimitive[10] = {1, 2, 3, 3, 4, 5, 6, 4, 5, 6};
  if (mode > kPolygon) return Error(kInvalidEnum, "primitive mode");
  // Culling both faces leaves points and lines.
  if (mode >= kTriangles && IsEnabled(kCullFace) && cull_face_ == kFrontAndBack) return;
  size_t k = index_list_.size();
  // A quad becomes two triangles, and an incomplete last one is dropped: 10 indices give 6 * 2 =
  // 12. A line loop needs one more index to return to its start.
  size_t count = mode == kQuads ? 6 * (k / 4) : mode == kLineLoop && k > 0 ? k + 1 : k;
  if (count == 0) return;
  BeginSceneOnce();
  ApplyState();
  int n = ApplyTextures();
  ApplyMatrices();

  const size_t nv = source_list_.size();
  const bool lit = IsEnabled(kLighting);
  // Every client array the draw reads below, over the vertices it reads.
  if (read_check_ && s.client && nv > 0) {
    const auto range = std::minmax_element(source_list_.begin(), source_list_.end());
    const int64_t lo = *range.first, hi = *range.second;
    auto check = [&](const Array& a, bool read) {
      if (read && Live(a)) CheckReads(a, lo, hi);
    };
    check(s.position, true);
    check(s.normal, lit);
    check(s.colour, true);
    for (int i = 0; i < n; i++) check(s.tex[i], true);
  }
  // Decides whether vertices need w. It is left out when it is 1 throughout, which shortens each
  // vertex by 4 bytes.
  bool four = false;
  if (Live(s.position)) {
    if (s.position.size > 3) {
      int cs = ComponentSize(s.position.type);
      if (cs == 0) {
        // PositionAt gives w = 0 for an unsupported type with four components, so w must be
        // written.
        four = nv > 0;
      } else {
        for (size_t j = 0; j < nv && !four; j++)
          four = Plain(s.position.type, Element(s.position, source_list_[j]) + 3 * cs) != 1.0f;
      }
    }
  } else {
    four = current_.w != 1.0f;
  }
  uint32_t pos_bytes = four ? 16 : 12;
  // Position, then normal if lit, colour, and one coordinate pair per unit: unlit w, lighting and
  // two units give 12 + 12 + 4 + 16 = 44 bytes. The format code on the next line and the passes
  // below must follow the same choices and order.
  uint32_t stride = pos_bytes + (lit ? 12 : 0) + 4 + 8 * uint32_t(n);
  uint32_t fvf = (four ? 0x4002 : 0x0002) | (lit ? 0x10 : 0) | uint32_t(n) * 0x100;
  gfx::MappedDraw m = device_->MapDraw(uint32_t(nv), stride, uint32_t(count));
  if (!m.vertices || !m.indices) return;

  // One pass per attribute, with fast paths for float positions and packed or
  // unsigned-byte colours.
  uint8_t* out = m.vertices;
  if (Live(s.position)) {
    const Array& a = s.position;
    if (a.type == kFloat && a.size >= 3) {
      int64_t st = StrideOf(a);
      const auto* base = static_cast<const uint8_t*>(a.pointer);
      for (size_t j = 0; j < nv; j++) {
        // The default w matters when the array has three components but another choice of format
        // keeps w; copying pos_bytes drops it otherwise.
        float p[4] = {0, 0, 0, 1};
        std::memcpy(p, base + source_list_[j] * st, size_t(std::min(a.size, 4)) * 4);
        std::memcpy(out + j * stride, p, pos_bytes);
      }
    } else {
      for (size_t j = 0; j < nv; j++) {
        float p[4];
        PositionAt(a, source_list_[j], p);
        std::memcpy(out + j * stride, p, pos_bytes);
      }
    }
  } else {
    float p[4] = {current_.x, current_.y, current_.z, current_.w};
    for (size_t j = 0; j < nv; j++) std::memcpy(out + j * stride, p, pos_bytes);
  }
  uint32_t off = pos_bytes;
  if (lit) {
    for (size_t j = 0; j < nv; j++) {
      float nrm[3] = {current_.nx, current_.ny, current_.nz};
      if (Live(s.normal)) NormalAt(s.normal, source_list_[j], nrm);
      std::memcpy(out + j * stride + off, nrm, 12);
    }
    off += 12;
  }
  if (Live(s.colour)) {
    for (size_t j = 0; j < nv; j++) {
      uint32_t c = ColourAt(s.colour, source_list_[j], s.packed_colours);
      std::memcpy(out + j * stride + off, &c, 4);
    }
  } else {
    for (size_t j = 0; j < nv; j++) std::memcpy(out + j * stride + off, &current_.colour, 4);
  }
  off += 4;
  for (int i = 0; i < n; i++, off += 8) {
    for (size_t j = 0; j < nv; j++) {
      float st[2] = {current_.st[i][0], current_.st[i][1]};
      if (Live(s.tex[i])) TexAt(s.tex[i], source_list_[j], st);
      std::memcpy(out + j * stride + off, st, 8);
    }
  }

  uint16_t* idx = m.indices;
  if (mode == kQuads) {
    for (size_t q = 0; q + 3 < k; q += 4) {
      // Splitting along the a-c diagonal into a, b, c and a, c, d keeps the winding of the quad in
      // both triangles.
      uint16_t a = index_list_[q], b = index_list_[q + 1], c = index_list_[q + 2], d = index_list_[q + 3];
      *idx++ = a, *idx++ = b, *idx++ = c, *idx++ = a, *idx++ = c, *idx++ = d;
    }
  } else {
    std::memcpy(idx, index_list_.data(), k * 2);
    // This is the extra index counted above; the mapped buffer has room for k + 1.
    if (mode == kLineLoop) idx[k] = index_list_[0];
  }
  device_->DrawMapped(kPrimitive[mode], fvf | 0x40);
}

}  // namespace talvo::gl
