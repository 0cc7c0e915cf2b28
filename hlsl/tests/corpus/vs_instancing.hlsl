// main vs_3_0
float4x4 ViewProj;
struct VI { float4 p : POSITION; float4 r0 : TEXCOORD4; float4 r1 : TEXCOORD5; float4 r2 : TEXCOORD6; float4 col : COLOR0; };
struct VO { float4 p : POSITION; float4 col : COLOR0; };
VO main(VI i) {
  VO o;
  float4 w = float4(dot(i.p, i.r0), dot(i.p, i.r1), dot(i.p, i.r2), 1);
  o.p = mul(w, ViewProj);
  o.col = i.col;
  return o;
}
