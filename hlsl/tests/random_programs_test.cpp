// Randomly built, well-typed shaders (fixed seeds): the compiler accepts them,
// and the GLSL it writes is accepted by glslang behind the device's prelude.
// Guards the contract that a successful compile never yields GLSL the device
// cannot compile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "hlsl/compile.h"
#include "hlsl/tests/test_support.h"

namespace talvo::hlsl {
namespace {

// Writes random shader source from fixed seeds, compiles it and has the resulting GLSL checked.
// Gen::Program emits fixed declarations, one local for each entry of vars and six random
// statements. Stmt asks Expr for text of a wanted type, and Expr calls itself for the operand
// types until Leaf supplies a variable or literal. Variable names in the emitted text must match
// the tables in the constructor. Every choice draws from the one engine in Gen, so adding or
// removing a draw changes everything generated after it.
struct Ty {
  char base;  // 'f' float, 'h' half, 'i' int, 'u' uint, 'b' bool
  // Scalars and vectors have one row: float is {'f', 1, 1} and float3 is {'f', 1, 3}. A matrix
  // needs at least two rows.
  int rows, cols;  // rows > 1 only for matrices
  bool matrix() const { return rows > 1; }
  bool scalar() const { return !matrix() && cols == 1; }
  std::string Name() const {
    std::string b = base == 'f' ? "float" : base == 'h' ? "half" : base == 'i' ? "int" : base == 'u' ? "uint" : "bool";
    if (matrix()) return b + std::to_string(rows) + "x" + std::to_string(cols);
    return cols == 1 ? b : b + std::to_string(cols);
  }
  bool operator==(const Ty& o) const { return base == o.base && rows == o.rows && cols == o.cols; }
};

class Gen {
 public:
  // Program declares every entry of vars as a local, and Stmt picks its assignment targets from
  // the same list. Several names are also written out in fixed text (f, f3, f4, i, m43), so
  // renaming or removing one of those breaks the generated source.
  Gen(uint32_t seed, bool vertex) : rng(seed), vertex(vertex) {
    vars = {{"f", {'f', 1, 1}},  {"f2", {'f', 1, 2}}, {"f3", {'f', 1, 3}}, {"f4", {'f', 1, 4}},
            {"h3", {'h', 1, 3}}, {"i", {'i', 1, 1}},  {"i2", {'i', 1, 2}}, {"i3", {'i', 1, 3}},
            {"u", {'u', 1, 1}},  {"b", {'b', 1, 1}},  {"b2", {'b', 1, 2}}, {"m2", {'f', 2, 2}},
            {"m3", {'f', 3, 3}}, {"m4", {'f', 4, 4}}, {"m43", {'f', 4, 3}}};
    // Kept apart from vars because uniforms may be read but must not be assigned. Names and types
    // have to match the declarations in Program: UR is declared float3x4, hence {'f', 3, 4}.
    uniforms = {{"U4", {'f', 1, 4}}, {"U1", {'f', 1, 1}}, {"UI", {'i', 1, 1}}, {"UB", {'b', 1, 1}},
                {"UM", {'f', 4, 4}}, {"UR", {'f', 3, 4}}};
  }

