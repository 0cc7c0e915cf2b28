// main ps_2_0
float3 L;
float3 H;
float Shininess;
float4 main(float3 n : TEXCOORD0) : COLOR {
  float3 N = normalize(n);
  float4 c = lit(dot(N, L), dot(N, H), Shininess);
  return c.y + c.z;
}
