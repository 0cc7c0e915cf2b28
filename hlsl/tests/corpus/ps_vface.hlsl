// main ps_3_0
float4 Front;
float4 Back;
float4 main(float face : VFACE, float2 pix : VPOS) : COLOR {
  float4 c = face > 0 ? Front : Back;
  c.rg += frac(pix / 8);
  return c;
}
