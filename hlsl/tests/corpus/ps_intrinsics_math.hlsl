// main ps_3_0
float4 P;
float4 main(float4 a : TEXCOORD0, float4 b : TEXCOORD1) : COLOR {
  float4 r = abs(a) + acos(saturate(b)) + asin(saturate(a)) + atan(a) + atan2(a, b + 1);
  r += ceil(a) + floor(b) + frac(a) + round(b) + trunc(a) + sign(b);
  r += clamp(a, -1, 1) + max(a, b) + min(a, b) + step(a, b) + smoothstep(0, 1, a);
  r += cos(a) + cosh(b * 0.1) + sin(a) + sinh(b * 0.1) + tan(a * 0.1) + tanh(b);
  r += degrees(a) + radians(b) + exp(a * 0.1) + exp2(b * 0.1) + log(a + 2) + log10(b + 2) + log2(a + 3);
  r += fmod(a, b + 2) + pow(a, 2) + rsqrt(b + 1) + sqrt(a) + ldexp(a, 2);
  r.xyz += cross(a.xyz, b.xyz) + normalize(a.xyz) + reflect(a.xyz, b.xyz) + refract(a.xyz, b.xyz, 0.5);
  r.x += distance(a, b) + dot(a, b) + length(a);
  r.xyz += faceforward(a.xyz, b.xyz, P.xyz);
  r += lerp(a, b, 0.25);
  return r;
}
