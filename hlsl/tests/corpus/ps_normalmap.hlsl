// main ps_2_0
sampler2D NormalMap : register(s0);
sampler2D ColorMap : register(s1);
float3 LightDir;
float4 main(float2 uv : TEXCOORD0, float3 t : TEXCOORD1, float3 b : TEXCOORD2, float3 n : TEXCOORD3) : COLOR {
  float3 tn = tex2D(NormalMap, uv).xyz * 2 - 1;
  float3x3 tbn = float3x3(normalize(t), normalize(b), normalize(n));
  float3 N = normalize(mul(tn, tbn));
  float d = saturate(dot(N, -LightDir));
  return tex2D(ColorMap, uv) * d;
}
