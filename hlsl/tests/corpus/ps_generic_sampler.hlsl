// main ps_2_0
sampler Tex;
float4 Sample(sampler2D s, float2 uv) { return tex2D(s, uv); }
float4 main(float2 uv : TEXCOORD0) : COLOR {
  return tex2D(Tex, uv) + Sample(Tex, uv * 2);
}
