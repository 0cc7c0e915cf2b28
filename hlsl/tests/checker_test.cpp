// Checker: entry points, scopes, conversions, overloads, intrinsics and the
// classification of globals.
#include <gtest/gtest.h>

#include "hlsl/checker.h"
#include "hlsl/parser.h"
#include "hlsl/preprocessor.h"

namespace talvo::hlsl {
namespace {

// Feeds short HLSL sources through the preprocessor, parser and checker and compares what the
// checker decided. C does this and lets errors escape as exceptions, while ErrorOf and ExprOf turn
// them into strings, so one table can hold accepted and rejected code. Expression tests place an
// expression in a generated main and print the checked tree with its types and inserted
// conversions. The last two tests look directly at the annotated unit for storage classes, used
// structs, recorded calls and sampler dimensions. Unless told otherwise, the target is a 3.0 pixel
// shader whose entry point is main.
Target Ps() { return Target{Stage::Pixel, 3, 0}; }
Target Vs() { return Target{Stage::Vertex, 3, 0}; }

// The entry is a raw pointer obtained by checking this unit, so the two are kept together and the
// unit must outlive any use of the entry.
struct Checked {
  Unit unit;
  FuncDecl* entry = nullptr;
};

Checked C(const std::string& src, Target t = Ps(), const std::string& entry = "main") {
  Checked c;
  c.unit = Parse(Preprocess(src, {}), 0);
  // The checker writes its findings into the unit it is given, which is why tests read storage,
  // used flags and callees from there afterwards.
  c.entry = Check(c.unit, entry, t);
  return c;
}

// The result has the form line:column: message, so the tables check where an error is reported as
// well as its wording.
std::string ErrorOf(const std::string& src, Target t = Ps(), const std::string& entry = "main") {
  try {
    // Only the exception matters here; the checked unit is dropped.
    C(src, t, entry);
  } catch (const Error& e) {
    return std::to_string(e.loc.line) + ":" + std::to_string(e.loc.column) + ": " + e.message;
  }
  return "no error";
}

// The checked expression with its type, conversions shown as cvt<type>.
std::string Dump(const Expr& e) {
  std::string s;
  switch (e.kind) {
    // Conversions are nodes of their own in the checked tree. Printing them shows which operand
    // was converted and to what, which the result type alone would hide.
    case Expr::Convert: return "cvt<" + TypeName(e.type) + ">(" + Dump(*e.args[0]) + ")";
    case Expr::Literal:
      // to_string prints six decimals, so four characters turn 1.000000 into 1.00. Integer and
      // boolean literals print from the integer field, which is why true appears as 1:bool.
      return e.type.Floating() ? std::to_string(e.fvalue).substr(0, 4) + ":" + TypeName(e.type)
                               : std::to_string(e.ivalue) + ":" + TypeName(e.type);
    case Expr::Name: return e.name + ":" + TypeName(e.type);
    default:
      // The other nodes print their operands in brackets and then the result type. The operator or
      // function itself is left out, so i++ appears as [i:int]:int.
      for (const auto& a : e.args) s += (s.empty() ? "" : ", ") + Dump(*a);
      return "[" + s + "]:" + TypeName(e.type);
  }
}

// Checks the expression statement `expr;` in a pixel shader with the given declarations.
std::string ExprOf(const std::string& decls, const std::string& expr, Target t = Ps()) {
  try {
    // The expression is the last statement of the generated main, so the final element of the body
    // is the one to print.
    Checked c = C(decls + "\nvoid main() {\n" + expr + ";\n}", t);
    return Dump(*c.entry->body->stmts.back()->expr);
  } catch (const Error& e) {
    // The location is dropped because it would refer to the generated source, not to the text in
    // the table.
    return "error: " + e.message;
  }
}

// Names follow the types: m43 is float4x3 and h3 is half3. The struct with a sampler member and
// the sampler array exist for the cases on which sampler expressions a texture call accepts.
const char* kVars =
    "static float f; static half h; static int i; static bool b; static uint u; static float2 f2; static float3 f3;"
    "static float4 f4; static half3 h3; static int4 i4; static float3x3 m3; static float4x4 m4; static float4x3 m43;"
    "static float2x2 m2; static float3x4 m34; static float a[4];"
    "sampler s; sampler2D s2; sampler2D sa[3]; samplerCUBE sc; sampler3D s3;"
    "struct L { float3 d; sampler2D t; }; static L l;";

// Numeric operands of different widths meet at the smaller one: f3 + f2 cuts f3 to float2, and a
// scalar is spread to the vector's width. Assignment may narrow but not widen a vector, so f3 = f4
// passes and f4 = f3 does not. Literals are converted on the spot, with 2.7 becoming the int 2 and
// 0.5 the bool 1, and a half used as float is just relabelled without a conversion node.
TEST(HlslChecker, ConversionsAndOperatorTypes) {
  // Some pairs mark a boundary. f4.xy can be written but f4.xx cannot, since it names one
  // component twice. m4._m00 can be written, while the two-element m4._m00_m11 can only be read.
  // Zero-based _m00_m11 and one-based _11_22 give the same type, and _m33 is refused on a 3x3
  // matrix because its last zero-based index is 2. Compound assignments keep their operands
  // unconverted, as i *= f shows.
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"f3 = f4", "[f3:float3, cvt<float3>(f4:float4)]:float3"},
      {"f4 = f3", "error: cannot convert float3 to float4 (assignment)"},
      {"f4 = f", "[f4:float4, cvt<float4>(f:float)]:float4"},
      {"f = h", "[f:float, h:float]:float"},
      {"f = i", "[f:float, cvt<float>(i:int)]:float"},
      {"f = 1", "[f:float, 1.00:float]:float"},
      {"i = 2.7", "[i:int, 2:int]:int"},
      {"b = 0.5", "[b:bool, 1:bool]:bool"},
      {"i + f", "[cvt<float>(i:int), f:float]:float"},
      {"b + b", "[cvt<int>(b:bool), cvt<int>(b:bool)]:int"},
      {"f3 + f", "[f3:float3, cvt<float3>(f:float)]:float3"},
      {"f3 + f2", "[cvt<float2>(f3:float3), f2:float2]:float2"},
      {"m4 + m3", "[cvt<float3x3>(m4:float4x4), m3:float3x3]:float3x3"},
      {"f3 + m3", "error: incompatible operands float3 and float3x3"},
      {"f2 < f2", "[f2:float2, f2:float2]:bool2"},
      {"m2 == m2", "error: matrix comparisons are not supported"},
      {"f && i", "[cvt<bool>(f:float), cvt<bool>(i:int)]:bool"},
      {"i << f", "error: << needs integer operands"},
      {"~f", "error: ~ needs an integer operand"},
      {"-b", "[cvt<int>(b:bool)]:int"},
      {"!f3", "[cvt<bool3>(f3:float3)]:bool3"},
      {"-a", "error: bad operand for -"},
      {"b++", "error: bad operand for ++"},
      {"i++", "[i:int]:int"},
      {"i *= f", "[i:int, f:float]:int"},
      {"f4.w |= i", "error: | needs integer operands"},
      {"i <<= f", "error: << needs integer operands"},
      {"m3 % m3", "error: matrix remainders are not supported"},
      {"m3 %= f", "error: matrix remainders are not supported"},
      {"f4 ? f3 : f", "[cvt<bool3>(f4:float4), f3:float3, cvt<float3>(f:float)]:float3"},
      {"b ? l : l", "[b:bool, l:struct L, l:struct L]:struct L"},
      {"b ? l : f", "error: ?: operands differ: struct L and float"},
      {"f3 ? a : a", "error: vector condition with non-numeric operands"},
      {"f4.xx = f2", "error: l-value required"},
      {"f4.xy = f2", "[[f4:float4]:float2, f2:float2]:float2"},
      {"f4.rgba", "[f4:float4]:float4"},
      {"m4._m00_m11", "[m4:float4x4]:float2"},
      {"m4._11_22", "[m4:float4x4]:float2"},
      {"m4._m00_m11 = f2", "error: l-value required"},
      {"m4._m00 = f", "[[m4:float4x4]:float, f:float]:float"},
      {"m3._m33", "error: bad matrix swizzle _m33"},
      {"m3._1", "error: bad matrix swizzle _1"},
      {"f4.xg", "error: bad swizzle .xg of float4"},
      {"f3.w", "error: swizzle .w out of range for float3"},
      {"f4.xyzwx", "error: bad swizzle .xyzwx"},
      {"f.xxx", "[f:float]:float3"},
      {"l.d", "[l:struct L]:float3"},
      {"l.q", "error: 'q' is not a member of struct L"},
      {"a.x", "error: cannot select .x from float[4]"},
      {"float4(1, 2, 3, 4)", "[1:int, 2:int, 3:int, 4:int]:float4"},
      {"float4(f3, 1)", "[f3:float3, 1:int]:float4"},
      {"float4(0)", "[0:int]:float4"},
      {"float4(1, 2)", "error: float4 constructor needs 4 components, 2 given"},
      {"float4(a)", "error: bad constructor argument of type float[4]"},
      {"(float3)f4", "[f4:float4]:float3"},
      {"(float4)m2", "[m2:float2x2]:float4"},
      {"(L)0", "[0:int]:struct L"},
      {"(L)1", "error: cannot cast int to struct L"},
      {"(float2x2)f3", "error: cannot cast float3 to float2x2"},
      {"a[i]", "[a:float[4], i:int]:float"},
      {"a[f]", "[a:float[4], cvt<int>(f:float)]:float"},
      {"a[2.5]", "[a:float[4], 2:int]:float"},
      {"a[4]", "error: array index 4 out of range for float[4]"},
      {"a[f2]", "error: index must be a scalar"},
      {"m43[1]", "[m43:float4x3, 1:int]:float3"},
      {"f[0]", "error: cannot index float"},
      {"undeclared", "error: undeclared identifier 'undeclared'"},
      {"(f, f3)", "[f:float, f3:float3]:float3"},
      {"s2 = s2", "error: l-value required"},
  };
  // The expression is added to the failure message because the rows have no other label.
  for (const auto& c : cases) EXPECT_EQ(ExprOf(kVars, c.expr), c.want) << c.expr;
}

