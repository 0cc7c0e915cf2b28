// main ps_2_0
sampler2D Hdr;
float Exposure;
float4 main(float2 uv : TEXCOORD0) : COLOR {
  float3 c = tex2D(Hdr, uv).rgb * Exposure;
  c = c / (1 + c);
  c = pow(c, 1 / 2.2);
  return float4(c, 1);
}
