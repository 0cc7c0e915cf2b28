// main ps_2_0
sampler2D ShadowMap : register(s0);
float Bias;
float4 main(float4 sc : TEXCOORD0, float4 col : COLOR0) : COLOR {
  float depth = tex2Dproj(ShadowMap, sc).r;
  float lit = (sc.z / sc.w - Bias) <= depth ? 1.0 : 0.4;
  return col * lit;
}
