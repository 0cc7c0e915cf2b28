// main ps_2_0
// expect: memory(3,32): error: void function returns a value
void main(float4 c : COLOR0) { return c; }
