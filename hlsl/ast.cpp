/*
 * Small helpers over the syntax tree: they decide when two HLSL types become the same GLSL type,
 * promote a type to floating point, and turn operators and types into text. The text tables are
 * indexed by the numeric values of Op, Base and Dim, so their order must follow those enums. Fail
 * reports an error by throwing, so control does not come back to its caller.
 */
#include "hlsl/ast.h"

namespace talvo::hlsl {

void Fail(Loc loc, std::string message) { throw Error{loc, std::move(message)}; }

// inout carries the bits of both in and out, so a test for either one also finds it. Words with
// zero bits add nothing to a flags value.
const Modifier kModifiers[17] = {
    {"static", 0x1},          {"uniform", 0x2},      {"extern", 0x4},      {"shared", 0x8},
    {"const", 0x10},          {"volatile", 0x20},    {"in", 0x40},         {"out", 0x80},
    {"inout", 0xC0},          {"row_major", 0x100},  {"column_major", 0x200},
    {"nointerpolation", 0x400}, {"centroid", 0x800}, {"linear", 0},        {"noperspective", 0},
    {"inline", 0},            {"precise", 0},
};

// Half and Double fold to Float before the comparison: half matches double, but int does not match
// uint.
bool SameGlsl(Base a, Base b) {
  auto map = [](Base x) { return x == Base::Half || x == Base::Double ? Base::Float : x; };
  return map(a) == map(b);
}

bool SameTranslated(const Type& a, const Type& b) {
  return SameGlsl(a.base, b.base) && a.matrix == b.matrix && a.rows == b.rows && a.cols == b.cols &&
         a.array_size == b.array_size && a.dim == b.dim && a.struct_decl == b.struct_decl;
}

Type Floating(const Type& t) { return t.Floating() ? t : t.WithBase(Base::Float); }

const char* OpText(Op op) {
  static const char* const kText[] = {"",   "-",  "+",  "!",  "~",  "++", "--", "++", "--",
                                      "*",  "/",  "%",  "+",  "-",  "<<", ">>", "<",  ">",
                                      "<=", ">=", "==", "!=", "&",  "^",  "|",  "&&", "||"};
  auto i = static_cast<unsigned>(op);
  // The bounds check makes a value outside the enum give empty text instead of reading past the
  // table.
  return i < sizeof(kText) / sizeof(kText[0]) ? kText[i] : "";
}

std::string TypeName(const Type& t) {
  static const char* const kBase[] = {"void",   "bool",   "int",     "uint",    "half", "float",
                                      "double", "string", "sampler", "texture", "struct"};
  static const char* const kDim[] = {"", "1D", "2D", "3D", "CUBE"};
  std::string s;
  auto b = static_cast<unsigned>(t.base);
  if (t.base == Base::Struct) {
    s = "struct";
    if (t.struct_decl) s += " " + t.struct_decl->name;
  } else {
    s = b < 11 ? kBase[b] : "?";
  }
  if (t.base == Base::Sampler || t.base == Base::Texture) {
    auto d = static_cast<unsigned>(t.dim);
    if (d < 5) s += kDim[d];
  } else if (t.matrix) {
    s += std::to_string(t.rows) + "x" + std::to_string(t.cols);
  } else if (t.cols > 1) {
    // A count of one is left out, so four columns give float4 and a scalar gives plain float.
    s += std::to_string(t.cols);
  }
  if (t.array_size != 0) s += "[" + std::to_string(t.array_size) + "]";
  return s;
}

}  // namespace talvo::hlsl
