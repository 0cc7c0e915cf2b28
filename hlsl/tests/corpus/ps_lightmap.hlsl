// main ps_2_0
sampler2D Diffuse : register(s0);
sampler2D Lightmap : register(s1);
float4 main(float2 uv0 : TEXCOORD0, float2 uv1 : TEXCOORD1, float4 vc : COLOR0) : COLOR {
  return tex2D(Diffuse, uv0) * tex2D(Lightmap, uv1) * 2 * vc;
}