// A float2 can shrink to float but not grow to float3, so g(f2) takes the scalar version. A bool
// prefers int to float. An out argument must be writable and must accept the result: a half
// variable can receive a float, but an int variable and the literal 1 cannot.
TEST(HlslChecker, OverloadsPickTheCheapestConversion) {
  // The overloads of k return different types, so the type printed after the call reveals which
  // one was chosen.
  const char* decls =
      "float g(float x) { return 1; } float g(float3 x) { return 3; }\n"
      "int k(int x) { return 0; } float k(float x) { return 1; }\n"
      "void o(out float x) { x = 1; }\n"
      "static float2 f2; static half h; static bool b; static int i;";
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"g(f2)", "[cvt<float>(f2:float2)]:float"},
      {"k(i)", "[i:int]:int"},
      {"k(h)", "[h:float]:float"},
      {"k(b)", "[cvt<int>(b:bool)]:int"},
      {"o(h)", "[h:float]:void"},
      {"o(i)", "error: no overload of o matches these arguments"},
      {"o(1)", "error: no overload of o matches these arguments"},
      {"g()", "error: no overload of g matches these arguments"},
      {"nothing(1)", "error: unknown function nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExprOf(decls, c.expr), c.want) << c.expr;
  // A user function named like an intrinsic replaces it.
  EXPECT_EQ(ExprOf("float3 dot(float3 a) { return a; } static float3 v;", "dot(v)"), "[v:float3]:float3");
}

