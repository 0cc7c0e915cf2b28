// main ps_2_0
sampler2D DiffuseMap : register(s0);
float4 main(float4 color : COLOR0, float2 uv : TEXCOORD0) : COLOR0 {
  return tex2D(DiffuseMap, uv) * color;
}
