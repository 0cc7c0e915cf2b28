// main vs_2_0
float4x4 WVP;
float4x4 TexMat[2];
void main(float4 p : POSITION, float2 uv0 : TEXCOORD0, float2 uv1 : TEXCOORD1,
          out float4 op : POSITION, out float2 o0 : TEXCOORD0, out float2 o1 : TEXCOORD1, out float4 col : COLOR1) {
  op = mul(p, WVP);
  o0 = mul(float4(uv0, 0, 1), TexMat[0]).xy;
  o1 = mul(float4(uv1, 0, 1), TexMat[1]).xy;
  col = float4(uv0, uv1);
}
