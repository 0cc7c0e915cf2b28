// main vs_2_0
// Per-vertex directional light with ambient term and texture coordinates.
float4x4 WorldViewProj;
float4x4 World;
float3 LightDir;
float4 LightColor;
float4 Ambient;
struct VS_IN { float4 pos : POSITION; float3 normal : NORMAL; float2 uv : TEXCOORD0; };
struct VS_OUT { float4 pos : POSITION; float4 color : COLOR0; float2 uv : TEXCOORD0; };
VS_OUT main(VS_IN i) {
  VS_OUT o;
  o.pos = mul(i.pos, WorldViewProj);
  float3 n = normalize(mul(i.normal, (float3x3)World));
  o.color = Ambient + LightColor * saturate(dot(n, -LightDir));
  o.uv = i.uv;
  return o;
}
