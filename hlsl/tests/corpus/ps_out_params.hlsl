// main ps_2_0
void Split(float4 c, out float3 rgb, out float a) { rgb = c.rgb; a = c.a; }
void Scale(inout float3 v, float k) { v *= k; }
sampler2D T;
float4 main(float2 uv : TEXCOORD0) : COLOR {
  float3 rgb; float a;
  Split(tex2D(T, uv), rgb, a);
  Scale(rgb, 2);
  return float4(rgb, a);
}
