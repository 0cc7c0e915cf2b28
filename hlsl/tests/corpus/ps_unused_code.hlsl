// main ps_2_0
// glslang: rejects (it checks functions the entry point never calls)
// Functions and globals the entry point never reaches are neither checked nor written.
float4 Unused;
float Broken() { return undefined_value; }
float4 main(float4 c : COLOR0) : COLOR { return c; }