// Arguments are first brought to a common type. abs keeps int and raises bool to int, while
// saturate and lerp turn int into float. dot cuts the longer vector to the shorter one. For mul
// the inner sizes decide: float4 by float4x3 gives float3, float4x3 by float3 gives float4, and
// float3x4 by itself fails because 4 does not match 3.
TEST(HlslChecker, IntrinsicTypes) {
  // A plain sampler takes its dimension from the first call that uses it, so using s in tex2D and
  // then in tex3D within one expression is an error. A sampler argument may be a variable or an
  // element of a sampler array, but not a struct member. Output arguments of sincos and frexp must
  // be floating, and half is accepted.
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"abs(i)", "[i:int]:int"},
      {"abs(b)", "[cvt<int>(b:bool)]:int"},
      {"abs(m4)", "error: abs of a matrix is not supported"},
      {"saturate(i)", "[cvt<float>(i:int)]:float"},
      {"max(i, f)", "[cvt<float>(i:int), f:float]:float"},
      {"clamp(i, i, i)", "[i:int, i:int, i:int]:int"},
      {"lerp(i, i, i)", "[cvt<float>(i:int), cvt<float>(i:int), cvt<float>(i:int)]:float"},
      {"dot(f3, f4)", "[f3:float3, cvt<float3>(f4:float4)]:float"},
      {"length(f4)", "[f4:float4]:float"},
      {"normalize(h3)", "[h3:half3]:half3"},
      {"mul(f4, m4)", "[f4:float4, m4:float4x4]:float4"},
      {"mul(m43, f3)", "[m43:float4x3, f3:float3]:float4"},
      {"mul(f3, m4)", "error: mul: float3 is too short for float4x4"},
      {"mul(m4, m4)", "[m4:float4x4, m4:float4x4]:float4x4"},
      {"mul(m34, m34)", "error: mul: float3x4 by float3x4"},
      {"mul(f, m3)", "[f:float, m3:float3x3]:float3x3"},
      {"mul(f3, f3)", "[f3:float3, f3:float3]:float"},
      {"mul(f4, m43)", "[f4:float4, m43:float4x3]:float3"},
      {"dot(f)", "error: dot takes 2 arguments, 1 given"},
      {"sin(a)", "error: bad argument of type float[4] for sin"},
      {"determinant(m43)", "error: determinant needs a square matrix"},
      {"reflect(f, f)", "error: reflect needs vectors"},
      {"refract(f3, f3, i)", "[f3:float3, f3:float3, cvt<float>(i:int)]:float3"},
      {"transpose(m43)", "[m43:float4x3]:float3x4"},
      {"transpose(f)", "error: transpose needs a matrix"},
      {"sincos(f, h, h)", "[f:float, h:half, h:half]:void"},
      {"sincos(f, i, i)", "error: sincos outputs must be float"},
      {"modf(f3, f3)", "[f3:float3, f3:float3]:float3"},
      {"frexp(f, i)", "error: frexp output must be float"},
      {"isnan(f2)", "[f2:float2]:bool2"},
      {"all(f3)", "[f3:float3]:bool"},
      {"lit(f, f, i)", "[f:float, f:float, cvt<float>(i:int)]:float4"},
      {"D3DCOLORtoUBYTE4(f4)", "[f4:float4]:int4"},
      {"tex2D(s2, f2)", "[s2:sampler2D, f2:float2]:float4"},
      {"tex2D(s2, f2, f2, f2)", "[s2:sampler2D, f2:float2, f2:float2, f2:float2]:float4"},
      {"tex2Dproj(s2, f2)", "error: cannot convert float2 to float4 (coordinates)"},
      {"tex2Dbias(s2, f4)", "[s2:sampler2D, f4:float4]:float4"},
      {"tex2D(sa[1], f2)", "[[sa:sampler2D[3], 1:int]:sampler2D, f2:float2]:float4"},
      {"tex2D(sa, f2)", "error: tex2D needs a sampler"},
      {"tex2D(l.t, f2)", "error: sampler argument must be a variable"},
      {"tex2D(f, f2)", "error: tex2D needs a sampler"},
      {"texCUBE(s2, f3)", "error: texCUBE with a sampler of another dimension"},
      {"tex2D(s, f2) + tex3D(s, f3)", "error: tex3D with a sampler of another dimension"},
      {"tex2D(s2, f2, f2)", "error: tex2D takes 2 arguments, 3 given"},
      {"abs(s2)", "error: bad argument of type sampler2D for abs"},
      {"mul(s2, f)", "error: bad argument of type sampler2D for mul"},
  };
  std::string decls = std::string(kVars) + "static float3 v3;";
  for (const auto& c : cases) EXPECT_EQ(ExprOf(decls, c.expr), c.want) << c.expr;
  // Stage rules.
  EXPECT_EQ(ExprOf(kVars, "tex2D(s2, f2)", Vs()), "error: vertex shaders can only use the lod variant (tex2D)");
  // The lod variant carries its mip level in the fourth coordinate, so it needs no screen-space
  // derivatives and is allowed in both stages.
  EXPECT_EQ(ExprOf(kVars, "tex2Dlod(s2, f4)", Vs()), "[s2:sampler2D, f4:float4]:float4");
  // Screen-space derivatives compare neighbouring pixels, which a vertex shader does not have.
  EXPECT_EQ(ExprOf(kVars, "ddx(f)", Vs()), "error: ddx in a vertex shader");
  EXPECT_EQ(ExprOf(kVars, "clip(f)", Vs()), "error: clip in a vertex shader");
}

