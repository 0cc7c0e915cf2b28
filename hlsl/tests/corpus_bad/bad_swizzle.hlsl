// main vs_2_0
// expect: memory(3,55): error: bad swizzle .xyzq of float4
float4 main(float4 p : POSITION) : POSITION { return p.xyzq; }
