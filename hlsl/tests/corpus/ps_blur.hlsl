// main ps_2_0
// Separable blur with offsets and weights in constant arrays.
sampler2D Src : register(s0);
float2 Offsets[5];
static const float Weights[5] = { 0.0625, 0.25, 0.375, 0.25, 0.0625 };
float4 main(float2 uv : TEXCOORD0) : COLOR {
  float4 sum = 0;
  for (int i = 0; i < 5; i++) sum += tex2D(Src, uv + Offsets[i]) * Weights[i];
  return sum;
}