// Columns count from 1 and point at the offending name or statement: in the source with two float
// x declarations, the error at 1:30 is the second x, not its type. A missing entry point has no
// place in the source and is reported at 0:0. For recursion through a prototype, the location is
// the definition, which gives 3:1 for a.
TEST(HlslChecker, EntryPointsScopesAndStatements) {
  // Scoping rows show that a local may hide a parameter or an outer local, while two of the same
  // name in one scope clash. Initialiser lists are flattened before counting, so {{1, 2}, {3}, 4}
  // fills a float3 and a float, and the number of components must match exactly: three values for
  // a float4 are refused.
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"float4 main();\nfloat4 main() { return 0; }", "no error"},
      {"float4 main();", "1:1: entrypoint main has no body"},
      {"void f() {}\nint f() { return 0; }\nvoid main() { f(); }", "2:1: redefinition of function f"},
      {"void main() {}\nvoid main(float x) {}", "2:1: entrypoint main is overloaded"},
      {"void other() {}", "0:0: entrypoint not found: main"},
      {"void f(float x) {} void f(float3 x) {} void main() { f(1); f(float3(1,1,1)); }", "no error"},
      {"void main() { main(); }", "1:1: recursive call to main"},
      {"void a();\nvoid b() { a(); }\nvoid a() { b(); }\nvoid main() { a(); }", "3:1: recursive call to a"},
      {"void main() { float x; float x; }", "1:30: redefinition of x"},
      {"void main() { float x; { float x; } }", "no error"},
      {"void main(float x : TEXCOORD0) { float x; }", "no error"},
      {"void main(float x : A, float x : B) { }", "1:24: redefinition of x"},
      {"float g; int g;", "1:10: redefinition of g"},
      {"void main() { uniform float u; }", "1:29: local variables cannot be uniform"},
      {"void main() { void v; }", "1:20: void variable v"},
      {"void main() { return; }", "no error"},
      {"float main() { return; }", "1:16: function must return a value"},
      {"void main() { return 1; }", "1:15: void function returns a value"},
      {"float4 main() : COLOR { return float3(1, 2, 3); }", "1:32: cannot convert float3 to float4 (return value)"},
      {"float main() : COLOR { return float3(1, 2, 3); }", "no error"},
      {"void main() { if (float2(1, 1)) {} }", "1:19: condition must be a scalar, not float2"},
      {"void main() { float4 v = {1, 2, 3, 4}; }", "no error"},
      {"void main() { float4 v = {1, 2, 3}; }", "1:26: initializer has 3 components, float4 needs 4"},
      {"struct S { float3 a; float b; }; void main() { S s = {1, 2, 3, 4}; S t = {float3(1, 2, 3), 4}; "
       "S u = {{1, 2}, {3}, 4}; }",
       "no error"},
      {"void main() { float2 a[2] = {1, 2, 3, 4}; float2 b[2] = {1, 2, 3}; }",
       "1:57: initializer has 3 components, float2[2] needs 4"},
      {"void main() { float4 v = {\"s\", 1, 2, 3}; }", "1:27: bad initializer element of type string"},
      {"void main() { float x = {1}; x = {2}; }", "1:34: unexpected '{'"},
      {"void main() { discard; }", "no error"},
      {"string t; void main() { t; }", "1:25: cannot use string t in an expression"},
      {"void f(); void main() { f(); }", "1:25: function f is declared but never defined"},
      {"void f(float x = 1) {} void main() { f(); }", "1:38: default parameter values are not supported"},
      {"void main() { const float c = 1; c = 2; }", "1:36: cannot write to const c"},
      {"void main() { sampler2D s; }", "1:25: local variables of type sampler2D are not supported"},
      {"sampler2D t; sampler2D get() { return t; } void main() { get(); }", "1:14: functions cannot return sampler2D"},
      // Unreached code is not checked.
      {"float bad = undefined_thing; void unused() { x = y; } void main() {}", "no error"},
  };
  // The complete source is the label of a failing row.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.src), c.want) << c.src;
  // The same source is accepted for a pixel shader in the table above, so the stage alone causes
  // this error.
  EXPECT_EQ(ErrorOf("void main() { discard; }", Vs()), "1:15: discard in a vertex shader");
}

