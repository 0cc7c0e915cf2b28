// main ps_2_0
// expect: memory(3,53): error: undeclared identifier 'missing'
float4 main(float2 uv : TEXCOORD0) : COLOR { return missing * uv.x; }
