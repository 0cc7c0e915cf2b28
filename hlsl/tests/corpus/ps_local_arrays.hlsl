// main ps_2_0
float4 main(float2 uv : TEXCOORD0) : COLOR {
  float w[4] = { 0.1, 0.2, 0.3, 0.4 };
  float2 o[2];
  o[0] = uv;
  o[1] = uv.yx;
  float s = 0;
  for (int i = 0; i < 4; i++) s += w[i];
  return float4(o[0] + o[1], s, 1);
}
