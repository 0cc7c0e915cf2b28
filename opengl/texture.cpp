// Texture objects and images, texture parameters, the four texture units with
// their environments, and the programming of the device's texture stages.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "opengl/context.h"

namespace talvo::gl {

namespace {

// Counts the mip levels from the larger side down to 1, so the chain ends at 1 x 1. For 256 x 64,
// m goes 256, 128 and so on to 1, which gives 9 levels. Textures size their present flags and
// their device texture by this number.
int LevelCount(int w, int h) {
  int m = std::max(w, h), n = 1;
  while (m > 1) {
    m >>= 1;
    n++;
  }
  return n;
}

// The 0 for an unlisted format doubles as the format check: TexImage2D, TexSubImage2D and ToArgb
// refuse a format on it before computing a stride.
int BytesPerPixel(uint32_t format) {
  switch (format) {
    case kAlpha: case kLuminance: return 1;
    case kLuminanceAlpha: return 2;
    case kRgb: case kBgrExt: return 3;
    case kRgba: case kBgraExt: return 4;
    default: return 0;
  }
}

// Rounds an 8-bit value to the nearest step of a channel with the given number of bits, then
// widens it back to 0..255. With x = 100 and bits = 4, m is 15, q = 3255 / 510 = 6, and the result
// is 3075 / 30 = 102. 0 and 255 come back unchanged at any of the widths used here.
uint32_t Reduce(uint32_t x, uint32_t bits) {
  uint32_t m = (1u << bits) - 1;
  uint32_t q = (2 * m * x + 255) / 510;
  return (510 * q + m) / (2 * m);
}

// Enums arrive as floats through the fv entry points. Converting a negative, too large or NaN
// float to an integer is undefined in C++, so those become 0, which none of the enum checks below
// accepts.
uint32_t FloatToU32(float f) { return f > 0 && f < 4294967296.0f ? uint32_t(f) : 0; }

// 2^n + 2 * border for some n >= 0 (0 names an empty image).
bool TexSizeOk(int size, int border) {
  // With border 1, 66 gives an inner size of 64, and 64 & 63 is 0, so it passes. A size of 2 with
  // border 1 leaves nothing inside and fails.
  const int inner = size - 2 * border;
  return size == 0 || (inner > 0 && (inner & (inner - 1)) == 0);
}

// The range test relies on OpenGL numbering its four mipmap filters consecutively.
bool IsMinFilter(uint32_t f) { return f == kNearest || f == kLinear || (f >= kNearestMipmapNearest && f <= kLinearMipmapLinear); }

bool IsEnvMode(uint32_t m) {
  return m == kModulate || m == kDecal || m == kBlend || m == kReplace || m == kAdd || m == kCombine;
}

// The two dot products are RGB functions only; kDot3Rgba reaches alpha through the RGB setting,
// which ApplyEnvironment handles.
bool IsCombineFunction(uint32_t f, bool alpha) {
  return f == kReplace || f == kModulate || f == kAdd || f == kAddSigned || f == kInterpolate || f == kSubtract ||
         (!alpha && (f == kDot3Rgb || f == kDot3Rgba));
}

bool IsCombineSource(uint32_t s) { return s == kTexture || s == kConstant || s == kPrimaryColor || s == kPrevious; }

// The alpha combiner can read only alpha, so colour operands are legal for RGB alone.
bool IsCombineOperand(uint32_t o, bool alpha) {
  return o == kSrcAlpha || o == kOneMinusSrcAlpha || (!alpha && (o == kSrcColor || o == kOneMinusSrcColor));
}

}  // namespace

namespace {

// The base format of each internal format OpenGL 1.1 takes (1-4 and the
// 38 symbolic ones), or 0. The device keeps 8 bits a channel, a resolution
// OpenGL 1.1 lets an implementation choose for any sized format.
uint32_t BaseFormatOf(uint32_t f) {
  // The range tests here and below rely on OpenGL giving the sized formats of one base format
  // consecutive values. kR3G3B2 lies outside the RGB run and is named on its own.
  if (f == 1 || f == kLuminance || (f >= kLuminance4 && f <= kLuminance16)) return kLuminance;
  if (f == 2 || f == kLuminanceAlpha || (f >= kLuminance4Alpha4 && f <= kLuminance16Alpha16)) return kLuminanceAlpha;
  if (f == 3 || f == kRgb || f == kR3G3B2 || (f >= kRgb4 && f <= kRgb16)) return kRgb;
  if (f == 4 || f == kRgba || (f >= kRgba2 && f <= kRgba16)) return kRgba;
  if (f == kAlpha || (f >= kAlpha4 && f <= kAlpha16)) return kAlpha;
  if (f == kIntensity || (f >= kIntensity4 && f <= kIntensity16)) return kIntensity;
  return 0;
}

}  // namespace

// The three flags are known, colour and alpha. TexImage2D refuses a format that is not known, and
// the other two end up in the texture, where ApplyEnvironment uses them to leave alone a channel
// the texture does not have. Intensity counts as having both.
Base BaseOf(uint32_t f) {
  switch (BaseFormatOf(f)) {
    case kLuminance: case kRgb: return {true, true, false};
    case kAlpha: return {true, false, true};
    case kLuminanceAlpha: case kRgba: case kIntensity: return {true, true, true};
    default: return {false, false, false};
  }
}

// Converts client pixels to tightly packed 4-byte pixels in the order blue, green, red, alpha. The
// client format says how to read the source, the internal format which channels survive and at
// what precision. Returns false only for an unknown client format; src must already point at the
// first pixel, as UnpackStart returns it.
bool ToArgb(uint32_t internalformat, uint32_t format, int width, int height, int row_length, int alignment,
            const void* src, std::vector<uint8_t>& out) {
  int bpp = BytesPerPixel(format);
  if (bpp == 0) return false;
  if (width <= 0 || height <= 0) {
    out.clear();
    return true;
  }
  int64_t align = alignment > 0 ? alignment : 1;
  int64_t row_pixels = row_length > 0 ? row_length : width;
  // Rounds each source row up to the unpack alignment. Five RGB pixels are 15 bytes, so with
  // alignment 4 the next row starts at byte 16. The arithmetic is 64-bit because row_length comes
  // from the client.
  int64_t stride = align * ((int64_t(bpp) * row_pixels + align - 1) / align);
  out.resize(size_t(width) * size_t(height) * 4);
  Base base = BaseOf(internalformat);
  const uint32_t base_format = BaseFormatOf(internalformat);
  bool intensity = base_format == kIntensity;
  bool luminance = base_format == kLuminance || base_format == kLuminanceAlpha;
  int colour_bits = 8, alpha_bits = 8;
  // Only these sized formats lose precision; the others keep the full 8 bits per channel.
  switch (internalformat) {
    case kRgb4: colour_bits = 4; break;
    case kRgba4: colour_bits = alpha_bits = 4; break;
    case kRgb5: colour_bits = 5; break;
    case kRgb5A1: colour_bits = 5; alpha_bits = 1; break;
    default: break;
  }
  const auto* in = static_cast<const uint8_t*>(src);
  uint8_t* o = out.data();
  for (int y = 0; y < height; y++) {
    // Each row starts from its own stride offset, since p stops after width pixels and the row may
    // go on with padding or unused pixels.
    const uint8_t* p = in + y * stride;
    for (int x = 0; x < width; x++, p += bpp, o += 4) {
      uint32_t r, g, b, a;
      switch (format) {
        case kRgb: r = p[0]; g = p[1]; b = p[2]; a = 255; break;
        case kRgba: r = p[0]; g = p[1]; b = p[2]; a = p[3]; break;
        case kBgrExt: r = p[2]; g = p[1]; b = p[0]; a = 255; break;
        case kBgraExt: r = p[2]; g = p[1]; b = p[0]; a = p[3]; break;
        case kLuminance: r = g = b = p[0]; a = 255; break;
        case kLuminanceAlpha: r = g = b = p[0]; a = p[1]; break;
        default: r = g = b = 0; a = p[0]; break;
      }
      // Intensity and luminance are taken from the red channel, as OpenGL defines it. An RGBA
      // pixel (10, 20, 30, 40) becomes 10 in all four channels for intensity, but keeps its alpha
      // of 40 for luminance with alpha.
      if (intensity) {
        g = b = a = r;
      } else if (luminance) {
        g = b = r;
      }
      // Channels the internal format lacks read as 255. That value passes through Reduce
      // unchanged, so the order of these steps does not disturb it.
      if (!base.colour) r = g = b = 255;
      if (!base.alpha) a = 255;
      if (colour_bits < 8) {
        r = Reduce(r, colour_bits);
        g = Reduce(g, colour_bits);
        b = Reduce(b, colour_bits);
      }
      if (alpha_bits < 8) a = Reduce(a, alpha_bits);
      o[0] = uint8_t(b);
      o[1] = uint8_t(g);
      o[2] = uint8_t(r);
      o[3] = uint8_t(a);
    }
  }
  return true;
}

// Where a width x height image's first pixel lies: past the skipped rows and
// pixels (and past a border's row and column). The image is guest memory:
// with a read check, every byte it spans is checked before it is read.
const void* Context::UnpackStart(const void* pixels, uint32_t format, int64_t row_pixels, int width, int height,
                                 int extra_rows, int extra_pixels) const {
  // A null pointer means an image without data and must stay null, or the callers' later null
  // tests would see a small bogus address instead.
  if (!pixels) return pixels;
  const int64_t bpp = BytesPerPixel(format), align = unpack_alignment_ > 0 ? unpack_alignment_ : 1;
  const int64_t stride = align * ((row_pixels * bpp + align - 1) / align);
  // With RGB rows of 10 pixels and alignment 4, the stride is 32; skipping 2 rows and 3 pixels
  // gives 64 + 9 = 73 bytes.
  const int64_t skip =
      (int64_t(unpack_skip_rows_) + extra_rows) * stride + (int64_t(unpack_skip_pixels_) + extra_pixels) * bpp;
  // The span counts full strides for all rows but the last, which counts only its own pixels,
  // because a client buffer need not hold padding after the final row.
  if (read_check_ && width > 0 && height > 0) read_check_(pixels, skip, int64_t(height - 1) * stride + width * bpp);
  return static_cast<const uint8_t*>(pixels) + skip;
}

// Puts a fresh object in the slot and drops whatever was there without touching the device. Both
// callers therefore make sure first that the name is not in use. The reference stays valid while
// the map grows, as the object lives behind a unique_ptr.
Context::Texture& Context::NewTexture(uint32_t name) {
  auto& slot = textures_[name];
  slot = std::make_unique<Texture>();
  return *slot;
}

// A device_id of 0 means there is no device texture, so calling this twice, or on a texture that
// never got an image, does nothing.
void Context::DestroyDeviceTexture(Texture& t) {
  if (t.device_id != 0) device_->DestroyTexture(t.device_id);
  t.device_id = 0;
}

// Creates each object at once, which reserves its name. Names may already exist because
// BindTexture creates them on demand, so the search steps over them: if next_name_ is 5 and the
// client has bound 5 and 6, it gets 7 and the search resumes at 8.
void Context::GenTextures(int n, uint32_t* names) {
  if (n < 0) return Error(kInvalidValue, "glGenTextures");
  for (int i = 0; i < n; i++) {
    uint32_t name = next_name_;
    while (textures_.count(name)) name++;
    NewTexture(name);
    names[i] = name;
    next_name_ = name + 1;
  }
}

void Context::DeleteTextures(int n, const uint32_t* names) {
  if (n < 0) return Error(kInvalidValue, "glDeleteTextures");
  for (int i = 0; i < n; i++) {
    uint32_t name = names[i];
    auto it = textures_.find(name);
    // Zero and unknown names are skipped silently, as OpenGL asks. This also covers a name listed
    // twice, since its first occurrence has already removed it.
    if (name == 0 || it == textures_.end()) continue;
    DestroyDeviceTexture(*it->second);
    textures_.erase(it);
    // The texture may be bound on several units, so each of them falls back to texture 0 and none
    // keeps the name of a deleted object.
    for (int u = 0; u < kUnits; u++)
      if (units_[u].bound == name) units_[u].bound = 0;
  }
}

void Context::BindTexture(uint32_t target, uint32_t name) {
  if (target != kTexture2D) {
    Unsupported("glBindTexture target", target);
    return;
  }
  // Binding an unused name creates the texture, as OpenGL 1.1 allows without glGenTextures.
  if (!textures_.count(name)) NewTexture(name);
  units_[active_unit_].bound = name;
}

// Looks the texture up by name each time instead of caching a pointer, so deleting an object
// leaves nothing stale in the units.
Context::Texture* Context::Bound(int unit) {
  auto it = textures_.find(units_[unit].bound);
  return it == textures_.end() ? nullptr : it->second.get();
}

// Changes the texture bound on the active unit, not the unit itself. Each value is checked before
// it is stored, so a refused call leaves the texture as it was. Nothing goes to the device here;
// ApplyTextures reads the values later. Only the border colour reads four floats from p.
void Context::TexParameter(uint32_t target, uint32_t pname, const float* p) {
  if (target != kTexture2D) {
    Unsupported("glTexParameter target", target);
    return;
  }
  Texture* t = Bound(active_unit_);
  const uint32_t v = FloatToU32(p[0]);
  const bool wrap = v == kClamp || v == kRepeat || v == kClampToEdge;
  switch (pname) {
    case kTextureMagFilter:
      if (v != kNearest && v != kLinear) return Error(kInvalidEnum, "glTexParameter");
      t->mag_filter = v;
      break;
    case kTextureMinFilter:
      if (!IsMinFilter(v)) return Error(kInvalidEnum, "glTexParameter");
      t->min_filter = v;
      break;
    case kTextureWrapS:
      if (!wrap) return Error(kInvalidEnum, "glTexParameter");
      t->wrap_s = v;
      break;
    case kTextureWrapT:
      if (!wrap) return Error(kInvalidEnum, "glTexParameter");
      t->wrap_t = v;
      break;
    case kTextureBorderColor:
      for (int i = 0; i < 4; i++) t->border_colour[i] = std::clamp(p[i], 0.0f, 1.0f);
      break;
    case kTexturePriority: t->priority = std::clamp(p[0], 0.0f, 1.0f); break;
    case kTextureMaxAnisotropy:
      // Written as a negated comparison so that NaN is refused along with values below 1.
      if (!(p[0] >= 1.0f)) return Error(kInvalidValue, "glTexParameter");
      t->max_anisotropy = std::min(p[0], 16.0f);
      break;
    default: Error(kInvalidEnum, "glTexParameter");
  }
}

// Level 0 decides the size, format and device texture; any other level must fit the chain that
// level 0 set up. Arguments are checked first, then the source address is worked out, and only
// then does the texture change.
void Context::TexImage2D(uint32_t target, int level, uint32_t internalformat, int width, int height, int border,
                         uint32_t format, uint32_t type, const void* pixels) {
  if (target != kTexture2D) return Unsupported("glTexImage2D target", target);
  if (type != kUnsignedByte) return Unsupported("glTexImage2D type", type);
  Base base = BaseOf(internalformat);
  if (!base.known) return Unsupported("glTexImage2D internal format", internalformat);
  // Sizes and levels come from the guest: refuse what no texture can be
  // before any level count, allocation or conversion is computed from them.
  // Each side is 2^n + 2 * border, border 0 or 1.
  if (level < 0 || (border != 0 && border != 1) || width < 0 || height < 0 || width > kTextureSizeLimit + 2 * border ||
      height > kTextureSizeLimit + 2 * border || !TexSizeOk(width, border) || !TexSizeOk(height, border))
    return Error(kInvalidValue, "glTexImage2D");
  // An empty image is accepted but leaves the bound texture, including its earlier image,
  // untouched.
  if (width == 0 || height == 0) return;
  const uint32_t client_format = format;
  if (BytesPerPixel(client_format) == 0) return Unsupported("glTexImage2D format", format);
  // The device samples no border texels: the image inside them is the texture.
  const int64_t row_pixels = unpack_row_length_ > 0 ? unpack_row_length_ : width;
  // row_pixels was taken from the full width beforehand, because the client's rows still contain
  // the border. Only the copied area shrinks: 66 x 34 with border 1 becomes 64 x 32.
  if (border != 0) {
    Note("texture border", uint32_t(border));
    width -= 2;
    height -= 2;
  }
  // The border is passed as extra rows and pixels to skip, which moves the start to the first
  // inner pixel.
  pixels = UnpackStart(pixels, client_format, row_pixels, width, height, border, border);
  Texture& t = *Bound(active_unit_);
  if (level == 0) {
    // A level 0 of the same size reuses the device texture and keeps the other levels marked
    // present, so updating an image in place does not cost a new texture. Changed dimensions, or a
    // compressed predecessor, force a new one.
    if (t.device_id == 0 || t.width != width || t.height != height || t.compressed) {
      DestroyDeviceTexture(t);
      t.width = width;
      t.height = height;
      // The whole chain is allocated up front, since at level 0 it is not yet known whether the
      // client will send the smaller levels.
      t.levels = LevelCount(width, height);
      t.compressed = false;
      t.format = gfx::kFormatA8R8G8B8;
      t.device_id = device_->CreateTexture(width, height, t.levels, gfx::kFormatA8R8G8B8, false);
      // The new device texture holds none of the old images, so each level has to be sent again
      // before it counts.
      t.present.assign(size_t(t.levels), false);
    }
    // Set even when the device texture is reused, because the same size may come with another
    // internal format.
    t.has_colour = base.colour;
    t.has_alpha = base.alpha;
    t.internal_format = internalformat;
  }
  // Each side halves per level but stops at 1: level 5 of a 64 x 16 texture must be 2 x 1. The
  // test against t.levels comes before the shifts and keeps their counts in range. A device_id of
  // 0 catches a smaller level sent before level 0.
  if (t.device_id == 0 || level >= t.levels || t.compressed || width != std::max(1, t.width >> level) ||
      height != std::max(1, t.height >> level))
    return Error(kInvalidValue, "glTexImage2D level size");
  // Marked present even without pixels: OpenGL lets a null image define a level whose contents
  // TexSubImage2D fills in later.
  t.present[size_t(level)] = true;
  if (!pixels) return;
  std::vector<uint8_t> data;
  if (!ToArgb(internalformat, format, width, height, int(row_pixels), unpack_alignment_, pixels, data))
    return Unsupported("glTexImage2D format", format);
  device_->UpdateTexture(t.device_id, level, gfx::Rect{0, 0, width, height}, data.data(), uint32_t(width) * 4);
}

// Replaces part of a level that already exists. The pixels are converted with the internal format
// stored by TexImage2D, so the patch gets the same channels and precision as the image around it.
void Context::TexSubImage2D(uint32_t target, int level, int x, int y, int width, int height, uint32_t format,
                            uint32_t type, const void* pixels) {
  if (target != kTexture2D) return Unsupported("glTexSubImage2D target", target);
  if (type != kUnsignedByte) return Unsupported("glTexSubImage2D type", type);
  if (level < 0 || width < 0 || height < 0 || width > kTextureSizeLimit || height > kTextureSizeLimit)
    return Error(kInvalidValue, "glTexSubImage2D");
  Texture& t = *Bound(active_unit_);
  // The order matters: present is indexed only after level is known to be below t.levels. A
  // compressed texture is refused because the converted pixels are uncompressed.
  if (t.device_id == 0 || t.compressed || level >= t.levels || !t.present[size_t(level)])
    return Error(kInvalidOperation, "glTexSubImage2D");
  // The rectangle lies inside the level.
  int64_t r = int64_t(x) + width, b = int64_t(y) + height;
  // r and b are 64-bit sums, so a large x plus width cannot wrap to a small value and slip past
  // the limit.
  if (x < 0 || y < 0 || r > std::max(1, t.width >> level) || b > std::max(1, t.height >> level))
    return Error(kInvalidValue, "glTexSubImage2D");
  if (BytesPerPixel(format) == 0) return Unsupported("glTexSubImage2D format", format);
  // An empty rectangle is a no-op only after the checks above, so wrong arguments still raise
  // their errors.
  if (width == 0 || height == 0 || !pixels) return;
  const int64_t row_pixels = unpack_row_length_ > 0 ? unpack_row_length_ : width;
  pixels = UnpackStart(pixels, format, row_pixels, width, height, 0, 0);
  std::vector<uint8_t> data;
  if (!ToArgb(t.internal_format, format, width, height, int(row_pixels), unpack_alignment_, pixels, data))
    return Unsupported("glTexSubImage2D format", format);
  device_->UpdateTexture(t.device_id, level, gfx::Rect{x, y, int(r), int(b)}, data.data(), uint32_t(width) * 4);
}

// Hands the compressed blocks to the device unconverted. As in TexImage2D, level 0 creates the
// texture and later levels must match its format and halved size.
void Context::CompressedTexImage2D(uint32_t target, int level, uint32_t internalformat, int width, int height,
                                   int border, int image_size, const void* data) {
  if (target != kTexture2D || border != 0) return Unsupported("glCompressedTexImage2D", target);
  gfx::Format format;
  bool alpha = true;
  switch (internalformat) {
    // Both DXT1 variants use the same device format; they differ only in has_alpha, which tells
    // ApplyEnvironment whether to read the texture's alpha.
    case kCompressedRgbS3tcDxt1: format = gfx::kFormatDxt1; alpha = false; break;
    case kCompressedRgbaS3tcDxt1: format = gfx::kFormatDxt1; break;
    case kCompressedRgbaS3tcDxt3: format = gfx::kFormatDxt3; break;
    case kCompressedRgbaS3tcDxt5: format = gfx::kFormatDxt5; break;
    default: return Unsupported("glCompressedTexImage2D format", internalformat);
  }
  if (level < 0 || width < 0 || height < 0 || width > kTextureSizeLimit || height > kTextureSizeLimit || image_size < 0)
    return Error(kInvalidValue, "glCompressedTexImage2D");
  if (width == 0 || height == 0) return;
  Texture& t = *Bound(active_unit_);
  // The format is compared as well as the size, since a device texture cannot change its format in
  // place.
  if (level == 0 && (t.device_id == 0 || t.width != width || t.height != height || t.format != format ||
                     !t.compressed)) {
    DestroyDeviceTexture(t);
    t.width = width;
    t.height = height;
    t.levels = LevelCount(width, height);
    t.compressed = true;
    t.format = format;
    t.has_colour = true;
    t.has_alpha = alpha;
    t.internal_format = internalformat;
    t.device_id = device_->CreateTexture(width, height, t.levels, format, false);
    t.present.assign(size_t(t.levels), false);
  }
  if (t.device_id == 0) return Error(kInvalidValue, "glCompressedTexImage2D level size");
  if (level >= t.levels || t.format != format || width != std::max(1, t.width >> level) ||
      height != std::max(1, t.height >> level))
    return Error(kInvalidValue, "glCompressedTexImage2D level size");
  uint32_t pitch = gfx::RowPitch(format, unsigned(width));
  // The smallest buffer that holds the level, computed in 64 bits. A larger image_size is
  // accepted; a smaller one, or a null pointer, is refused before the device reads anything.
  uint64_t need = uint64_t(gfx::RowCount(format, unsigned(height))) * pitch;
  if (uint64_t(image_size) < need || !data) return Error(kInvalidValue, "glCompressedTexImage2D size");
  // The guest says its buffer holds image_size bytes: all of them are checked.
  if (read_check_) read_check_(data, 0, image_size);
  t.present[size_t(level)] = true;
  device_->UpdateTexture(t.device_id, level, gfx::Rect{0, 0, width, height}, data, pitch);
}

void Context::TexGeni(uint32_t coord, uint32_t pname, uint32_t mode) {
  if (inside_) return Error(kInvalidOperation, "glTexGeni");
  // Sphere mapping exists only for S and T. The comparison relies on the coordinates being
  // numbered S, T, R, Q, as does the index into gen_mode.
  bool mode_ok = mode == kEyeLinear || mode == kObjectLinear || (mode == kSphereMap && coord <= kT);
  if (coord < kS || coord > kQ || pname != kTextureGenMode || !mode_ok) return Error(kInvalidEnum, "glTexGeni");
  units_[active_unit_].gen_mode[coord - kS] = mode;
}

uint32_t Context::TexGenMode(uint32_t coord) const {
  return coord >= kS && coord <= kQ ? units_[active_unit_].gen_mode[coord - kS] : 0;
}

// Stores environment state for the active unit; ApplyEnvironment and Combine turn it into device
// operations when textures are applied. A refused value leaves the old one in place.
void Context::TexEnv(uint32_t target, uint32_t pname, const float* p) {
  if (target != kTextureEnv) return Unsupported("glTexEnv target", target);
  Unit& u = units_[active_unit_];
  uint32_t v = FloatToU32(p[0]);
  auto bad = [this] { Error(kInvalidEnum, "glTexEnv"); };
  switch (pname) {
    case kTextureEnvMode:
      if (!IsEnvMode(v)) return bad();
      u.env_mode = v;
      return;
    case kCombineRgb:
      if (!IsCombineFunction(v, false)) return bad();
      u.combine_rgb = v;
      return;
    case kCombineAlpha:
      if (!IsCombineFunction(v, true)) return bad();
      u.combine_alpha = v;
      return;
    case kTextureEnvColor:
      for (int i = 0; i < 4; i++) u.env_colour[i] = std::clamp(p[i], 0.0f, 1.0f);
      return;
    case kRgbScale: case kAlphaScale:
      // The scales must be exactly 1, 2 or 4, which lets Combine compare them with == later.
      if (p[0] != 1 && p[0] != 2 && p[0] != 4) return Error(kInvalidValue, "glTexEnv");
      (pname == kRgbScale ? u.rgb_scale : u.alpha_scale) = p[0];
      return;
    default: break;
  }
  // The three sources and three operands have consecutive enum values, so the distance from the
  // first is the array index: kSource2Rgb sets rgb_source[2].
  if (pname >= kSource0Rgb && pname <= kSource2Rgb) {
    if (!IsCombineSource(v)) return bad();
    u.rgb_source[pname - kSource0Rgb] = v;
  } else if (pname >= kSource0Alpha && pname <= kSource2Alpha) {
    if (!IsCombineSource(v)) return bad();
    u.alpha_source[pname - kSource0Alpha] = v;
  } else if (pname >= kOperand0Rgb && pname <= kOperand2Rgb) {
    if (!IsCombineOperand(v, false)) return bad();
    u.rgb_operand[pname - kOperand0Rgb] = v;
  } else if (pname >= kOperand0Alpha && pname <= kOperand2Alpha) {
    if (!IsCombineOperand(v, true)) return bad();
    u.alpha_operand[pname - kOperand0Alpha] = v;
  } else {
    bad();
  }
}

void Context::ActiveTexture(uint32_t unit) {
  // The subtraction is unsigned, so a value below kTexture0 wraps to a huge number and fails the
  // same test as one above the fourth unit.
  if (unit - kTexture0 > 3) return Error(kInvalidEnum, "glActiveTextureARB");
  active_unit_ = int(unit - kTexture0);
}

// Kept apart from active_unit_ because OpenGL uses it to select the unit for texture coordinate
// arrays, while binds, parameters and environments follow ActiveTexture.
void Context::ClientActiveTexture(uint32_t unit) {
  if (unit - kTexture0 > 3) return Error(kInvalidEnum, "glClientActiveTextureARB");
  client_active_unit_ = int(unit - kTexture0);
}

// Translates one half of a unit's combiner, colour or alpha, into a device operation and its
// arguments. a0 is written only for interpolation, and factor only when the constant colour is
// read, so the caller must set them up beforehand.
void Context::Combine(const Unit& u, bool alpha, uint32_t* op, uint32_t* a0, uint32_t* a1, uint32_t* a2,
                      uint32_t* factor, bool* factor_set) {
  const uint32_t* src = alpha ? u.alpha_source : u.rgb_source;
  const uint32_t* opnd = alpha ? u.alpha_operand : u.rgb_operand;
  uint32_t fn = alpha ? u.combine_alpha : u.combine_rgb;
  float scale = alpha ? u.alpha_scale : u.rgb_scale;
  // Builds a device argument: 0 is the primary colour, 1 the previous result, 2 the texture, 3 the
  // constant. Adding 0x10 inverts it and 0x20 spreads its alpha over the colour. A texture source
  // with kOneMinusSrcAlpha in the colour half gives 0x32. The alpha half needs no 0x20.
  auto arg = [&](int i) {
    uint32_t a;
    switch (src[i]) {
      case kTexture: a = 2; break;
      case kPrevious: a = 1; break;
      case kPrimaryColor: a = 0; break;
      default:
        a = 3;
        if (src[i] == kConstant) {
          *factor = PackArgb(u.env_colour);
          *factor_set = true;
        }
    }
    if (opnd[i] == kOneMinusSrcColor || opnd[i] == kOneMinusSrcAlpha) a += 0x10;
    if (!alpha && (opnd[i] == kSrcAlpha || opnd[i] == kOneMinusSrcAlpha)) a += 0x20;
    return a;
  };
  *a1 = arg(0);
  *a2 = arg(1);
  bool check_scale = true;
  switch (fn) {
    case kReplace: *op = 2; break;
    case kModulate:
      *op = scale == 4 ? 6 : scale == 2 ? 5 : 4;
      // The three modulate operations cover scales 1, 2 and 4, so there is no scale left to
      // report.
      check_scale = false;
      break;
    case kAdd: *op = 7; break;
    case kAddSigned:
      if (scale == 2) {
        *op = 9;
        check_scale = false;
      } else {
        *op = 8;
      }
      break;
    case kSubtract: *op = 10; break;
    // OpenGL weights source 0 against source 1 by source 2; the device takes that weight in its
    // separate argument 0.
    case kInterpolate:
      *op = 26;
      *a0 = arg(2);
      break;
    case kDot3Rgb: case kDot3Rgba: *op = 24; break;
    default:
      Note("GL_COMBINE function", fn);
      *op = 2;
  }
  // A legal scale the device has no operation for: drawn at scale 1.
  if (check_scale && scale != 1) Note("GL_COMBINE scale with this function", fn);
}

void Context::ApplyEnvironment(int stage, const Unit& u, const Texture& t, uint32_t* factor, bool* factor_set) {
  // The defaults pass the previous result through: operation 2 selects argument 1, and argument 1
  // is the previous result. Each mode below changes only what it needs, so a channel the texture
  // lacks stays as it came.
  uint32_t cop = 2, ca1 = 1, ca2 = 1, ca0 = 1, aop = 2, aa1 = 1, aa2 = 1, aa0 = 1;
  switch (u.env_mode) {
    case kReplace:
      if (t.has_colour) ca1 = 2;
      if (t.has_alpha) aa1 = 2;
      break;
    case kModulate:
      if (t.has_colour) ca1 = 2, cop = 4;
      if (t.has_alpha) aa1 = 2, aop = 4;
      break;
    case kAdd:
      if (t.has_colour) ca1 = 2, cop = 7;
      // OpenGL's add mode adds only colours; alpha is multiplied, hence operation 4 here.
      if (t.has_alpha) aa1 = 2, aop = 4;
      break;
    // Decal mixes the texture over the incoming colour by the texture's alpha and leaves the
    // incoming alpha as it is, which is why the alpha defaults remain.
    case kDecal:
      ca1 = 2;
      cop = t.has_alpha ? 13 : 2;
      break;
    // Interpolates from the previous colour to the environment colour with the texture colour as
    // weight: texture 0 keeps the previous colour, texture 1 gives the environment colour.
    case kBlend:
      cop = 26;
      ca0 = 2;
      ca1 = 3;
      ca2 = 1;
      if (t.has_alpha) aa1 = 2, aop = 4;
      *factor = PackArgb(u.env_colour);
      *factor_set = true;
      break;
    case kCombine:
      Combine(u, false, &cop, &ca0, &ca1, &ca2, factor, factor_set);
      // This dot product also writes alpha, so the alpha combiner's own settings are bypassed and
      // the colour arguments are used for both halves.
      if (u.combine_rgb == kDot3Rgba) {
        aop = 24;
        aa1 = ca1;
        aa2 = ca2;
      } else {
        Combine(u, true, &aop, &aa0, &aa1, &aa2, factor, factor_set);
      }
      break;
    default:
      Note("GL_TEXTURE_ENV_MODE", u.env_mode);
      ca1 = aa1 = 2;
      cop = aop = 4;
  }
  // Every argument is sent, including those the operation ignores, so nothing from an earlier
  // environment stays in the stage.
  TSS(stage, 1, cop);
  TSS(stage, 2, ca1);
  TSS(stage, 3, ca2);
  TSS(stage, 26, ca0);
  TSS(stage, 4, aop);
  TSS(stage, 5, aa1);
  TSS(stage, 6, aa2);
  TSS(stage, 27, aa0);
}

// Programs the device stages for the next draw and returns how many are in use. The first loop
// finds the units that can really draw and the last of them, c; the second sets up stages 0 to c.
int Context::ApplyTextures() {
  bool complete[kUnits] = {};
  int c = -1;
  for (int i = 0; i < kUnits; i++) {
    const Unit& u = units_[i];
    Texture* t = u.enabled ? Bound(i) : nullptr;
    if (!t || t->device_id == 0) continue;
    // Without mipmapping only level 0 is needed. Otherwise the whole chain must be present: a 64 x
    // 64 texture needs all 7 levels, down to 1 x 1.
    bool mip_free = t->min_filter == kNearest || t->min_filter == kLinear;
    bool all = t->levels > 0 && std::all_of(t->present.begin(), t->present.end(), [](bool b) { return b; });
    complete[i] = t->levels > 0 && t->present[0] && (mip_free || all);
    // An incomplete texture draws as if texturing were off on its unit.
    if (complete[i]) c = i;
  }
  // With no usable texture, stage 0 outputs the primary colour (argument 0) and stage 1 ends the
  // chain.
  if (c < 0) {
    device_->SetTexture(0, 0);
    TSS(0, 1, 2);
    TSS(0, 2, 0);
    TSS(0, 4, 2);
    TSS(0, 5, 0);
    TSS(1, 1, 1);
    TSS(1, 4, 1);
    return 0;
  }
  uint32_t factor = 0;
  bool factor_set = false;
  for (int i = 0; i <= c; i++) {
    TSS(i, 11, i);
    // A gap between used units still needs a stage, because the next one reads its result. It
    // passes the previous result through without a texture.
    if (!complete[i]) {
      device_->SetTexture(i, 0);
      TSS(i, 1, 2);
      TSS(i, 2, 1);
      TSS(i, 4, 2);
      TSS(i, 5, 1);
      continue;
    }
    const Texture& t = *Bound(i);
    device_->SetTexture(i, t.device_id);
    bool aniso = t.max_anisotropy > 1;
    // Anisotropy replaces only linear filtering; a texture that asks for nearest keeps it.
    TSS(i, 16, t.mag_filter == kNearest ? 1 : aniso ? 5 : 2);
    bool linear_min = t.min_filter == kLinear || t.min_filter == kLinearMipmapNearest ||
                      t.min_filter == kLinearMipmapLinear;
    TSS(i, 17, linear_min ? (aniso ? 3 : 2) : 1);
    // The minification filter is split in two: filtering within a level above, and between levels
    // here. kNearestMipmapLinear gives 1 within a level and 3 between levels; the filters without
    // mipmaps give 1 here, which keeps sampling on level 0.
    TSS(i, 18, t.min_filter == kNearest || t.min_filter == kLinear ? 1
               : t.min_filter == kNearestMipmapLinear || t.min_filter == kLinearMipmapLinear ? 3
                                                                                                : 2);
    TSS(i, 21, std::max<uint32_t>(1, uint32_t(t.max_anisotropy)));
    // kClamp and kClampToEdge share one device mode, as the device textures carry no border texels
    // to blend in.
    TSS(i, 13, t.wrap_s == kRepeat ? 1 : 3);
    TSS(i, 14, t.wrap_t == kRepeat ? 1 : 3);
    ApplyEnvironment(i, units_[i], t, &factor, &factor_set);
  }
  if (factor_set) RS(60, factor);
  // Ends the chain after the last used stage; otherwise stages left over from a draw with more
  // textures would still take part.
  if (c + 1 < 8) {
    TSS(c + 1, 1, 1);
    TSS(c + 1, 4, 1);
  }
  return c + 1;
}

}  // namespace talvo::gl
