// Parser: declarations, types, statements, expressions and their errors.
#include <gtest/gtest.h>

#include "hlsl/parser.h"
#include "hlsl/preprocessor.h"

namespace talvo::hlsl {
namespace {

// Runs the source through the preprocessor, with nothing passed as its second argument, and then
// the parser. An Error thrown by either one reaches the caller.
Unit P(const std::string& src, uint32_t flags = 0) { return Parse(Preprocess(src, {}), flags); }

// Formats a caught Error as line:column: message, so one string comparison checks both position
// and text. Source that is accepted yields "no error", which then shows up as a mismatch.
// Exceptions of other types are not caught.
std::string ErrorOf(const std::string& src) {
  try {
    P(src);
  } catch (const Error& e) {
    return std::to_string(e.loc.line) + ":" + std::to_string(e.loc.column) + ": " + e.message;
  }
  return "no error";
}

// A compact prefix form of an expression tree.
std::string Dump(const Expr& e) {
  // Puts a space before each child and dumps it recursively, so callers add only the opening text
  // and the closing bracket.
  auto args = [&] {
    std::string s;
    for (const auto& a : e.args) s += " " + Dump(*a);
    return s;
  };
  switch (e.kind) {
    case Expr::Literal:
      // Six characters of the decimal text are kept: 1.5 prints as 1.5000 and 1000 as 1000.0.
      // Literals that are not floating print ivalue, which is why true appears as bool:1 and a
      // string as string:0.
      if (e.given_type.Floating()) return TypeName(e.given_type) + ":" + std::to_string(e.fvalue).substr(0, 6);
      return TypeName(e.given_type) + ":" + std::to_string(e.ivalue);
    case Expr::Name: return e.name;
    case Expr::Unary:
      // Prefix and postfix forms share the same operator text, so "post" is what tells a++ from
      // ++a.
      return std::string("(") + (e.op == Op::PostInc || e.op == Op::PostDec ? "post" : "") + OpText(e.op) + args() + ")";
    case Expr::Binary: return std::string("(") + OpText(e.op) + args() + ")";
    // The node stores the operator without its equals sign: += has the text + here, and a plain
    // assignment has no operator text at all.
    case Expr::Assign: return std::string("(") + OpText(e.op) + "=" + args() + ")";
    case Expr::Ternary: return "(?" + args() + ")";
    case Expr::Call: return "(call " + e.name + args() + ")";
    // A constructor and a cast both name a type, so the cast gets its own word: float4(1, 2, 3, 4)
    // starts with (float4 while (float)i starts with (cast float.
    case Expr::Construct: return "(" + TypeName(e.given_type) + args() + ")";
    case Expr::Cast: return "(cast " + TypeName(e.given_type) + args() + ")";
    case Expr::Member: return "(." + e.name + args() + ")";
    case Expr::Index: return "([]" + args() + ")";
    case Expr::Comma: return "(," + args() + ")";
    case Expr::InitList: return "{" + args() + " }";
    default: return "?";
  }
}

// Dumps the initializer of the last global, so the source must end in a variable that has one. The
// dump is returned as a string and does not depend on the Unit, which dies here.
std::string Init(const std::string& src) {
  Unit u = P(src);
  return Dump(*u.globals.back()->init);
}

// The names in these sources are never declared, as the parser builds the tree without looking
// them up. The long case lists operators from tighter to looser binding, so each one takes the
// previous result as its left operand and a single wrong precedence changes the string. Other
// cases cover trailing commas in calls and lists, octal 010 as 8, and 1e999 overflowing to
// infinity.
TEST(HlslParser, ExpressionsGroupLikeC) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"float x = a = b = c;", "(= a (= b c))"},
      {"float x = a - b - c;", "(- (- a b) c)"},
      {"float x = -v.x;", "(- (.x v))"},
      {"float x = a + b * c << 1 < d == e & f ^ g | h && i || j ? k : l;",
       "(? (|| (&& (| (^ (& (== (< (<< (+ a (* b c)) int:1) d) e) f) g) h) i) j) k l)"},
      {"float x = (float)i + (float4(1, 2, 3, 4)).x;", "(+ (cast float i) (.x (float4 int:1 int:2 int:3 int:4)))"},
      {"float x = (vector<int, 2>)v;", "(cast int2 v)"},
      {"float x = a++ + --b;", "(+ (post++ a) (-- b))"},
      {"float x = m[1][2] += f(1, g(2),);", "(+= ([] ([] m int:1) int:2) (call f int:1 (call g int:2)))"},
      {"float x = (a, b);", "(, a b)"},
      {"float4 x = {1, {2, 3}, v,};", "{ int:1 { int:2 int:3 } v }"},
      {"float x = 1.5 + 1.5h + 1.5l + 2u + 0x10 + 3 + 1e3 + 010 + 3.f + .5;",
       "(+ (+ (+ (+ (+ (+ (+ (+ (+ float:1.5000 half:1.5000) double:1.5000) uint:2) int:16) int:3) float:1000.0) "
       "int:8) float:3.0000) float:0.5000)"},
      {"float x = 0x1Fu + 1e999 + true + \"s\";", "(+ (+ (+ uint:31 float:inf) bool:1) string:0)"},
      {"float x = !~+a;", "(! (~ (+ a)))"},
  };
  for (const auto& c : cases) EXPECT_EQ(Init(c.src), c.want) << c.src;
}

