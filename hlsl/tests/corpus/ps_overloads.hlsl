// main ps_2_0
float Pick(float x) { return x; }
float Pick(float2 x) { return x.x + x.y; }
float Pick(float3 x) { return x.x + x.y + x.z; }
float4 main(float2 uv : TEXCOORD0, float3 n : TEXCOORD1) : COLOR {
  return float4(Pick(uv.x), Pick(uv), Pick(n), 1);
}
