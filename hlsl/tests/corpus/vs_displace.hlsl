// main vs_3_0
sampler2D Height : register(s0);
float4x4 WVP;
float Scale;
struct O { float4 pos : POSITION; float2 uv : TEXCOORD0; };
O main(float4 p : POSITION, float2 uv : TEXCOORD0) {
  O o;
  float h = tex2Dlod(Height, float4(uv, 0, 0)).r;
  p.y += h * Scale;
  o.pos = mul(p, WVP);
  o.uv = uv;
  return o;
}
