// main ps_3_0
bool UseTexture : register(b0);
int Passes : register(i0);
sampler2D Tex;
float4 Tint;
float4 main(float2 uv : TEXCOORD0) : COLOR {
  float4 c = Tint;
  if (UseTexture) c *= tex2D(Tex, uv);
  for (int i = 0; i < Passes; i++) c.rgb *= 0.9;
  return c;
}
