// main ps_2_0
struct Material { float4 diffuse; float4 specular; float power; };
struct Light { float3 dir; float4 color; };
float4 Shade(Material m, Light l, float3 n) {
  float d = saturate(dot(n, -l.dir));
  return m.diffuse * l.color * d + m.specular * pow(d, m.power);
}
float4 Diffuse;
float3 LightDir;
float4 main(float3 n : TEXCOORD0) : COLOR {
  Material m;
  m.diffuse = Diffuse;
  m.specular = float4(1, 1, 1, 1);
  m.power = 16;
  Light l = { LightDir, float4(1, 0.9, 0.8, 1) };
  return Shade(m, l, normalize(n));
}
