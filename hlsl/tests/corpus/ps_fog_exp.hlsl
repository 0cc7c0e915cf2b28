// main ps_2_0
sampler2D Tex;
float4 FogColor;
float FogDensity;
float4 main(float2 uv : TEXCOORD0, float depth : TEXCOORD1) : COLOR {
  float4 c = tex2D(Tex, uv);
  float f = exp(-FogDensity * depth);
  f = clamp(f * f, 0, 1);
  c.rgb = lerp(FogColor.rgb, c.rgb, f);
  return c;
}
