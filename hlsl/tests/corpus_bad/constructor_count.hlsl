// main ps_2_0
// expect: memory(3,49): error: float4 constructor needs 4 components, 3 given
float4 main(float4 c : COLOR0) : COLOR { return float4(c.xy, 1); }
