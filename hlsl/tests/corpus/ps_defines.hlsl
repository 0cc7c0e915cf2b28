// main ps_2_0
#define SATURATE(x) clamp((x), 0.0, 1.0)
#define CAT(a, b) a##b
#define USE_DETAIL 1
sampler2D CAT(Base, Map);
#if USE_DETAIL && !defined(NO_DETAIL)
sampler2D DetailMap;
#endif
float4 main(float2 uv : TEXCOORD0) : COLOR {
  float4 c = tex2D(BaseMap, uv);
#ifdef USE_DETAIL
  c.rgb *= tex2D(DetailMap, uv * 8).rgb * 2;
#else
  c.rgb *= 0.5;
#endif
  return SATURATE(c);
}