TEST(HlslParser, TypesPackingBindingsAndSemantics) {
  Unit u = P(
      "float4x4 a;\n"
      "#pragma pack_matrix(row_major)\n"
      "float4x4 b;\n"
      "column_major float4x4 c;\n"
      "#pragma pack_matrix(column_major)\n"
      "row_major float3x4 d;\n"
      "vector e; matrix f; vector<float, 1> g; matrix<int, 2, 3> h; dword4 i; half2x3 j;\n"
      "SAMPLER2D s1 : register(s3); samplerCUBE s2 : register( C12 ) < int x = 1; > ;\n"
      "static const int N = 4; float k[N * 2] : color0_centroid; float l : _CENTROID : POSITION1;\n"
      "typedef float3 F3[2]; F3 m; struct S { float4 p; row_major float2x2 q, r[2]; } n, o; struct S t;\n"
      "texture tx = sampler_state { a = { b }; }; string str = \"x\";\n");
  std::vector<std::string> got;
  // Each global becomes name:type:flags:semantic:register, with "-" for no register and ":init"
  // when an initializer was kept. Comparing the whole list at once also catches missing or extra
  // globals.
  for (const auto& g : u.globals)
    got.push_back(g->name + ":" + TypeName(g->type) + ":" + std::to_string(g->flags) + ":" + g->semantic + ":" +
                  (g->reg_class ? std::string(1, g->reg_class) + std::to_string(g->reg_index) : "-") +
                  (g->init ? ":init" : ""));
  // 512 (0x200) marks column packing and 256 (0x100) row packing. N has 529, which is 512 plus 17
  // for static const; k has 2560, which is 512 plus 0x800 for the centroid suffix cut from its
  // semantic. Semantics come out in upper case and register letters in lower case. The
  // sampler_state block of tx is not kept as an initializer.
  std::vector<std::string> want = {
      "a:float4x4:512::-", "b:float4x4:256::-", "c:float4x4:512::-", "d:float3x4:256::-", "e:float4:512::-",
      "f:float4x4:512::-", "g:float:512::-", "h:int2x3:512::-", "i:uint4:512::-", "j:half2x3:512::-",
      "s1:sampler2D:512::s3", "s2:samplerCUBE:512::c12", "N:int:529::-:init", "k:float[8]:2560:COLOR0:-",
      "l:float:512:POSITION1:-", "m:float3[2]:512::-", "n:struct S:512::-", "o:struct S:512::-",
      "t:struct S:512::-", "tx:texture:512::-", "str:string:512::-:init"};
  EXPECT_EQ(got, want);
  // The first "_CENTROID" was exactly the suffix and stays; the later semantic replaced it.
  ASSERT_EQ(u.structs.size(), 1u);
  const auto& s = *u.structs[0];
  // q and r come from one declaration but count as two members, which with p makes three.
  EXPECT_EQ(s.members.size(), 3u);
  EXPECT_EQ(s.members[1]->flags, 0x100u);  // members keep the flags they were written with
  EXPECT_EQ(TypeName(s.members[2]->type), "float2x2[2]");
  // Parse flag 8 makes row_major the default.
  EXPECT_EQ(P("float3x3 m;", 8).globals[0]->flags, 0x100u);
}

