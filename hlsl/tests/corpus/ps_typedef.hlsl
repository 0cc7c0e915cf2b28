// main ps_2_0
typedef float4 color_t;
typedef vector<float, 2> coord_t;
color_t Tint;
color_t main(coord_t uv : TEXCOORD0) : COLOR {
  matrix<float, 2, 2> r = { 1, 0, 0, 1 };
  return Tint * float4(mul(uv, r), 0, 1);
}
