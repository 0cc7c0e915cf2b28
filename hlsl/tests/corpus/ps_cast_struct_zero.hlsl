// main ps_2_0
struct Out { float4 c : COLOR0; };
Out main(float4 c : COLOR0) {
  Out o = (Out)0;
  o.c += c;
  return o;
}
