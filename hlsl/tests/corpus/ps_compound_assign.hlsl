// main ps_2_0
float4 main(float4 c : COLOR0) : COLOR {
  int i = 3;
  i *= 1.5;
  float4x4 m = 1;
  m *= 2;
  float f = 7;
  f %= 2;
  float2 a[2] = { {1, 2}, {3, 4} };
  a[i - 3] += 0.5;
  return c * i + m[0] + f + a[0].x;
}
