// main ps_2_0
sampler2D Tex;
float4 main(float2 uv : TEXCOORD0, out float depth : DEPTH) : COLOR {
  float4 c = tex2D(Tex, uv);
  depth = c.a;
  return c;
}
