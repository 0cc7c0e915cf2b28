// main ps_3_0
float4 main(float2 uv : TEXCOORD0_centroid, nointerpolation float4 id : TEXCOORD1, centroid float4 c : COLOR0) : COLOR {
  return float4(uv, 0, 1) * id + c;
}