TEST(HlslChecker, GlobalsAreClassified) {
  // One source covers the storage classes, so that globals can depend on each other. main reads
  // most of them in a single return, because a global it does not reach is classified differently.
  Checked c = C(
      "float u1; float w; static float p; static const int k = 3; static const float q = u1;\n"
      "static const float r = later; static const float later = 2; float unused;\n"
      "static const float fm = 5.0 % 3.0; static const int im = 5 % 3; static const float call = sin(1.0);\n"
      "struct S { float a; }; struct T { S s; }; static T t; struct Unused { float z; };\n"
      "float4 main() : COLOR { w = 1; return u1 + w + p + k + q + r + fm + im + call + t.s.a; }");
  // Collected by name, so the checks do not depend on the position of a global in the unit.
  std::map<std::string, Storage> got;
  for (const auto& g : c.unit.globals) got[g->name] = g->storage;
  // Read but not written, and not static, so the value comes from outside the shader.
  EXPECT_EQ(got["u1"], Storage::Uniform);
  EXPECT_EQ(got["w"], Storage::Private);  // written by the shader
  // Static without const: it can be written, so it cannot be a constant even though nothing here
  // assigns it.
  EXPECT_EQ(got["p"], Storage::Private);
  EXPECT_EQ(got["k"], Storage::Constant);
  EXPECT_EQ(got["q"], Storage::Private);      // initialised from a uniform
  EXPECT_EQ(got["r"], Storage::Private);      // refers to a constant declared after it
  // Being used early by r does not affect later itself; its own initialiser is a plain literal.
  EXPECT_EQ(got["later"], Storage::Constant);
  EXPECT_EQ(got["fm"], Storage::Private);     // a floating remainder is a helper call in GLSL
  // The integer counterpart of fm: the same operator remains a constant when both operands are
  // integers.
  EXPECT_EQ(got["im"], Storage::Constant);
  // An initialiser with an intrinsic call counts as non-constant, even with a literal argument.
  EXPECT_EQ(got["call"], Storage::Private);
  // main does not refer to this one, so it keeps the Local class instead of becoming a uniform.
  EXPECT_EQ(got["unused"], Storage::Local);
  // S is named only as a member of T, so marking T as used must reach the structs inside it.
  EXPECT_TRUE(c.unit.structs[0]->used && c.unit.structs[1]->used);
  EXPECT_FALSE(c.unit.structs[2]->used);
}

