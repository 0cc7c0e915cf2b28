// main ps_2_0
sampler2D T;
half4 main(half2 uv : TEXCOORD0) : COLOR {
  half4 c = tex2D(T, uv);
  half3 g = c.rgb * (half)0.5;
  double d = 1.0l;
  return half4(g, c.a * (half)d);
}
