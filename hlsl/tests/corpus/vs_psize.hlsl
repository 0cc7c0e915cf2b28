// main vs_2_0
float4x4 WVP;
float Size;
struct O { float4 p : POSITION; float s : PSIZE; float4 c : COLOR0; };
O main(float4 p : POSITION, float4 c : COLOR0) {
  O o;
  o.p = mul(p, WVP);
  o.s = Size / o.p.w;
  o.c = c;
  return o;
}
