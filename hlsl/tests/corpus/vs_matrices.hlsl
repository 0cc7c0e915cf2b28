// main vs_3_0
row_major float4x4 RowWVP : register(c0);
float4x3 World43 : register(c4);
row_major float3x4 Tex34 : register(c8);
float4 main(float4 p : POSITION, out float3 w : TEXCOORD0, out float4 t : TEXCOORD1) : POSITION {
  w = mul(p, World43);
  t.xyz = mul(Tex34, p);
  t.w = 1;
  return mul(p, RowWVP);
}
