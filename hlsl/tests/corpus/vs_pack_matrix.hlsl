// main vs_2_0
#pragma pack_matrix(row_major)
float4x4 WVP;
#pragma pack_matrix(column_major)
float4x4 Tex;
void main(float4 p : POSITION, float2 uv : TEXCOORD0, out float4 op : POSITION, out float4 ouv : TEXCOORD0) {
  op = mul(p, WVP);
  ouv = mul(float4(uv, 0, 1), Tex);
}
