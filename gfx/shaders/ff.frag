// Fixed-function fragment stage: the eight-stage texture combiner, specular
// add, alpha test and fog blend. Samplers are set 2 and the uniforms set 3
// on Vulkan; on Metal textures, samplers and buffers are counted apart.
#version 450

#ifdef TALVO_MSL
#define SAMPLER_SET 0
#define UNIFORMS_BINDING set = 0, binding = 0
#else
#define SAMPLER_SET 2
#define UNIFORMS_BINDING set = 3, binding = 0
#endif

layout(set = SAMPLER_SET, binding = 0) uniform sampler2D t0;
layout(set = SAMPLER_SET, binding = 1) uniform sampler2D t1;
layout(set = SAMPLER_SET, binding = 2) uniform sampler2D t2;
layout(set = SAMPLER_SET, binding = 3) uniform sampler2D t3;
layout(set = SAMPLER_SET, binding = 4) uniform sampler2D t4;
layout(set = SAMPLER_SET, binding = 5) uniform sampler2D t5;
layout(set = SAMPLER_SET, binding = 6) uniform sampler2D t6;
layout(set = SAMPLER_SET, binding = 7) uniform sampler2D t7;

struct FsBlock {
  ivec4 color[8];
  ivec4 alpha[8];
  ivec4 stage[8];
  vec4 tfactor;
  vec4 fog_color;
  vec4 fog;
  ivec4 mode;
  ivec4 mode2;
};

// The block is read at an index held in its own mode2.w, which the device
// keeps 0: an index no compiler can know. lavapipe (Mesa 22) compiles a new
// copy of a shader whose branches depend on uniforms at constant offsets alone
// each time those uniforms change, and keeps every copy as long as the
// pipeline: memory and frame time would grow with every frame.
layout(std140, UNIFORMS_BINDING) uniform FsUniforms { FsBlock fs_block[1]; };
#define U fs_block[fs_block[0].mode2.w]


layout(location = 0) in vec4 i_diff;
layout(location = 1) in vec4 i_spec;
layout(location = 2) flat in vec4 i_diff_flat;
layout(location = 3) flat in vec4 i_spec_flat;
layout(location = 4) in vec4 i_tc[8];
layout(location = 12) in float i_fog;

layout(location = 0) out vec4 o_color;

vec4 Sample(int s, vec2 uv) {
  switch (s) {
    case 0: return texture(t0, uv);
    case 1: return texture(t1, uv);
    case 2: return texture(t2, uv);
    case 3: return texture(t3, uv);
    case 4: return texture(t4, uv);
    case 5: return texture(t5, uv);
    case 6: return texture(t6, uv);
    default: return texture(t7, uv);
  }
}

vec4 diff, spec, cur, temp, tex;

vec4 Arg(int code) {
  vec4 v;
  switch (code & 15) {
    case 0: v = diff; break;
    case 1: v = cur; break;
    case 2: v = tex; break;
    case 3: v = U.tfactor; break;
    case 4: v = spec; break;
    case 5: v = temp; break;
    default: v = vec4(0.0); break;
  }
  if ((code & 0x20) != 0) v = vec4(v.a);
  if ((code & 0x10) != 0) v = 1.0 - v;
  return v;
}

vec4 Op(int op, vec4 a1, vec4 a2, vec4 a0) {
  switch (op) {
    case 2: return a1;
    case 3: return a2;
    case 4: return a1 * a2;
    case 5: return a1 * a2 * 2.0;
    case 6: return a1 * a2 * 4.0;
    case 7: return a1 + a2;
    case 8: return a1 + a2 - 0.5;
    case 9: return (a1 + a2 - 0.5) * 2.0;
    case 10: return a1 - a2;
    case 11: return a1 + a2 - a1 * a2;
    case 12: return mix(a2, a1, diff.a);
    case 13: return mix(a2, a1, tex.a);
    case 14: return mix(a2, a1, U.tfactor.a);
    case 15: return a1 + a2 * (1.0 - tex.a);
    case 16: return mix(a2, a1, cur.a);
    case 17: return a1;
    case 18: return vec4(a1.rgb + a2.rgb * a1.a, a1.a);
    case 19: return vec4(a1.rgb * a2.rgb + a1.a, a1.a);
    case 20: return vec4(a2.rgb * (1.0 - a1.a) + a1.rgb, a1.a);
    case 21: return vec4((1.0 - a1.rgb) * a2.rgb + a1.a, a1.a);
    case 24: return vec4(clamp(4.0 * dot(a1.rgb - 0.5, a2.rgb - 0.5), 0.0, 1.0));
    case 25: return a0 + a1 * a2;
    case 26: return mix(a2, a1, a0);
    default: return a1;
  }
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

bool AlphaPass(float a) {
  int v = int(roundEven(clamp(a, 0.0, 1.0) * 255.0));
  int ref = U.mode.y;
  switch (U.mode.x) {
    case 1: return false;
    case 2: return v < ref;
    case 3: return v == ref;
    case 4: return v <= ref;
    case 5: return v > ref;
    case 6: return v != ref;
    case 7: return v >= ref;
    default: return true;
  }
}

void main() {
  diff = U.mode2.x != 0 ? i_diff_flat : i_diff;
  spec = U.mode2.x != 0 ? i_spec_flat : i_spec;
  cur = diff;
  temp = vec4(0.0);
  for (int s = 0; s < 8; s++) {
    int cop = U.color[s].x;
    if (cop == 1) break;
    vec4 tc = i_tc[s];
    vec2 uv = U.stage[s].z >= 0 ? tc.xy / tc[U.stage[s].z] : tc.xy;
    tex = vec4(0.0, 0.0, 0.0, 1.0);
    if (U.stage[s].y != 0) tex = Sample(s, uv);
    vec3 rgb = clamp(Op(cop, Arg(U.color[s].y), Arg(U.color[s].z), Arg(U.color[s].w)).rgb, 0.0, 1.0);
    float al = cur.a;
    if (U.alpha[s].x != 1)
      al = clamp(Op(U.alpha[s].x, Arg(U.alpha[s].y), Arg(U.alpha[s].z), Arg(U.alpha[s].w)).a, 0.0, 1.0);
    if (cop == 24) al = rgb.x;
    if (U.stage[s].x == 5)
      temp = vec4(rgb, al);
    else
      cur = vec4(rgb, al);
  }
  if (U.mode2.y != 0) cur.rgb = clamp(cur.rgb + spec.rgb, 0.0, 1.0);
  if (!AlphaPass(cur.a)) discard;
  if (U.mode.z != 0) {
    float f = U.mode.z == 2 ? FogFactor(U.mode.w, i_fog) : i_fog;
    cur.rgb = U.fog_color.rgb + (cur.rgb - U.fog_color.rgb) * clamp(f, 0.0, 1.0);
  }
  o_color = cur;
}