  std::string Program() {
    std::ostringstream s;
    s << "sampler2D S : register(s0); samplerCUBE C : register(s1);\n"
         "float4 U4; float U1; int UI : register(i0); bool UB : register(b0); float4x4 UM; row_major float3x4 UR;\n"
         "float4 UA[3];\n"
         "static const float K = 0.25; static float G = 2;\n"
         "struct P { float3 n; float w; };\n"
         "float Shade(P p, float3 l) { return saturate(dot(p.n, l)) * p.w; }\n"
         "float3 Twice(float3 v) { return v * 2; }\n"
         "void Both(float x, out float s, inout float3 acc) { s = x * 0.5; acc += x; }\n"
         << (vertex ? "float4 main(float4 t0 : POSITION, float3 t1 : NORMAL, out float4 o0 : TEXCOORD0,"
                      " out float4 oc : COLOR0) : POSITION {\n"
                    : "float4 main(float4 t0 : TEXCOORD0, float3 t1 : TEXCOORD1) : COLOR {\n");
    // With init set, Leaf uses nothing but t0 and literals, so no initializer can name a local
    // that is declared further down.
    for (const auto& [name, ty] : vars) s << "  " << ty.Name() << " " << name << " = " << Leaf(ty, true) << ";\n";
    s << "  float4 a4[3] = { t0, t0.wzyx, U4 };\n  P p = { normalize(t1), 1 };\n  float4 r = 0;\n";
    for (int k = 0; k < 6; ++k) s << Stmt(1);
    // The vertex shader's two out parameters are set here in fixed text, whatever the random
    // statements did.
    if (vertex) s << "  o0 = r; oc = f4;\n";
    // The result reads r, f, f4 and G, so what the statements do to these reaches the output.
    s << "  return r + f + f4.x + G;\n}\n";
    return s.str();
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1. How the distribution maps the engine's numbers is
  // left to the standard library, so a seed may give another program under a different one.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool Chance(int percent) { return Pick(100) < percent; }

  // Only the base matters, so the text is always a scalar. None of the numbers is zero. The float
  // list mixes plain integers with the f and h suffixes, which also exercises literal conversion.
  std::string Literal(const Ty& t) {
    static const char* const kF[] = {"1", "0.5", "2.0", "0.25f", "1.5h", "3"};
    static const char* const kI[] = {"1", "2", "3", "0x4"};
    std::string v = t.base == 'b' ? (Chance(50) ? "true" : "false") : t.base == 'i' || t.base == 'u' ? kI[Pick(4)] : kF[Pick(6)];
    return v;
  }

  std::string Leaf(const Ty& t, bool init = false) {
    if (init) {
      if (t.scalar()) return t.base == 'b' ? "t0.x > 0.5" : "(" + t.Name() + ")t0.x";
      if (t.matrix()) return "(" + t.Name() + ")" + Literal({'f', 1, 1});
      // t0 is a float4, so the cast cuts it down to the wanted width: h3 starts as (half3)t0. Bool
      // vectors compare first and then cut the bool4 down.
      return "(" + t.Name() + ")" + (t.base == 'b' ? std::string("(t0 > 0.5)") : std::string("t0"));
    }
    // Gathers every name whose type matches exactly and picks one with equal chance. Scalars add a
    // literal, so for them the list is never empty.
    std::vector<std::string> c;
    for (const auto& [n, ty] : vars)
      if (ty == t) c.push_back(n);
    for (const auto& [n, ty] : uniforms)
      if (ty == t) c.push_back(n);
    if (t.scalar()) {
      c.push_back(Literal(t));
      if (t.base == 'f') c.push_back("K");
    }
    if (t == Ty{'f', 1, 4}) {
      c.push_back("a4[" + std::to_string(Pick(3)) + "]");
      // The mask keeps the index at 0 or 1, inside the three elements, whatever value i has,
      // negative ones included.
      c.push_back("UA[i & 1]");
    }
    if (t == Ty{'f', 1, 3}) c.push_back("p.n");
    // Reached for types without a variable, such as bool3 or int4: a scalar literal is cast to the
    // full type, as in (bool3)true.
    if (c.empty()) return "(" + t.Name() + ")" + Literal({t.base, 1, 1});
    return c[static_cast<size_t>(Pick(static_cast<int>(c.size())))];
  }

  // Every nested call passes depth + 1 and depth 4 always yields a leaf, so recursion ends. Where
  // a case does not suit t, it asks for t again one level deeper. Compound operands are
  // parenthesised, so the text groups the way the calls nest.
  std::string Expr(const Ty& t, int depth) {
    if (depth > 3 || Chance(25)) return Leaf(t);
    bool fl = t.base == 'f' || t.base == 'h';
    bool in = t.base == 'i' || t.base == 'u';
    switch (Pick(12)) {
      case 0: case 1: {
        std::vector<std::string> ops = {"+", "-", "*"};
        if (!t.matrix()) ops.push_back("/");
        if (fl && !t.matrix()) ops.push_back("%");
        if (in) { ops.push_back("&"); ops.push_back("|"); ops.push_back("^"); ops.push_back("<<"); }
        // Replaces the list instead of extending it, so bools never get an arithmetic operator.
        if (t.base == 'b') ops = {"&&", "||"};
        return "(" + Expr(t, depth + 1) + " " + ops[static_cast<size_t>(Pick(static_cast<int>(ops.size())))] + " " +
               Expr(t, depth + 1) + ")";
      }
      case 2:
        if (t.base == 'b' && !t.matrix()) {
          // Comparing two float vectors gives a bool vector of the same width, so a bool2 is built
          // from two float2 operands.
          Ty f{'f', 1, t.cols};
          static const char* const kCmp[] = {"<", ">", "<=", ">=", "==", "!="};
          return "(" + Expr(f, depth + 1) + " " + kCmp[Pick(6)] + " " + Expr(f, depth + 1) + ")";
        }
        return Expr(t, depth + 1);
      case 3:
        return "(" + Expr({'b', 1, 1}, depth + 1) + " ? " + Expr(t, depth + 1) + " : " + Expr(t, depth + 1) + ")";
      case 4:
        // Here the condition is a vector that selects per component, so its width must equal that
        // of t. The case above uses one bool for the whole value.
        if (!t.matrix() && !t.scalar() && t.base == 'f')
          return "(" + Expr({'b', 1, t.cols}, depth + 1) + " ? " + Expr(t, depth + 1) + " : " + Expr(t, depth + 1) + ")";
        return Expr(t, depth + 1);
      case 5:
        if (fl && !t.matrix()) {
          // Order matters: a vertex shader draws from the first 14 entries only, so the derivative
          // functions must stay at the end, and both counts must follow the table when it changes.
          static const char* const kOne[] = {"abs", "saturate", "frac", "floor", "ceil", "sin", "cos", "exp2", "sqrt",
                                             "rsqrt", "log2", "round", "trunc", "radians", "sign", "ddx", "fwidth"};
          // The derivative functions (ddx, fwidth) are for pixel shaders only.
          return std::string(kOne[Pick(vertex ? 14 : 17)]) + "(" + Expr(t, depth + 1) + ")";
        }
        if (in && !t.matrix()) return std::string(Chance(50) ? "abs" : "sign") + "(" + Expr(t, depth + 1) + ")";
        return Expr(t, depth + 1);
      case 6:
        if (fl && !t.matrix()) {
          static const char* const kTwo[] = {"max", "min", "pow", "step", "fmod", "atan2"};
          static const char* const kThree[] = {"lerp", "clamp", "smoothstep"};
          if (Chance(50)) return std::string(kTwo[Pick(6)]) + "(" + Expr(t, depth + 1) + ", " + Expr(t, depth + 1) + ")";
          return std::string(kThree[Pick(3)]) + "(" + Expr(t, depth + 1) + ", " + Expr(t, depth + 1) + ", " +
                 Expr(t, depth + 1) + ")";
        }
        return Expr(t, depth + 1);
      case 7:
        if (t.base == 'f' && t.scalar()) {
          // n is 2, 3 or 4 and is used both as vector width and as matrix size, so determinant
          // always gets a square matrix.
          int n = 2 + Pick(3);
          Ty v{'f', 1, n};
          switch (Pick(5)) {
            case 0: return "dot(" + Expr(v, depth + 1) + ", " + Expr(v, depth + 1) + ")";
            case 1: return "length(" + Expr(v, depth + 1) + ")";
            case 2: return "distance(" + Expr(v, depth + 1) + ", " + Expr(v, depth + 1) + ")";
            case 3: return "determinant(" + Expr({'f', n, n}, depth + 1) + ")";
            default: return "Shade(p, " + Expr({'f', 1, 3}, depth + 1) + ")";
          }
        }
        if (t == Ty{'f', 1, 3}) {
          switch (Pick(4)) {
            case 0: return "cross(" + Expr(t, depth + 1) + ", " + Expr(t, depth + 1) + ")";
            case 1: return "normalize(" + Expr(t, depth + 1) + ")";
            case 2: return "reflect(" + Expr(t, depth + 1) + ", " + Expr(t, depth + 1) + ")";
            default: return "Twice(" + Expr(t, depth + 1) + ")";
          }
        }
        return Expr(t, depth + 1);
      case 8:
        // Matrix products in all their shapes.
        if (t.base == 'f' && !t.scalar()) {
          if (t.matrix()) {
            // Multiplying by a square matrix of size cols keeps the shape: a float4x3 times a
            // float3x3 is still a float4x3.
            Ty mid{'f', t.cols, t.cols};
            return "mul(" + Expr(t, depth + 1) + ", " + Expr(mid, depth + 1) + ")";
          }
          int n = t.cols;
          // A vector on the left is a row and one on the right is a column. So float4 times UM
          // gives float4, UR (3x4) times float4 gives float3, and float4 times m43 (4x3) gives
          // float3.
          if (n == 4 && Chance(30)) return "mul(" + Expr({'f', 1, 4}, depth + 1) + ", UM)";
          if (n == 3 && Chance(30)) return "mul(UR, " + Expr({'f', 1, 4}, depth + 1) + ")";
          if (n == 3 && Chance(30)) return "mul(" + Expr({'f', 1, 4}, depth + 1) + ", m43)";
          return Chance(50) ? "mul(" + Expr(t, depth + 1) + ", " + Expr({'f', n, n}, depth + 1) + ")"
                            : "mul(" + Expr({'f', n, n}, depth + 1) + ", " + Expr(t, depth + 1) + ")";
        }
        return Expr(t, depth + 1);
      case 9:
        // Vertex shaders have no derivatives to choose a mip level from, so they get the lookups
        // that take the level explicitly.
        if (t == Ty{'f', 1, 4} && vertex)
          return Chance(50) ? "tex2Dlod(S, " + Expr(t, depth + 1) + ")" : "texCUBElod(C, " + Expr(t, depth + 1) + ")";
        if (t == Ty{'f', 1, 4}) {
          switch (Pick(4)) {
            case 0: return "tex2D(S, " + Expr({'f', 1, 2}, depth + 1) + ")";
            case 1: return "texCUBE(C, " + Expr({'f', 1, 3}, depth + 1) + ")";
            case 2: return "tex2Dbias(S, " + Expr(t, depth + 1) + ")";
            default: return "tex2Dproj(S, " + Expr(t, depth + 1) + ")";
          }
        }
        return Expr(t, depth + 1);
      case 10:
        // Narrowing and widening through casts, swizzles and constructors.
        if (!t.matrix() && t.base != 'b') {
          if (Chance(40)) return "(" + t.Name() + ")" + Expr({'f', 1, 4}, depth + 1);
          if (Chance(50) && t.cols > 1) {
            // Indexed by t.cols, which is 2 to 4 here; the two empty entries only fill the places
            // of 0 and 1.
            static const char* const kSw[] = {"", "", "yx", "zyx", "wzyx"};
            return "(" + Expr({t.base, 1, 4}, depth + 1) + ")." + std::string(kSw[t.cols]).substr(0, 4);
          }
          if (t.cols > 1)
            return t.Name() + "(" + Expr({t.base, 1, t.cols - 1}, depth + 1) + ", " + Expr({t.base, 1, 1}, depth + 1) + ")";
        }
        return Expr(t, depth + 1);
      default:
        // The text is a scalar although t is a vector, so the place where it is used has to widen
        // it implicitly.
        if (!t.matrix() && !t.scalar()) return Expr({t.base, 1, 1}, depth + 1);  // a splat
        return "-(" + Expr(t, depth + 1) + ")";
    }
  }

  // Nesting has no depth limit. It ends because 4 of the 13 cases nest, one of them twice, which
  // averages 5/13 of a statement inside each one.
  std::string Stmt(int indent) {
    std::string I(static_cast<size_t>(indent) * 2, ' ');
    const auto& [name, ty] = vars[static_cast<size_t>(Pick(static_cast<int>(vars.size())))];
    switch (Pick(13)) {
      case 8:
        return I + "while (" + Expr({'b', 1, 1}, 1) + " && i < 8) {\n" + I + "  i++;\n" + Stmt(indent + 1) + I + "}\n";
      case 9:
        return I + "do {\n" + Stmt(indent + 1) + I + "  if (" + Expr({'b', 1, 1}, 2) + ") break;\n" + I +
               "} while (" + Expr({'b', 1, 1}, 2) + ");\n";
      case 10:
        if (!vertex) return I + (Chance(50) ? "clip(" + Expr({'f', 1, 3}, 1) + ");\n" : "if (" + Expr({'b', 1, 1}, 1) + ") discard;\n");
        return I + "a4[i & 1] = " + Expr({'f', 1, 4}, 1) + ";\n";
      case 11:
        return I + (Chance(50) ? "a4[2].yz = " + Expr({'f', 1, 2}, 1) : "p.w = " + Expr({'f', 1, 1}, 1)) + ";\n";
      case 12:
        return I + "G += " + Expr({'f', 1, 1}, 1) + ";\n";
      case 0:
        return I + "if (" + Expr({'b', 1, 1}, 1) + ") {\n" + Stmt(indent + 1) + I + "} else {\n" + Stmt(indent + 1) + I + "}\n";
      case 1:
        // The counter is named after the indent, so a loop nested in another gets k2 inside k1 and
        // does not shadow it.
        return I + "for (int k" + std::to_string(indent) + " = 0; k" + std::to_string(indent) + " < 3; k" +
               std::to_string(indent) + "++) {\n" + Stmt(indent + 1) + I + "}\n";
      case 2:
        return I + "r += " + Expr({'f', 1, 4}, 0) + ";\n";
      case 3:
        // Both overwrites f through its out parameter, and reads and updates f3 through inout, so
        // these two must be assignable locals.
        return I + "Both(" + Expr({'f', 1, 1}, 1) + ", f, f3);\n";
      case 4:
        // Bools have no compound assignment here and fall through to a plain one. Matrices do
        // without /=, in line with Expr.
        if (ty.base != 'b') {
          std::vector<std::string> ops = {"+=", "-=", "*="};
          if (!ty.matrix()) ops.push_back("/=");
          return I + name + " " + ops[static_cast<size_t>(Pick(static_cast<int>(ops.size())))] + " " + Expr(ty, 0) + ";\n";
        }
        [[fallthrough]];
      default:
        return I + name + " = " + Expr(ty, 0) + ";\n";
    }
  }

  std::mt19937 rng;
  bool vertex;
  std::vector<std::pair<std::string, Ty>> vars, uniforms;
};

TEST(HlslRandomPrograms, AcceptedProgramsAreValidGlsl) {
  int accepted = 0;
  std::vector<std::string> refusals;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    // Seeds divisible by 3 make vertex shaders: 20 of the 60, the rest being pixel shaders.
    bool vertex = seed % 3 == 0;
    Gen g(seed, vertex);
    std::string src = g.Program();
    Program p;
    std::string err;
    if (!Compile(src, {}, "main", vertex ? "vs_3_0" : "ps_3_0", 0, &p, &err)) {
      // A refusal does not fail the test by itself, since up to three are tolerated. The source is
      // kept so that the final message can show the first one.
      refusals.push_back(err + "\n" + src);
      continue;
    }
    ++accepted;
    const std::string problems = tests::GlslProblems(p);
    EXPECT_EQ(problems, "") << "seed " << seed << ": glslang refuses the output\n" << src;
  }
  // The programs are well typed HLSL: nearly all of them must compile.
  EXPECT_GE(accepted, 57) << (refusals.empty() ? "" : refusals[0]);
}

}  // namespace
}  // namespace talvo::hlsl
