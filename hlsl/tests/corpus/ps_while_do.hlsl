// main ps_3_0
float Steps;
float4 main(float2 uv : TEXCOORD0) : COLOR {
  float x = uv.x;
  int n = 0;
  while (x < 1 && n < 16) { x *= 1.5; n++; }
  do { x -= 0.25; if (x < 0) break; } while (x > 0.5);
  [loop] for (int i = 0; i < (int)Steps; i++) { if (i == 3) continue; x += 0.01; }
  return float4(x, n / 16.0, 0, 1);
}
