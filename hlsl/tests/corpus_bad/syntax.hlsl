// main ps_2_0
// expect: memory(3,52): error: unexpected ';'
float4 main(float4 c : COLOR0) : COLOR { return c +; }
