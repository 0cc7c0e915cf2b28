// main vs_3_0
sampler2D S2 : register(s0);
samplerCUBE SC : register(s1);
sampler3D S3 : register(s2);
float4 main(float4 p : POSITION, float4 t : TEXCOORD0, out float4 c : COLOR0) : POSITION {
  c = tex2Dlod(S2, t) + texCUBElod(SC, t) + tex3Dlod(S3, t);
  return p;
}
