// Fixed-function vertex stage: vertex fetch from the batch's word buffer,
// pre-transformed or transformed positions, vertex colours, texture
// coordinates and point size. Bindings follow the backend's rules: on Vulkan
// the storage buffer is set 0 and the uniforms set 1; on Metal uniform
// buffers come first, then storage buffers.
#version 450

#ifdef TALVO_MSL
#define VERTICES_BINDING set = 0, binding = 1
#define UNIFORMS_BINDING set = 0, binding = 0
#else
#define VERTICES_BINDING set = 0, binding = 0
#define UNIFORMS_BINDING set = 1, binding = 0
#endif

layout(std430, VERTICES_BINDING) readonly buffer Vertices { uint vb[]; };

struct LightBlock {
  vec4 diffuse, specular, ambient, position, direction, atten, spot;
};

layout(std140, UNIFORMS_BINDING) uniform VsUniforms {
  mat4 world_view[4];
  mat4 normal_m[4];
  mat4 proj;
  mat4 tex[8];
  vec4 viewport;
  vec4 target;
  vec4 ambient;
  vec4 mat_diffuse, mat_ambient, mat_specular, mat_emissive;
  vec4 mat_power;
  vec4 fog;
  vec4 clip[8];
  LightBlock lights[8];
  ivec4 layout0, layout2;
  ivec4 tex_offset[2];
  ivec4 tex_size[2];
  ivec4 mode, mode2, mode3, mode4, mode5;
  ivec4 tci[2];
  ivec4 ttf[2];
  vec4 point;
};

layout(location = 0) out vec4 o_diff;
layout(location = 1) out vec4 o_spec;
layout(location = 2) flat out vec4 o_diff_flat;
layout(location = 3) flat out vec4 o_spec_flat;
layout(location = 4) out vec4 o_tc[8];
layout(location = 12) out float o_fog;

out gl_PerVertex {
  vec4 gl_Position;
  float gl_PointSize;
  float gl_ClipDistance[8];
};

float Rf(int b) { return uintBitsToFloat(vb[b >> 2]); }

vec4 Color(int b) {
  uint w = vb[b >> 2];
  return vec4(float((w >> 16) & 0xFFu), float((w >> 8) & 0xFFu), float(w & 0xFFu), float(w >> 24)) / 255.0;
}

void main() {
  int base = layout2.w + gl_VertexIndex * layout0.x;
  int pos = base + layout0.y;
  o_diff = layout0.w >= 0 ? Color(base + layout0.w) : vec4(1.0);
  o_spec = layout2.x >= 0 ? Color(base + layout2.x) : vec4(0.0);
  vec4 view_pos = vec4(0.0, 0.0, 0.0, 1.0);
  if (mode.x == 1) {
    float x = Rf(pos), y = Rf(pos + 4), z = Rf(pos + 8), rhw = Rf(pos + 12);
    float w = (rhw == 0.0 || isinf(rhw) || isnan(rhw)) ? 1.0 : 1.0 / rhw;
    float nx = ((x + 0.5) / target.x) * 2.0 - 1.0;
    float ny = 1.0 - ((y + 0.5) / target.y) * 2.0;
    gl_Position = vec4(nx * w, ny * w, z * w, w);
  } else {
    vec4 p = vec4(Rf(pos), Rf(pos + 4), Rf(pos + 8), mode.x == 2 ? Rf(pos + 12) : 1.0);
    view_pos = world_view[0] * p;
    vec4 c = proj * view_pos;
    c.x += c.w / viewport.z;
    c.y -= c.w / viewport.w;
    gl_Position = c;
  }
  o_diff_flat = o_diff;
  o_spec_flat = o_spec;
  o_fog = o_spec.a;
  for (int s = 0; s < 8; s++) {
    int set = tci[s >> 2][s & 3] & 7;
    int off = tex_offset[set >> 2][set & 3];
    int comps = tex_size[set >> 2][set & 3];
    vec4 t = vec4(0.0, 0.0, 0.0, 1.0);
    if (off >= 0) {
      for (int k = 0; k < comps && k < 4; k++) t[k] = Rf(base + off + 4 * k);
    }
    o_tc[s] = t;
  }
  for (int i = 0; i < 8; i++)
    gl_ClipDistance[i] = (mode.x != 1 && ((mode4.z >> i) & 1) != 0) ? dot(clip[i], view_pos) : 1.0;
  gl_PointSize = layout2.y >= 0 ? Rf(base + layout2.y) : point.x;
}
