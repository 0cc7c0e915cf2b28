// main ps_2_0
// expect: memory(3,49): error: dot takes 2 arguments, 1 given
float4 main(float4 c : COLOR0) : COLOR { return dot(c); }
