// main ps_2_0
sampler2D Bump : register(s0);
samplerCUBE Sky : register(s1);
float Time;
float4 WaterColor;
float4 main(float2 uv : TEXCOORD0, float3 eye : TEXCOORD1) : COLOR {
  float2 s = uv + float2(Time * 0.05, Time * 0.03);
  float3 n = normalize(tex2D(Bump, s).xyz * 2 - 1 + tex2D(Bump, uv * 2 - s).xyz * 2 - 1);
  float3 r = reflect(normalize(eye), n.xzy);
  float fresnel = pow(1 - saturate(dot(-normalize(eye), n.xzy)), 5);
  return lerp(WaterColor, texCUBE(Sky, r), fresnel);
}
