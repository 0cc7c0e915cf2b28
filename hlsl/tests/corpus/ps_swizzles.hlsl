// main ps_2_0
// glslang: crashes (its HLSL front end fails on a multi-component matrix swizzle)
float4x4 M;
float4 main(float4 v : TEXCOORD0) : COLOR {
  float4 r = v.wzyx + v.rrgg + v.xxxx;
  r.xy = v.zw;
  r.w = M._m00 + M._44;
  float4x4 L = M;
  float2 d = L._m12_m21;
  r.z += d.x;
  float s = 2;
  r += s.xxxx;
  return r;
}