TEST(HlslParser, StatementsAndFunctions) {
  // The source packs many forms into one function body; the indices into m.body->stmts below
  // follow the order of its statements, so inserting one shifts them.
  Unit u = P(
      "struct V { float4 p : POSITION; };\n"
      "float4 f(void);\n"
      "V main(in float4 p : POSITION, out float2 t : TEXCOORD0, uniform float k = 2,) : color {\n"
      "  float4 a = p, b[2];\n"
      "  [unroll] [loop] [unroll(4)] for (int i = 0; i < 4; i++) a += i;\n"
      "  for (;;) break;\n"
      "  for (i = 0; ; ) continue;\n"
      "  if (a.x) discard; else if (a.y) ; else { }\n"
      "  while (1) { do a--; while (0); }\n"
      "  float4(1, 2, 3, 4).x;\n"
      "  return (V)0;\n"
      "}\n"
      "technique T < int a = 1; > { pass P { VertexShader = compile vs_2_0 main(); } }\n");
  ASSERT_EQ(u.functions.size(), 2u);
  // A prototype gets its own entry in functions, with a null body.
  EXPECT_EQ(u.functions[0]->body, nullptr);
  const FuncDecl& m = *u.functions[1];
  EXPECT_EQ(m.semantic, "COLOR");
  // The comma after the last parameter adds no fourth one. The size is asserted because the checks
  // below index into params.
  ASSERT_EQ(m.params.size(), 3u);
  // 0x40 marks in and 0x80 marks out, each combined with 0x200 for the default column packing.
  EXPECT_EQ(m.params[0]->flags, 0x40u | 0x200u);
  EXPECT_EQ(m.params[1]->flags, 0x80u | 0x200u);
  EXPECT_EQ(m.params[1]->semantic, "TEXCOORD0");
  EXPECT_NE(m.params[2]->init, nullptr);
  // Collects only the outermost statements. Attributes such as [unroll] add no entry, and the line
  // starting with float4( counts as an expression, not a declaration, even though it opens with a
  // type name.
  std::vector<int> kinds;
  for (const auto& s : m.body->stmts) kinds.push_back(s->kind);
  EXPECT_EQ(kinds, (std::vector<int>{Stmt::Decl, Stmt::For, Stmt::For, Stmt::For, Stmt::If, Stmt::While,
                                     Stmt::ExprStmt, Stmt::Return}));
  // One declaration statement holds both a and b[2].
  EXPECT_EQ(m.body->stmts[0]->decls.size(), 2u);
  EXPECT_EQ(m.body->stmts[1]->init->kind, Stmt::Decl);
  EXPECT_EQ(m.body->stmts[3]->init->kind, Stmt::ExprStmt);
  // An else if is stored as an If nested in else_body.
  EXPECT_EQ(m.body->stmts[4]->else_body->kind, Stmt::If);
  EXPECT_EQ(m.loc.line, 3);
  // A pragma between statements is read like one at top level.
  Unit pu = P("void f() {\n#pragma warning(disable : 3571)\n#pragma pack_matrix(row_major)\n float4x4 m; }");
  EXPECT_EQ(pu.functions[0]->body->stmts.size(), 3u);
  EXPECT_EQ(pu.functions[0]->body->stmts[2]->decls[0]->flags, 0x100u);
  EXPECT_EQ(m.loc.column, 1);
  // An empty token list is an empty unit.
  Unit empty = Parse({}, 0);
  EXPECT_TRUE(empty.globals.empty() && empty.functions.empty() && empty.structs.empty());
}

