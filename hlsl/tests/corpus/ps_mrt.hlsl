// main ps_3_0
// Deferred G-buffer: three colour targets.
sampler2D Albedo;
struct PS_OUT { float4 albedo : COLOR0; float4 normal : COLOR1; float4 depth : COLOR2; };
PS_OUT main(float2 uv : TEXCOORD0, float3 n : TEXCOORD1, float z : TEXCOORD2) {
  PS_OUT o;
  o.albedo = tex2D(Albedo, uv);
  o.normal = float4(normalize(n) * 0.5 + 0.5, 1);
  o.depth = z;
  return o;
}
