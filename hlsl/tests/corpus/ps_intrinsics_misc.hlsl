// main ps_3_0
float4x4 M;
float4 main(float4 a : TEXCOORD0, float4 b : TEXCOORD1) : COLOR {
  float4 r = 0;
  float s, c;
  sincos(a.x, s, c);
  r.x = s + c;
  float4 ip;
  r += modf(a, ip) + ip;
  float4 e;
  r += frexp(b + 1, e) + e;
  r.y += determinant(M);
  r += mul(transpose(M), a);
  r.z += all(a) ? 1 : 0;
  r.w += any(b > 0.5) ? 1 : 0;
  r += isnan(a) ? 0 : 1;
  r += isinf(b) ? 0 : 1;
  r += isfinite(a) ? 1 : 0;
  r.xy += ddx(a.xy) + ddy(b.xy) + fwidth(a.xy);
  return r;
}
