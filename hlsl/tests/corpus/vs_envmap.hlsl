// main vs_2_0
float4x4 WVP;
float4x4 World;
float3 Eye;
void main(in float4 p : POSITION, in float3 n : NORMAL, out float4 op : POSITION, out float3 r : TEXCOORD0) {
  op = mul(p, WVP);
  float3 wp = mul(p, World).xyz;
  float3 wn = normalize(mul(n, (float3x3)World));
  r = reflect(normalize(wp - Eye), wn);
}
