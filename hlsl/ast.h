// Syntax tree of the HLSL front end: built by the parser, annotated in place
// by the checker, the register allocator and the GLSL emitter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hlsl/export.h"
#include "hlsl/lexer.h"

namespace talvo::hlsl {

// Order matters: Numeric() tests the range Bool to Double, and TypeName indexes its table by these
// values.
enum class Base : uint8_t { Void, Bool, Int, Uint, Half, Float, Double, String, Sampler, Texture, Struct };
enum class Dim : uint8_t { None, Dim1D, Dim2D, Dim3D, Cube };

// OpText indexes its table by these values, so a new operator needs its text at the same position
// there.
enum class Op : uint8_t {
  None, Neg, Plus, Not, BitNot, PreInc, PreDec, PostInc, PostDec,
  Mul, Div, Mod, Add, Sub, Shl, Shr,
  Lt, Gt, Le, Ge, Eq, Ne,
  BitAnd, BitXor, BitOr, And, Or,
};

enum class Storage : uint8_t { Local, Param, Uniform, Private, Constant };

struct StructDecl;

// A value type, copied freely. An array_size of 0 means it is not an array, and a scalar is one
// row by one column with matrix unset. struct_decl is a borrowed pointer, so two structs are equal
// only when they share one declaration.
struct Type {
  Base base = Base::Void;
  bool matrix = false;
  uint8_t rows = 1;
  uint8_t cols = 1;
  int32_t array_size = 0;
  Dim dim = Dim::None;
  StructDecl* struct_decl = nullptr;

  // Rows and columns are narrowed to eight bits, so values above 255 would wrap.
  static Type Make(Base b, int rows, int cols, bool matrix) {
    Type t;
    t.base = b;
    t.rows = static_cast<uint8_t>(rows);
    t.cols = static_cast<uint8_t>(cols);
    t.matrix = matrix;
    return t;
  }
  // A vector is a single row: n counts columns, and Vec(b, 1) is a scalar.
  static Type Vec(Base b, int n) { return Make(b, 1, n, false); }

  // Looks at the base alone, so an array of float is Numeric too, while Scalar, Vector and Matrix
  // each reject arrays.
  bool Numeric() const { return base >= Base::Bool && base <= Base::Double; }
  bool Floating() const { return base == Base::Half || base == Base::Float || base == Base::Double; }
  bool Scalar() const { return Numeric() && !matrix && cols == 1 && array_size == 0; }
  bool Vector() const { return Numeric() && !matrix && cols >= 2 && array_size == 0; }
  bool Matrix() const { return Numeric() && matrix && array_size == 0; }
  // Array length is not included: a 4 by 3 matrix gives 12 whether or not it is an array.
  int Components() const { return rows * cols; }
  Type Elem() const {
    Type t = *this;
    t.array_size = 0;
    return t;
  }
  Type WithBase(Base b) const {
    Type t = *this;
    t.base = b;
    return t;
  }
  // Exact comparison, in which half and float differ. SameTranslated is the looser test that
  // treats them as equal.
  bool operator==(const Type& o) const {
    return base == o.base && matrix == o.matrix && rows == o.rows && cols == o.cols &&
           array_size == o.array_size && dim == o.dim && struct_decl == o.struct_decl;
  }
  bool operator!=(const Type& o) const { return !(*this == o); }
};

bool SameGlsl(Base a, Base b);
bool SameTranslated(const Type& a, const Type& b);
Type Floating(const Type& t);

// Modifier bits of VarDecl::flags.
enum : uint32_t {
  // kInOut is two bits, so a parameter is inout only if both are set; a nonzero result of masking
  // with it also accepts plain in or out.
  kStatic = 0x1, kUniform = 0x2, kExtern = 0x4, kShared = 0x8, kConst = 0x10, kVolatile = 0x20,
  kIn = 0x40, kOut = 0x80, kInOut = 0xC0, kRowMajor = 0x100, kColumnMajor = 0x200,
  kNoInterpolation = 0x400, kCentroid = 0x800,
};

struct Modifier {
  const char* word;
  uint32_t bits;
};
extern const Modifier kModifiers[17];

struct Expr;
struct Stmt;

// Owns its initializer through init; the remaining fields start at neutral defaults until a later
// stage sets them.
struct VarDecl {
  std::string name;
  Loc loc;
  Type type;
  uint32_t flags = 0;
  std::string semantic;
  char reg_class = 0;
  uint32_t reg_index = 0;
  std::unique_ptr<Expr> init;
  bool global = false;
  bool param = false;
  Storage storage = Storage::Local;
  bool used = false;
  bool written = false;
  bool init_checked = false;
  std::string glsl_name;
  uint32_t reg_set = 2;
  uint32_t reg_first = 0;
  uint32_t reg_count = 0;
  Dim sampler_dim = Dim::None;
};

struct StructDecl {
  std::string name;
  Loc loc;
  std::vector<std::unique_ptr<VarDecl>> members;
  std::string glsl_name;
  bool used = false;
};

struct FuncDecl {
  std::string name;
  Loc loc;
  Type return_type;
  std::string semantic;
  std::vector<std::unique_ptr<VarDecl>> params;
  std::unique_ptr<Stmt> body;
  FuncDecl* definition = nullptr;
  uint8_t state = 0;
  std::vector<FuncDecl*> callees;
  std::string glsl_name;
};

// One node type serves all statement kinds, with kind telling them apart. Child statements,
// declarations and expressions are owned, and those a statement does not have stay null or empty.
struct Stmt {
  enum Kind : uint8_t { Block, Decl, ExprStmt, If, For, While, Do, Return, Break, Continue, Discard, Empty };
  Kind kind = Empty;
  Loc loc;
  std::vector<std::unique_ptr<Stmt>> stmts;
  std::vector<std::unique_ptr<VarDecl>> decls;
  std::unique_ptr<Expr> cond, expr, step;
  std::unique_ptr<Stmt> init, body, else_body;
};

// args own the operand expressions, whereas var and callee are plain pointers to declarations
// owned elsewhere. intrinsic and member start at -1 because 0 could be a real index.
struct Expr {
  enum Kind : uint8_t {
    Literal, Name, Unary, Binary, Assign, Ternary, Call, Construct, Cast, Member, Index, Comma, InitList, Convert,
  };
  Kind kind = Literal;
  Loc loc;
  Op op = Op::None;
  std::string name;
  std::vector<std::unique_ptr<Expr>> args;
  Type given_type;
  double fvalue = 0;
  int64_t ivalue = 0;
  Type type;
  VarDecl* var = nullptr;
  FuncDecl* callee = nullptr;
  int32_t intrinsic = -1;
  int32_t member = -1;
  std::vector<uint8_t> swizzle;
  bool lvalue = false;
};

// Declarations are held through unique_ptr so that their addresses stay put while the vectors
// grow. The raw VarDecl, FuncDecl and StructDecl pointers in the tree depend on this and must not
// outlive their owners.
struct Unit {
  std::vector<std::unique_ptr<StructDecl>> structs;
  std::vector<std::unique_ptr<VarDecl>> globals;
  std::vector<std::unique_ptr<FuncDecl>> functions;
};

// Source text of an operator ("" for None and unknown values).
TALVO_HLSL_API const char* OpText(Op op);
// Readable type name for messages: float4x4[2], sampler2D, struct Light.
TALVO_HLSL_API std::string TypeName(const Type& t);

}  // namespace talvo::hlsl
