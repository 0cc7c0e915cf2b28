// main ps_3_0
sampler2D S2 : register(s0);
samplerCUBE SC : register(s1);
sampler3D S3 : register(s2);
sampler1D S1 : register(s3);
float4 main(float4 t : TEXCOORD0, float4 g : TEXCOORD1) : COLOR {
  float4 r = tex2D(S2, t.xy) + tex2Dbias(S2, t) + tex2Dproj(S2, t) + tex2Dgrad(S2, t.xy, g.xy, g.zw) + tex2Dlod(S2, t);
  r += texCUBE(SC, t.xyz) + texCUBEbias(SC, t) + texCUBEproj(SC, t) + texCUBEgrad(SC, t.xyz, g.xyz, g.xyz) + texCUBElod(SC, t);
  r += tex3D(S3, t.xyz) + tex3Dbias(S3, t) + tex3Dproj(S3, t) + tex3Dgrad(S3, t.xyz, g.xyz, g.xyz) + tex3Dlod(S3, t);
  r += tex1D(S1, t.x) + tex1Dbias(S1, t) + tex1Dproj(S1, t) + tex1Dgrad(S1, t.x, g.x, g.y) + tex1Dlod(S1, t);
  r += tex2D(S2, t.xy, g.xy, g.zw);
  return r;
}