TEST(HlslChecker, CallsAreRecordedAndSamplerDimensionsFlowIntoParameters) {
  // g is called from main and also from the initialiser of a global, and the sampler s is declared
  // without a dimension that only the body of look reveals.
  Checked c = C(
      "float h(float x) { return x; } float g(float x) { return h(x) + h(x); } static float init = g(2);\n"
      "sampler s; float4 look(sampler t, float3 c) { return texCUBE(t, c); }\n"
      "float4 main() : COLOR { return g(1) + init + look(s, 0); }");
  std::vector<std::string> callees;
  // Names are compared in recorded order, with repeats kept, so the list reflects calls rather
  // than a set of functions.
  for (FuncDecl* f : c.entry->callees) callees.push_back(f->name);
  // g from the body, look, and g again from the initializer of init, which runs before main.
  EXPECT_EQ(callees, (std::vector<std::string>{"g", "look", "g"}));
  // Function 1 is g, after h. It calls h twice in one expression, and both calls are recorded.
  EXPECT_EQ(c.unit.functions[1]->callees.size(), 2u);
  // Global 1 is s, after init. It was declared as a plain sampler; look passes its parameter to
  // texCUBE, and that dimension travels back through the call to the global.
  EXPECT_EQ(c.unit.globals[1]->sampler_dim, Dim::Cube);
  // The same flow with a sampler already declared 2D ends in a conflict. It is reported at the
  // call to look in main, column 94, and not at the texCUBE call inside look.
  EXPECT_EQ(ErrorOf("sampler2D s; float4 look(sampler t) { return texCUBE(t, 0); } "
                    "float4 main() : COLOR { return look(s); }"),
            "1:94: look with a sampler of another dimension");
}

}  // namespace
}  // namespace talvo::hlsl
