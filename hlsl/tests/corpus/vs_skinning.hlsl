// main vs_2_0
// Four-bone matrix palette skinning.
float4x3 Bones[26] : register(c10);
float4x4 ViewProj : register(c0);
struct VS_IN {
  float4 pos : POSITION;
  float4 weights : BLENDWEIGHT;
  float4 indices : BLENDINDICES;
  float3 normal : NORMAL;
  float2 uv : TEXCOORD0;
};
struct VS_OUT { float4 pos : POSITION; float3 normal : TEXCOORD1; float2 uv : TEXCOORD0; };
VS_OUT main(VS_IN i) {
  VS_OUT o;
  int4 idx = D3DCOLORtoUBYTE4(i.indices);
  float3 p = 0;
  float3 n = 0;
  for (int k = 0; k < 4; k++) {
    p += mul(i.pos, Bones[idx[k]]) * i.weights[k];
    n += mul(i.normal, (float3x3)Bones[idx[k]]) * i.weights[k];
  }
  o.pos = mul(float4(p, 1), ViewProj);
  o.normal = normalize(n);
  o.uv = i.uv;
  return o;
}
