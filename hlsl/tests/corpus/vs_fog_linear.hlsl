// main vs_1_1
float4x4 WorldView;
float4x4 Proj;
float FogStart;
float FogEnd;
void main(float4 pos : POSITION, float4 col : COLOR0,
          out float4 opos : POSITION, out float4 ocol : COLOR0, out float fog : FOG) {
  float4 v = mul(pos, WorldView);
  opos = mul(v, Proj);
  ocol = col;
  fog = saturate((FogEnd - v.z) / (FogEnd - FogStart));
}
