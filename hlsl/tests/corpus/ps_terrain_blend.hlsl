// main ps_2_0
// Terrain splatting: four layers weighted by a blend map.
sampler2D BlendMap : register(s0);
sampler2D Layer0 : register(s1);
sampler2D Layer1 : register(s2);
sampler2D Layer2 : register(s3);
sampler2D Layer3 : register(s4);
float DetailScale;
float4 main(float2 uv : TEXCOORD0, float2 detail_uv : TEXCOORD1) : COLOR {
  float4 w = tex2D(BlendMap, uv);
  float2 d = detail_uv * DetailScale;
  float4 c = tex2D(Layer0, d) * w.r + tex2D(Layer1, d) * w.g + tex2D(Layer2, d) * w.b;
  c = lerp(c, tex2D(Layer3, d), w.a);
  return c;
}