// The position is that of the token where the problem is noticed. When input runs out it is the
// last token, as in "float x" at column 7, while an unclosed block points back to its opening
// brace. For a bad operation in a constant expression it is the operator: in a[4 / 0] that is
// column 11.
TEST(HlslParser, ErrorsCarryTheirPositions) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"#pragma pack_matrix(sideways)\n", "1:2: bad #pragma pack_matrix"},
      {"float a < int x = 1;", "1:9: unterminated annotation"},
      {"technique T pass", "1:13: unbalanced {"},
      {"technique T { pass {", "1:13: unbalanced {"},
      {"vector<foo, 2> v;", "1:1: bad vector element type foo"},
      {"vector<float, 5> v;", "1:1: bad vector size"},
      {"matrix<float, 2, 0> m;", "1:1: bad matrix size"},
      {"float5 x;", "1:1: unknown type float5"},
      {"float 3;", "1:7: expected a name, found '3'"},
      {"float x", "1:7: expected ';', found end of file"},
      {"float a[0];", "1:9: array size must be positive"},
      {"float a[65537];", "1:9: array size too large"},
      {"typedef float A[2]; A b[3];", "1:25: arrays of arrays are not supported"},
      {"float a[2][3];", "1:11: multi-dimensional arrays are not supported"},
      {"float a : register(ps, c0);", "1:11: profile-specific register bindings are not supported"},
      {"float a : register(x1);", "1:11: bad register x1"},
      {"float a : register(c);", "1:11: bad register c"},
      {"float a : register(c1x);", "1:11: bad register c1x"},
      {"float a : register(c99999999999);", "1:11: bad register c99999999999"},
      {"float a : packoffset(c0);", "1:11: packoffset is not supported"},
      {"struct S { };", "1:1: empty struct"},
      {"void f() { float x;", "1:10: unterminated block"},
      {"void f() { switch (1) { } }", "1:12: switch is not supported"},
      {"float x = );", "1:11: unexpected ')'"},
      {"float x = 08;", "1:11: bad number 08"},
      {"float x = 1.5.5;", "1:11: bad number 1.5.5"},
      {"float x = 0x;", "1:11: bad number 0x"},
      {"float a[4 / 0];", "1:11: division by zero"},
      {"float a[4 % (1 - 1)];", "1:11: division by zero"},
      {"int n = 2; float a[n];", "1:20: expected a constant integer expression"},
      {"float a[2 < 3];", "1:11: expected a constant integer expression"},
      {"static const int N = N; float a[N];", "1:22: expected a constant integer expression"},
      {"void f() { [loop(1 }", "1:20: unterminated attribute"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.src), c.want) << c.src;
  // Hostile nesting ends in an error rather than exhausting the stack.
  EXPECT_EQ(ErrorOf("void f() { x = " + std::string(3000, '(') + "1; }"), "1:271: nesting too deep");
  std::string chain = "void f() { x = 1";
  // A chain of additions needs no brackets, yet each + puts the tree so far one level deeper. The
  // k-th added 1 is at column 16 + 2k, so column 1020 is the 502nd.
  for (int i = 0; i < 1500; ++i) chain += "+1";
  EXPECT_EQ(ErrorOf(chain + "; }"), "1:1020: expression nested too deeply");
  // Checks only that the text begins with "1:", so any error on the first line is accepted but "no
  // error" is not.
  EXPECT_EQ(ErrorOf("float g = a" + std::string(3000, '+') + ";").find("1:"), 0u);
}

TEST(HlslParser, ConstantSizesAndTemplates) {
  // Sizes are folded while parsing: N * 2 is 8, (7 >> 1) | 8 is 3 | 8 = 11, and 5.9 is cut to 5.
  // In the template arguments the shift stands in parentheses, so its > signs do not close the
  // list.
  Unit u = P("static const int N = 4; float a[N * 2]; float b[-(-3)]; float c[(7 >> 1) | 8]; float d[5.9];\n"
             "vector<float, (3 >> 1) + 1> e; matrix<float, 2, 1 + 1> f;");
  std::vector<std::string> got;
  for (const auto& g : u.globals) got.push_back(TypeName(g->type));
  EXPECT_EQ(got, (std::vector<std::string>{"int", "float[8]", "float[3]", "float[11]", "float[5]", "float2",
                                           "float2x2"}));
}

}  // namespace
}  // namespace talvo::hlsl
