// main ps_3_0
sampler2D Layers[3] : register(s0);
float4 main(float2 uv : TEXCOORD0) : COLOR {
  return tex2D(Layers[0], uv) + tex2D(Layers[1], uv) * tex2D(Layers[2], uv);
}
