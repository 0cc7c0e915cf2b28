// main vs_2_0
// glslang: rejects (writing a non-static global makes it a private copy here)
float4x4 WVP;
float4 Offset;
float4 main(float4 p : POSITION) : POSITION {
  Offset.w = 0;
  return mul(p + Offset, WVP);
}
