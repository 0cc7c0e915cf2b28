// main ps_3_0
// Several point lights accumulated in a loop with attenuation.
#define NUM_LIGHTS 4
float3 LightPos[NUM_LIGHTS];
float3 LightColor[NUM_LIGHTS];
float4 LightRange[NUM_LIGHTS];
sampler2D Albedo : register(s0);
struct PS_IN { float2 uv : TEXCOORD0; float3 wpos : TEXCOORD1; float3 normal : TEXCOORD2; };
float Attenuate(float d, float range) {
  float a = saturate(1 - d / range);
  return a * a;
}
float4 main(PS_IN i) : COLOR0 {
  float3 n = normalize(i.normal);
  float3 total = 0;
  [unroll] for (int k = 0; k < NUM_LIGHTS; ++k) {
    float3 l = LightPos[k] - i.wpos;
    float d = length(l);
    total += LightColor[k] * saturate(dot(n, l / d)) * Attenuate(d, LightRange[k].x);
  }
  float4 base = tex2D(Albedo, i.uv);
  return float4(base.rgb * total, base.a);
}
