// main ps_2_0
// expect: memory(3,63): error: cannot write to const k
float4 main(float4 c : COLOR0) : COLOR { const float k = 1; k = 2; return c * k; }
