// main vs_2_0
float4x4 WVP;
float4x4 World;
struct VI { float4 p : POSITION; float3 n : NORMAL; float3 t : TANGENT; float3 b : BINORMAL; float2 uv : TEXCOORD0; };
struct VO { float4 p : POSITION; float2 uv : TEXCOORD0; float3 t : TEXCOORD1; float3 b : TEXCOORD2; float3 n : TEXCOORD3; };
VO main(VI i) {
  VO o;
  o.p = mul(i.p, WVP);
  float3x3 w = (float3x3)World;
  o.t = mul(i.t, w);
  o.b = mul(i.b, w);
  o.n = mul(i.n, w);
  o.uv = i.uv;
  return o;
}
