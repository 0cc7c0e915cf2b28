// Fixed-function vertex stage: vertex fetch from the batch's word buffer,
// pre-transformed or transformed and blended positions, per-vertex lighting
// with material sources, fog, texture-coordinate generation and transform,
// user clip planes and point size. Bindings follow the backend's rules: on Vulkan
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

struct VsBlock {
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

// The block is read at an index held in its own mode5.w, which the device
// keeps 0: an index no compiler can know. lavapipe (Mesa 22) compiles a new
// copy of a shader whose branches depend on uniforms at constant offsets alone
// each time those uniforms change, and keeps every copy as long as the
// pipeline: memory and frame time would grow with every frame.
layout(std140, UNIFORMS_BINDING) uniform VsUniforms { VsBlock vs_block[1]; };
#define U vs_block[vs_block[0].mode5.w]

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

float FogFactor(int m, float d) {
  if (m == 1) return exp(-d * U.fog.z);
  if (m == 2) return exp(-(d * U.fog.z) * (d * U.fog.z));
  if (m == 3) {
    if (U.fog.x == U.fog.y) return d < U.fog.y ? 1.0 : 0.0;
    return (U.fog.y - d) / (U.fog.y - U.fog.x);
  }
  return 1.0;
}

// A material colour from the vertex when colour vertex names a colour the
// vertex has, else from the material.
vec4 Source(int code, vec4 material, vec4 diffuse, vec4 specular) {
  if (U.mode2.x == 0) return material;
  if (code == 1 && U.layout0.w >= 0) return diffuse;
  if (code == 2 && U.layout2.x >= 0) return specular;
  return material;
}

void main() {
  int base = U.layout2.w + gl_VertexIndex * U.layout0.x;
  int pos = base + U.layout0.y;
  vec4 diffuse = U.layout0.w >= 0 ? Color(base + U.layout0.w) : vec4(1.0);
  vec4 specular = U.layout2.x >= 0 ? Color(base + U.layout2.x) : vec4(0.0);
  vec3 n = U.layout0.z >= 0 ? vec3(Rf(base + U.layout0.z), Rf(base + U.layout0.z + 4), Rf(base + U.layout0.z + 8)) : vec3(0.0);
  vec4 view_pos = vec4(0.0, 0.0, 0.0, 1.0);
  vec3 view_n = vec3(0.0);
  float table_depth;
  if (U.mode.x == 1) {
    float x = Rf(pos), y = Rf(pos + 4), z = Rf(pos + 8), rhw = Rf(pos + 12);
    float w = (rhw == 0.0 || isinf(rhw) || isnan(rhw)) ? 1.0 : 1.0 / rhw;
    float nx = ((x + 0.5) / U.target.x) * 2.0 - 1.0;
    float ny = 1.0 - ((y + 0.5) / U.target.y) * 2.0;
    gl_Position = vec4(nx * w, ny * w, z * w, w);
    table_depth = U.target.z != 0.0 ? w : z;
  } else {
    vec4 p = vec4(Rf(pos), Rf(pos + 4), Rf(pos + 8), U.mode.x == 2 ? Rf(pos + 12) : 1.0);
    int nb = U.mode4.y;
    if (nb > 0) {
      // Blending: the last matrix takes what the stored weights leave.
      float rest = 1.0;
      view_pos = vec4(0.0);
      for (int i = 0; i < nb; i++) {
        float wt = i < U.layout2.z ? Rf(pos + 12 + 4 * i) : 0.0;
        view_pos += (U.world_view[i] * p) * wt;
        view_n += (U.normal_m[i] * vec4(n, 0.0)).xyz * wt;
        rest -= wt;
      }
      view_pos += (U.world_view[nb] * p) * rest;
      view_n += (U.normal_m[nb] * vec4(n, 0.0)).xyz * rest;
    } else {
      view_pos = U.world_view[0] * p;
      view_n = (U.normal_m[0] * vec4(n, 0.0)).xyz;
    }
    if (U.mode.z != 0 && view_n != vec3(0.0)) view_n = normalize(view_n);
    vec4 c = U.proj * view_pos;
    table_depth = U.target.z != 0.0 ? view_pos.z / view_pos.w : c.z / c.w;
    c.x += c.w / U.viewport.z;
    c.y -= c.w / U.viewport.w;
    gl_Position = c;
  }
  vec3 P = view_pos.xyz / view_pos.w;

  if (U.mode.y != 0 && U.mode.x != 1) {
    vec4 md = Source(U.mode2.y, U.mat_diffuse, diffuse, specular);
    vec4 ms = Source(U.mode2.z, U.mat_specular, diffuse, specular);
    vec4 ma = Source(U.mode2.w, U.mat_ambient, diffuse, specular);
    vec4 me = Source(U.mode3.x, U.mat_emissive, diffuse, specular);
    vec3 V = U.mode.w != 0 ? normalize(-P) : vec3(0.0, 0.0, -1.0);
    vec3 amb = U.ambient.xyz, dsum = vec3(0.0), ssum = vec3(0.0);
    for (int i = 0; i < U.mode4.w; i++) {
      int type = int(U.lights[i].atten.w);
      float att = 1.0;
      vec3 L;
      if (type == 3) {
        L = U.lights[i].direction.xyz;
      } else {
        vec3 d = U.lights[i].position.xyz - P;
        float dist = length(d);
        if (dist > U.lights[i].position.w) continue;  // out of range: not even U.ambient
        L = dist > 0.0 ? d / dist : vec3(0.0, 0.0, 1.0);
        float den = U.lights[i].atten.x + U.lights[i].atten.y * dist + U.lights[i].atten.z * dist * dist;
        if (den > 0.0) att = 1.0 / den;
        if (type == 2) {
          float rho = dot(L, U.lights[i].direction.xyz);
          if (rho <= U.lights[i].spot.y)
            att = 0.0;
          else if (rho < U.lights[i].spot.x)
            att *= pow((rho - U.lights[i].spot.y) / (U.lights[i].spot.x - U.lights[i].spot.y), U.lights[i].direction.w);
        }
      }
      amb += U.lights[i].ambient.xyz * att;
      float ndl = dot(view_n, L);
      if (ndl > 0.0) {
        dsum += U.lights[i].diffuse.xyz * ndl * att;
        if (U.mode4.x != 0) {
          float ndh = dot(view_n, normalize(L + V));
          if (ndh > 0.0) ssum += U.lights[i].specular.xyz * pow(ndh, U.mat_power.x) * att;
        }
      }
    }
    diffuse = vec4(clamp(me.xyz + ma.xyz * amb + md.xyz * dsum, 0.0, 1.0), md.w);
    specular = vec4(clamp(ms.xyz * ssum, 0.0, 1.0), ms.w);
  }
  o_diff = o_diff_flat = diffuse;
  o_spec = o_spec_flat = specular;

  if (U.mode5.x != 0 && U.mode3.z != 0)
    o_fog = table_depth;
  else if (U.mode5.x != 0 && U.mode3.y != 0 && U.mode.x != 1)
    o_fog = clamp(FogFactor(U.mode3.y, U.mode3.w != 0 ? length(P) : P.z), 0.0, 1.0);
  else
    o_fog = specular.a;

  for (int s = 0; s < 8; s++) {
    int idx = U.tci[s >> 2][s & 3];
    int gen = idx >> 16, set = idx & 7;
    vec4 t = vec4(0.0, 0.0, 0.0, 1.0);
    int comps = 3;
    if (gen == 1) {
      t = vec4(view_n, 1.0);
    } else if (gen == 2) {
      t = vec4(P, 1.0);
    } else if (gen == 3) {
      vec3 E = U.mode.w != 0 ? normalize(-P) : vec3(0.0, 0.0, -1.0);
      t = vec4(view_n * 2.0 * dot(E, view_n) - E, 1.0);
    } else {
      int off = U.tex_offset[set >> 2][set & 3];
      comps = U.tex_size[set >> 2][set & 3];
      if (off >= 0)
        for (int k = 0; k < comps && k < 4; k++) t[k] = Rf(base + off + 4 * k);
    }
    if ((U.ttf[s >> 2][s & 3] & 0xFF) != 0) {
      // A 1 follows the coordinate's own components, so a two-component
      // coordinate meets the matrix's third row as its translation.
      if (comps == 1) t = vec4(t.x, 1.0, 0.0, 0.0);
      else if (comps == 2) t = vec4(t.xy, 1.0, 0.0);
      else if (comps == 3) t = vec4(t.xyz, 1.0);
      t = U.tex[s] * t;
    }
    o_tc[s] = t;
  }
  for (int i = 0; i < 8; i++)
    gl_ClipDistance[i] = (U.mode.x != 1 && ((U.mode4.z >> i) & 1) != 0) ? dot(U.clip[i], view_pos) : 1.0;
  gl_PointSize = U.layout2.y >= 0 ? Rf(base + U.layout2.y) : U.point.x;
}
