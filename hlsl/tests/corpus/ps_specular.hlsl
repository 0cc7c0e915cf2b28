// main ps_2_0
float3 EyePos;
float3 LightDir;
float SpecPower;
float4 SpecColor;
sampler2D Gloss;
float4 main(float2 uv : TEXCOORD0, float3 n : TEXCOORD1, float3 wpos : TEXCOORD2) : COLOR {
  float3 N = normalize(n);
  float3 V = normalize(EyePos - wpos);
  float3 H = normalize(V - LightDir);
  float s = pow(saturate(dot(N, H)), SpecPower);
  float diff = saturate(dot(N, -LightDir));
  return diff + SpecColor * s * tex2D(Gloss, uv).a;
}
