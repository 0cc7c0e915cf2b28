// main ps_3_0
int Mask : register(i1);
float4 main(float2 uv : TEXCOORD0) : COLOR {
  int x = (int)(uv.x * 255);
  int y = (x & 0x0F) | ((x >> 4) << 1);
  y ^= Mask;
  y = ~y % 7;
  uint u = 3u;
  return float4(y / 7.0, (float)u, 0, 1);
}
