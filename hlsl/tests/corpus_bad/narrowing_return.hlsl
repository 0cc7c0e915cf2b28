// main ps_2_0
// expect: memory(3,57): error: cannot convert float2 to float3 (initializer)
float4 main(float2 uv : TEXCOORD0) : COLOR { float3 c = uv; return float4(c, 1); }
