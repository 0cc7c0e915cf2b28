// main ps_2_0
struct S { float3 a; float b; };
static const S Const = { {1, 2, 3}, 4 };
float4 main(float2 p : TEXCOORD0) : COLOR {
  float2x2 m = { 1.0, 2.0, 3.0, 4.0 };
  float4 v = { p.xy, p };
  S s = { float3(1, 2, 3), 4 };
  float4 z = (float4)0;
  return v + float4(mul(p, m), s.b, Const.a.x) + z;
}
