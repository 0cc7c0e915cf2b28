// main ps_2_0
sampler2D Tex;
float Cutoff;
float4 main(float2 uv : TEXCOORD0) : COLOR {
  float4 c = tex2D(Tex, uv);
  clip(c.a - Cutoff);
  return c;
}
