// main ps_2_0
static float Counter = 0;
static float4 Accum;
float4 Base;
float4 main(float4 c : COLOR0) : COLOR {
  Accum = Base;
  Counter += 1;
  return Accum * c + Counter;
}
