// main vs_2_0
// expect: memory(4,54): error: mul: float3x4 by float3x4
float3x4 M;
float4 main(float4 p : POSITION) : POSITION { return mul(M, M); }
