// main vs_2_0
int Mode : register(i0);
float4x4 WVP;
float4 main(float4 p : POSITION, out float4 c : COLOR0) : POSITION {
  if (Mode == 0) c = float4(1, 0, 0, 1);
  else if (Mode == 1) c = float4(0, 1, 0, 1);
  else if (Mode == 2) { c = float4(0, 0, 1, 1); }
  else c = 1;
  return mul(p, WVP);
}
