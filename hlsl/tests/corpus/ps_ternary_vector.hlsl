// main ps_2_0
float4 A;
float4 B;
float4 main(float4 c : COLOR0) : COLOR {
  float4 m = c > 0.5 ? A : B;
  bool4 q = c < 0.25;
  return m + (q ? 1 : 0);
}
