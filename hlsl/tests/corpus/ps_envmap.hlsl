// main ps_2_0
samplerCUBE Env : register(s0);
sampler2D Base : register(s1);
float Reflectivity;
float4 main(float3 r : TEXCOORD0, float2 uv : TEXCOORD1) : COLOR {
  float4 e = texCUBE(Env, r);
  float4 b = tex2D(Base, uv);
  return lerp(b, e, Reflectivity * b.a);
}
