// main ps_2_0
float3 ToLinear(float3 c) { return c * c; }
float3 ToGamma(float3 c) { return sqrt(c); }
float Luma(float3 c) { return dot(c, float3(0.299, 0.587, 0.114)); }
float3 Desaturate(float3 c, float amount) { return lerp(c, Luma(c).xxx, amount); }
sampler2D Scene;
float Amount;
float4 main(float2 uv : TEXCOORD0) : COLOR {
  float3 c = ToLinear(tex2D(Scene, uv).rgb);
  c = Desaturate(c, Amount);
  return float4(ToGamma(c), 1);
}
