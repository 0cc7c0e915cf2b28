// main vs_2_0
static const float PI = 3.14159265;
static const float3 Axis = { 0, 1, 0 };
static const float2x2 Rot = { 0.8, -0.6, 0.6, 0.8 };
float Time;
float4x4 WVP;
float4 main(float4 p : POSITION) : POSITION {
  float a = Time * 2 * PI;
  float2 xz = mul(p.xz, Rot);
  p.xz = xz * cos(a);
  p.xyz += Axis * sin(a);
  return mul(p, WVP);
}
