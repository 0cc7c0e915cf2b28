/*
 * Resolves names, overloads and types in a parsed HLSL unit and rewrites its tree in place for
 * translation to GLSL. Checking starts at the entry function and follows calls and global uses, so
 * a function or global that is not reached stays unchecked. Statements lead to expressions, whose
 * children are typed before their parent, and Coerce then relabels, folds or wraps an operand that
 * has the wrong type. Along the way variables are marked as used or written and samplers get their
 * dimension. Storage classes are chosen from those marks, so that step must come last.
 */
#include "hlsl/checker.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace talvo::hlsl {

// The position in this table is the intrinsic's id, which the case numbers in CheckIntrinsic rely
// on. Texture functions start at 61, five for each dimension in the order plain, bias, grad, lod,
// proj, and CheckTexture computes dimension and variant from that layout. Reordering or inserting
// entries breaks both.
const char* const kIntrinsics[81] = {
    "abs",      "acos",     "all",      "any",         "asin",      "atan",      "atan2",     "ceil",
    "clamp",    "clip",     "cos",      "cosh",        "cross",     "D3DCOLORtoUBYTE4",       "ddx",
    "ddy",      "degrees",  "determinant", "distance", "dot",       "exp",       "exp2",      "faceforward",
    "floor",    "fmod",     "frac",     "frexp",       "fwidth",    "isfinite",  "isinf",     "isnan",
    "ldexp",    "length",   "lerp",     "lit",         "log",       "log10",     "log2",      "max",
    "min",      "modf",     "mul",      "normalize",   "pow",       "radians",   "reflect",   "refract",
    "round",    "rsqrt",    "saturate", "sign",        "sin",       "sincos",    "sinh",      "smoothstep",
    "sqrt",     "step",     "tan",      "tanh",        "transpose", "trunc",     "tex1D",     "tex1Dbias",
    "tex1Dgrad", "tex1Dlod", "tex1Dproj", "tex2D",     "tex2Dbias", "tex2Dgrad", "tex2Dlod",  "tex2Dproj",
    "tex3D",    "tex3Dbias", "tex3Dgrad", "tex3Dlod",  "tex3Dproj", "texCUBE",   "texCUBEbias", "texCUBEgrad",
    "texCUBElod", "texCUBEproj",
};

// The match is exact and case-sensitive; -1 means that the name is no intrinsic.
int FindIntrinsic(const std::string& name) {
  for (int i = 0; i < 81; ++i)
    if (name == kIntrinsics[i]) return i;
  return -1;
}

namespace {

using ExprPtr = std::unique_ptr<Expr>;

Type Scalar(Base b) { return Type::Vec(b, 1); }

// Uses the numeric order of Base as promotion rank, so the order of its enumerators decides the
// type of mixed operands.
Base MaxBase(Base a, Base b) { return static_cast<uint8_t>(a) > static_cast<uint8_t>(b) ? a : b; }

// Where the GLSL writes a helper call, the value is no GLSL constant expression.
bool ConstantExpr(const Expr& e) {
  switch (e.kind) {
    case Expr::Literal:
      return true;
    case Expr::Name:
      // A name counts only once its variable has been classified as Constant, so the answer
      // depends on the order in which Classify visits globals.
      return e.var && e.var->storage == Storage::Constant;
    case Expr::Unary:
      // Increment and decrement are excluded, since they write their operand.
      if (e.op != Op::Neg && e.op != Op::Plus && e.op != Op::Not && e.op != Op::BitNot) return false;
      return ConstantExpr(*e.args[0]);
    case Expr::Assign:
    case Expr::Call:
    case Expr::Comma:
      return false;
    case Expr::Binary:
      // A floating remainder is written as a helper call; an integer one goes on to the operand
      // test below.
      if (e.op == Op::Mod && e.args[0]->type.Floating()) return false;
      [[fallthrough]];
    default:
      for (const auto& a : e.args)
        if (!ConstantExpr(*a)) return false;
      return true;
  }
}

// Holds the scopes and the current function while the walk recurses. UseGlobal and CheckFunction
// can interrupt a half-checked body, so both save this state and restore it afterwards.
class Checker {
 public:
  Checker(Unit& u, const Target& t) : unit(u), target(t) {}

  // Globals and functions are all registered before a body is checked, so a body may name what is
  // declared further down. Prototypes are linked to their definitions next, because calls are
  // resolved to the definition.
  FuncDecl* Run(const std::string& entry) {
    for (auto& g : unit.globals) {
      if (global_names.count(g->name)) Fail(g->loc, "redefinition of " + g->name);
      global_names[g->name] = g.get();
    }
    for (auto& f : unit.functions) function_names[f->name].push_back(f.get());
    for (auto& [name, list] : function_names) LinkDefinitions(name, list);
    auto it = function_names.find(entry);
    if (it == function_names.end()) Fail(Loc{}, "entrypoint not found: " + entry);
    FuncDecl* resolved = nullptr;
    for (FuncDecl* f : it->second) {
      // A prototype and its definition resolve to the same pointer, so declaring the entry point
      // twice is accepted, while two different signatures are an overload and fail.
      FuncDecl* r = f->definition ? f->definition : f;
      if (resolved && r != resolved) Fail(f->loc, "entrypoint " + entry + " is overloaded");
      resolved = r;
    }
    if (!resolved->body) Fail(resolved->loc, "entrypoint " + entry + " has no body");
    CheckFunction(resolved);
    // Functions called from global initializers run in z_init: keep them reachable.
    for (FuncDecl* f : init_callees) resolved->callees.push_back(f);
    // Must run after the walk: a write found late can still turn a global from Uniform to Private.
    Classify();
    return resolved;
  }

 private:
  // Compares parameter types alone; a differing return type does not make another signature.
  static bool SameSignature(const FuncDecl* a, const FuncDecl* b) {
    if (a->params.size() != b->params.size()) return false;
    for (size_t i = 0; i < a->params.size(); ++i)
      if (a->params[i]->type != b->params[i]->type) return false;
    return true;
  }

  // Pairs each declaration with the body of the same signature. A definition is paired with
  // itself, so its definition field points to itself; two bodies for one signature fail. A
  // prototype without a body gets no link.
  void LinkDefinitions(const std::string& name, std::vector<FuncDecl*>& list) {
    for (FuncDecl* a : list)
      for (FuncDecl* b : list) {
        if (!b->body || !SameSignature(a, b)) continue;
        if (a->body && a != b) Fail(b->loc, "redefinition of function " + name);
        a->definition = b;
      }
  }

  // Scopes.
  void Push() { scopes.emplace_back(); }
  void Pop() { scopes.pop_back(); }
  // Looks for a duplicate in the innermost scope only, so an inner block may shadow a name from an
  // outer one or a global.
  void Declare(VarDecl* d) {
    auto& s = scopes.back();
    if (s.count(d->name)) Fail(d->loc, "redefinition of " + d->name);
    s[d->name] = d;
  }
  // Searches from the innermost scope outwards and then the globals; null means undeclared.
  VarDecl* Lookup(const std::string& name) {
    for (auto s = scopes.rbegin(); s != scopes.rend(); ++s) {
      auto it = s->find(name);
      if (it != s->end()) return it->second;
    }
    auto g = global_names.find(name);
    return g == global_names.end() ? nullptr : g->second;
  }

  // Marks a struct and the structs nested in its members. The mark is set before the recursion, so
  // a struct already seen ends it at once.
  void Use(const Type& t) {
    if (t.base != Base::Struct || !t.struct_decl || t.struct_decl->used) return;
    t.struct_decl->used = true;
    for (auto& m : t.struct_decl->members) Use(m->type);
  }

  // The initializer is checked at the first use rather than at the declaration. init_checked is
  // set beforehand, so an initializer that refers back to its own global does not recurse without
  // end.
  void UseGlobal(VarDecl* g) {
    g->used = true;
    Use(g->type);
    if (g->init_checked) return;
    g->init_checked = true;
    if (!g->init) return;
    FuncDecl* saved_current = current;
    // With no scopes the initializer cannot see the locals of the function that triggered the
    // check, and with current null its calls are collected in init_callees.
    auto saved_scopes = std::move(scopes);
    scopes.clear();
    current = nullptr;
    CheckInit(g->init, g->type);
    current = saved_current;
    scopes = std::move(saved_scopes);
  }

  // State 1 means in progress and 2 finished, so meeting a function in state 1 again proves a
  // recursive call, which GLSL does not allow. The body must not be null; Run and CheckCall test
  // for it first.
  void CheckFunction(FuncDecl* f) {
    if (f->state == 2) return;
    if (f->state == 1) Fail(f->loc, "recursive call to " + f->name);
    f->state = 1;
    FuncDecl* saved_current = current;
    auto saved_scopes = std::move(scopes);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    scopes.clear();
    current = f;
    // Parameters get a scope of their own. A block as the body opens another, so a local may
    // shadow a parameter.
    Push();
    for (auto& p : f->params) {
      p->storage = Storage::Param;
      Use(p->type);
      Declare(p.get());
    }
    Use(f->return_type);
    if (f->return_type.base == Base::Sampler)
      Fail(f->loc, "functions cannot return " + TypeName(f->return_type));
    CheckStmt(*f->body);
    Pop();
    current = saved_current;
    scopes = std::move(saved_scopes);
    f->state = 2;
  }

  // Walks statements in source order, which matters because a declaration becomes visible only to
  // what is checked after it.
  void CheckStmt(Stmt& s) {
    switch (s.kind) {
      case Stmt::Block:
        Push();
        for (auto& c : s.stmts) CheckStmt(*c);
        Pop();
        break;
      case Stmt::Decl:
        for (auto& d : s.decls) {
          if (d->flags & (0x2 | 0x4 | 0x8)) Fail(d->loc, "local variables cannot be uniform");
          if (d->type.base == Base::Void) Fail(d->loc, "void variable " + d->name);
          if (d->type.base == Base::Sampler || d->type.base == Base::Texture || d->type.base == Base::String)
            Fail(d->loc, "local variables of type " + TypeName(d->type) + " are not supported");
          Use(d->type);
          // The initializer is checked before the name is declared, so in "float x = x;" the
          // right-hand x is an outer one, or an error if there is none.
          if (d->init) CheckInit(d->init, d->type);
          d->storage = Storage::Local;
          Declare(d.get());
        }
        break;
      case Stmt::ExprStmt:
        CheckExpr(s.expr);
        break;
      case Stmt::If:
        Condition(s.cond);
        // A branch gets a scope even without braces, so a lone declaration there does not leak
        // out.
        Push();
        CheckStmt(*s.body);
        Pop();
        if (s.else_body) {
          Push();
          CheckStmt(*s.else_body);
          Pop();
        }
        break;
      case Stmt::For:
        // The outer scope holds the loop variable for the condition, step and body and ends with
        // the loop. The body has an inner scope, so the step cannot see names declared there.
        Push();
        if (s.init) CheckStmt(*s.init);
        if (s.cond) Condition(s.cond);
        if (s.step) CheckExpr(s.step);
        Push();
        CheckStmt(*s.body);
        Pop();
        Pop();
        break;
      case Stmt::While:
      case Stmt::Do:
        // For a do loop too the condition is checked outside the body's scope, so it cannot use
        // names declared in the body.
        Condition(s.cond);
        Push();
        CheckStmt(*s.body);
        Pop();
        break;
      case Stmt::Return:
        if (!current) Fail(s.loc, "return outside a function");
        if (current->return_type.base != Base::Void) {
          if (!s.expr) Fail(s.loc, "function must return a value");
          CheckExpr(s.expr);
          Coerce(s.expr, current->return_type, "return value");
        } else if (s.expr) {
          Fail(s.loc, "void function returns a value");
        }
        break;
      case Stmt::Discard:
        if (target.stage != Stage::Pixel) Fail(s.loc, "discard in a vertex shader");
        break;
      default:
        break;
    }
  }

  // Takes the pointer by reference because Coerce may put a Convert node in its place.
  void Condition(ExprPtr& e) {
    CheckExpr(e);
    if (!e->type.Scalar()) Fail(e->loc, "condition must be a scalar, not " + TypeName(e->type));
    Coerce(e, Scalar(Base::Bool), "condition");
  }

  // Counts scalar components through structs and arrays: a struct of "float3 a[2]" and "float b"
  // has 3 * 2 + 1 = 7.
  static uint64_t Flat(const Type& t) {
    uint64_t n;
    if (t.base == Base::Struct && t.struct_decl) {
      n = 0;
      for (auto& m : t.struct_decl->members) n = std::min<uint64_t>(n + Flat(m->type), uint64_t(1) << 40);
    } else {
      n = static_cast<uint64_t>(t.rows) * t.cols;
    }
    if (t.array_size) n = std::min<uint64_t>(n * static_cast<uint64_t>(t.array_size), uint64_t(1) << 40);
    return n;
  }

  void CheckInit(ExprPtr& e, const Type& t) {
    // A braced list is matched by its total component count, ignoring how it is nested: {{1, 2},
    // {3, 4}} fits a float4 as well as a float2x2. The list takes the target type, and its
    // elements keep their own types.
    if (e->kind == Expr::InitList) {
      uint64_t count = CheckList(*e);
      uint64_t need = Flat(t);
      if (count != need)
        Fail(e->loc, "initializer has " + std::to_string(count) + " components, " + TypeName(t) + " needs " +
                         std::to_string(need));
      e->type = t;
      return;
    }
    CheckExpr(e);
    Coerce(e, t, "initializer");
  }

  uint64_t CheckList(Expr& list) {
    uint64_t n = 0;
    for (auto& el : list.args) {
      if (el->kind == Expr::InitList) {
        n += CheckList(*el);
        continue;
      }
      CheckExpr(el);
      if (!el->type.Numeric() && el->type.base != Base::Struct)
        Fail(el->loc, "bad initializer element of type " + TypeName(el->type));
      // An element counts with all its components, so {v, 1} with a float3 v has 4.
      n += Flat(el->type);
    }
    return n;
  }

  // Constant needs flag 0x1, const (0x10) and an initializer that ConstantExpr accepts; otherwise
  // a global with 0x1 is Private. Without 0x1, a written global becomes Private because a GLSL
  // uniform is read-only, and an unwritten one stays Uniform. Globals are visited in declaration
  // order, so a constant can build on an earlier one.
  void Classify() {
    for (auto& g : unit.globals) {
      if (!g->used) continue;
      if (g->flags & 0x1) {
        g->storage = (g->flags & 0x10) && g->init && ConstantExpr(*g->init) ? Storage::Constant : Storage::Private;
      } else {
        g->storage = g->written ? Storage::Private : Storage::Uniform;
      }
    }
  }

  // Conversions.
  static bool Convertible(const Type& from, const Type& to, bool explicit_cast) {
    if (from == to) return true;
    if (from.base == Base::Struct || to.base == Base::Struct)
      return from.base == to.base && from.struct_decl == to.struct_decl && from.array_size == to.array_size;
    // An undeclared dimension matches any other; AdoptSamplerDim settles it later.
    if (from.base == Base::Sampler || to.base == Base::Sampler)
      return from.base == to.base && from.array_size == to.array_size &&
             (from.dim == to.dim || from.dim == Dim::None || to.dim == Dim::None);
    if (!from.Numeric() || !to.Numeric()) return false;
    if (from.array_size == 0 && to.array_size == 0) {
      // A scalar spreads to any shape, and any shape can shrink to a scalar.
      if (from.Scalar() || to.Scalar()) return true;
      // Vectors may be cut but not extended: float4 converts to float3, while float3 to float4
      // fails.
      if (from.Vector() && to.Vector()) return from.cols >= to.cols;
      if (from.Matrix() && to.Matrix()) return from.rows >= to.rows && from.cols >= to.cols;
      // Only an explicit cast may change between vector and matrix, and then the counts must
      // agree, as with float4 and float2x2.
      return explicit_cast && from.Components() == to.Components();
    }
    // Arrays are not converted element by element, so both types must have the same GLSL form.
    return SameTranslated(from, to);
  }

  // Tries the cheapest way first: nothing for equal types, folding for a scalar literal,
  // relabelling where the GLSL type is the same, and a Convert node otherwise. In the last case e
  // points to the new node and the old one becomes its child.
  void Coerce(ExprPtr& e, const Type& t, const char* context) {
    if (e->type == t) return;
    if (!Convertible(e->type, t, false))
      Fail(e->loc, "cannot convert " + TypeName(e->type) + " to " + TypeName(t) + " (" + context + ")");
    if (e->kind == Expr::Literal && t.Scalar()) {
      bool from_float = e->type.Floating();
      if (t.base == Base::Bool) {
        e->ivalue = (from_float ? e->fvalue != 0 : e->ivalue != 0) ? 1 : 0;
      } else if (t.Floating()) {
        if (!from_float) e->fvalue = static_cast<double>(e->ivalue);
      } else if (from_float) {
        // Truncation goes toward zero, so -2.7 becomes -2. NaN becomes 0 and values near or beyond
        // the 64-bit limits are pinned to them, because casting such a double to an integer is
        // undefined in C++.
        double d = std::trunc(e->fvalue);
        if (std::isnan(d))
          e->ivalue = 0;
        else if (d >= 9.2e18)
          e->ivalue = INT64_MAX;
        else if (d <= -9.2e18)
          e->ivalue = INT64_MIN;
        else
          e->ivalue = static_cast<int64_t>(d);
      }
      e->type = t;
      // CheckExpr takes a literal's type from given_type, so both must change or another visit
      // would undo the conversion.
      e->given_type = t;
      return;
    }
    if (e->type.base == Base::Sampler) return;  // a dimension adopted, nothing to write
    if (SameTranslated(e->type, t)) {
      e->type = t;
      return;
    }
    auto c = std::make_unique<Expr>();
    c->kind = Expr::Convert;
    c->loc = e->loc;
    c->type = t;
    c->args.push_back(std::move(e));
    e = std::move(c);
  }

  // Ranks a conversion for overload choice: 0 equal, 1 same GLSL type or a sampler, 2 same shape
  // with another base, 3 a scalar spread, 4 the rest, such as truncation. So int to float costs 2,
  // float to float3 costs 3 and float4 to float3 costs 4; -1 rules the candidate out.
  static int Cost(const Type& arg, const Type& param) {
    if (arg == param) return 0;
    if (!Convertible(arg, param, false)) return -1;
    if (SameTranslated(arg, param) || arg.base == Base::Sampler) return 1;
    if (arg.matrix == param.matrix && arg.rows == param.rows && arg.cols == param.cols &&
        arg.array_size == param.array_size)
      return 2;
    if (arg.Scalar()) return 3;
    return 4;
  }

  // Finds the type in which two operands meet: the higher base and, unless one is a scalar, the
  // smaller size. int4 with float3 gives float3, and a scalar takes the other's shape. A vector
  // with a matrix fails.
  static Type Common(const Type& a, const Type& b, Loc loc) {
    if (!a.Numeric() || !b.Numeric() || a.array_size || b.array_size)
      Fail(loc, "operands " + TypeName(a) + " and " + TypeName(b) + " are not numeric");
    Base base = MaxBase(a.base, b.base);
    if (a.Scalar()) return b.WithBase(base);
    if (b.Scalar()) return a.WithBase(base);
    if (a.Vector() && b.Vector()) return Type::Vec(base, std::min(a.cols, b.cols));
    if (a.Matrix() && b.Matrix()) return Type::Make(base, std::min(a.rows, b.rows), std::min(a.cols, b.cols), true);
    Fail(loc, "incompatible operands " + TypeName(a) + " and " + TypeName(b));
  }

  // Arithmetic on bools is done in int, as GLSL has no arithmetic on bool.
  static Type NoBool(Type t) { return t.base == Base::Bool ? t.WithBase(Base::Int) : t; }

  // Expressions.
  void CheckExpr(ExprPtr& e) {
    // Fills in the node's type, and its lvalue, variable or callee where it has one. The node
    // itself is not replaced here; a parent does that to a child through Coerce, after reading the
    // child's type.
    Expr& x = *e;
    switch (x.kind) {
      case Expr::Literal:
        x.type = x.given_type;
        break;
      case Expr::Name: {
        VarDecl* v = Lookup(x.name);
        if (!v) Fail(x.loc, "undeclared identifier '" + x.name + "'");
        // Naming a global is what makes it used, and the first mention also has its initializer
        // checked.
        if (v->global) UseGlobal(v);
        if (v->type.base == Base::String || v->type.base == Base::Texture)
          Fail(x.loc, "cannot use " + TypeName(v->type) + " " + x.name + " in an expression");
        x.var = v;
        x.type = v->type;
        // Const variables and samplers are no l-values; Member and Index nodes built on them
        // inherit that.
        x.lvalue = !(v->flags & 0x10) && v->type.base != Base::Sampler;
        break;
      }
      case Expr::Unary:
        CheckUnary(x);
        break;
      case Expr::Binary:
        CheckBinary(x);
        break;
      case Expr::Assign:
        CheckAssign(x);
        break;
      case Expr::Ternary:
        CheckTernary(x);
        break;
      case Expr::Call:
        CheckCall(x);
        break;
      case Expr::Construct:
        CheckConstruct(x);
        break;
      case Expr::Member:
        CheckMember(x);
        break;
      case Expr::Cast: {
        CheckExpr(x.args[0]);
        const Type& to = x.given_type;
        const Expr& a = *x.args[0];
        // The cast may be the only place where a struct type appears, so it is marked here.
        Use(to);
        // A struct can be cast from the literal 0 only: it is written as the struct's zero.
        bool zero_struct = to.base == Base::Struct && a.kind == Expr::Literal && a.type.Scalar() &&
                           (a.type.Floating() ? a.fvalue == 0 : a.ivalue == 0);
        if (!zero_struct && !Convertible(a.type, to, true))
          Fail(x.loc, "cannot cast " + TypeName(a.type) + " to " + TypeName(to));
        x.type = to;
        break;
      }
      case Expr::Index: {
        CheckExpr(x.args[0]);
        CheckExpr(x.args[1]);
        if (!x.args[1]->type.Scalar()) Fail(x.loc, "index must be a scalar");
        // A float literal is folded to int by this call, so the range test below sees an index of
        // 1.0 as 1.
        Coerce(x.args[1], Scalar(Base::Int), "index");
        const Type& t = x.args[0]->type;
        if (t.array_size) {
          const Expr& i = *x.args[1];
          // Only a literal index can be tested here; a computed one is known at run time.
          if (i.kind == Expr::Literal && (i.ivalue < 0 || i.ivalue >= t.array_size))
            Fail(i.loc, "array index " + std::to_string(i.ivalue) + " out of range for " + TypeName(t));
          x.type = t.Elem();
        } else if (t.Vector()) {
          x.type = Scalar(t.base);
        } else if (t.Matrix()) {
          // Indexing a matrix selects a row, so a float3x4 gives a float4.
          x.type = Type::Vec(t.base, t.cols);
        } else {
          Fail(x.loc, "cannot index " + TypeName(t));
        }
        x.lvalue = x.args[0]->lvalue;
        break;
      }
      case Expr::Comma:
        for (auto& a : x.args) CheckExpr(a);
        // The value is that of the last operand; the node is not made an l-value.
        x.type = x.args.back()->type;
        break;
      case Expr::InitList:
        Fail(x.loc, "initializer list outside an initializer");
      // Coerce made this node with its type set and its child already checked.
      case Expr::Convert:
        break;
    }
  }

  void CheckUnary(Expr& x) {
    CheckExpr(x.args[0]);
    Type t = x.args[0]->type;
    if (!t.Numeric() || t.array_size) Fail(x.loc, std::string("bad operand for ") + OpText(x.op));
    switch (x.op) {
      case Op::Neg:
      case Op::Plus:
        // Negating a bool yields an int, because the operand is converted first.
        t = NoBool(t);
        Coerce(x.args[0], t, "operand");
        x.type = t;
        break;
      case Op::Not:
        // The result keeps the operand's shape, so ! on a float3 gives a bool3.
        t = t.WithBase(Base::Bool);
        Coerce(x.args[0], t, "operand");
        x.type = t;
        break;
      case Op::BitNot:
        if (t.Floating() || t.base == Base::Bool) Fail(x.loc, "~ needs an integer operand");
        x.type = t;
        break;
      default:
        // GLSL cannot step a bool.
        if (t.base == Base::Bool) Fail(x.loc, std::string("bad operand for ") + OpText(x.op));
        // The remaining operators step their operand, so it must be writable and counts as
        // written.
        Written(*x.args[0], x.loc);
        x.type = t;
        break;
    }
  }

  // Both operands are brought to one common type before the operator applies; each group of
  // operators then adjusts that type.
  void CheckBinary(Expr& x) {
    CheckExpr(x.args[0]);
    CheckExpr(x.args[1]);
    Type c = Common(x.args[0]->type, x.args[1]->type, x.loc);
    switch (x.op) {
      case Op::Lt: case Op::Gt: case Op::Le: case Op::Ge: case Op::Eq: case Op::Ne:
        if (c.matrix) Fail(x.loc, "matrix comparisons are not supported");
        // GLSL orders no bools: compare them as ints.
        if (x.op != Op::Eq && x.op != Op::Ne) c = NoBool(c);
        Coerce(x.args[0], c, "operand");
        Coerce(x.args[1], c, "operand");
        // Comparison works by component: float3 < float3 has type bool3.
        x.type = c.WithBase(Base::Bool);
        break;
      case Op::And:
      case Op::Or:
        c = c.WithBase(Base::Bool);
        Coerce(x.args[0], c, "operand");
        Coerce(x.args[1], c, "operand");
        x.type = c;
        break;
      case Op::Shl: case Op::Shr: case Op::BitAnd: case Op::BitXor: case Op::BitOr:
        // Tested on the common type, so one float operand is enough to fail. Arithmetic operators
        // join below, where bools become ints.
        if (c.Floating()) Fail(x.loc, std::string(OpText(x.op)) + " needs integer operands");
        [[fallthrough]];
      default:
        c = NoBool(c);
        // GLSL has no remainder of matrices.
        if (x.op == Op::Mod && c.matrix) Fail(x.loc, "matrix remainders are not supported");
        Coerce(x.args[0], c, "operand");
        Coerce(x.args[1], c, "operand");
        x.type = c;
        break;
    }
  }

  void CheckAssign(Expr& x) {
    CheckExpr(x.args[0]);
    CheckExpr(x.args[1]);
    Written(*x.args[0], x.loc);
    const Type target_type = x.args[0]->type;
    if (x.op == Op::None) {
      Coerce(x.args[1], target_type, "assignment");
    } else {
      // A compound assignment computes in the common base but in the target's shape. For an int i,
      // "i *= 2.5" computes in float, recorded in given_type, while the expression's own type
      // stays int.
      Type c = NoBool(Common(target_type, x.args[1]->type, x.loc));
      bool integer_op = x.op == Op::Shl || x.op == Op::Shr || x.op == Op::BitAnd || x.op == Op::BitXor ||
                        x.op == Op::BitOr;
      if (integer_op && c.Floating()) Fail(x.loc, std::string(OpText(x.op)) + " needs integer operands");
      if (x.op == Op::Mod && target_type.matrix) Fail(x.loc, "matrix remainders are not supported");
      Type op_type = target_type.WithBase(c.base);
      Coerce(x.args[1], op_type, "assignment");
      x.given_type = op_type;
    }
    x.type = target_type;
  }

  // All three operands are checked; the result type comes from the two values first and is then
  // fitted to the condition.
  void CheckTernary(Expr& x) {
    for (auto& a : x.args) CheckExpr(a);
    const Type& a = x.args[1]->type;
    const Type& b = x.args[2]->type;
    Type r;
    if (a.base != Base::Struct && b.base != Base::Struct && !a.array_size && !b.array_size) {
      r = Common(a, b, x.loc);
    } else {
      if (a != b) Fail(x.loc, "?: operands differ: " + TypeName(a) + " and " + TypeName(b));
      r = a;
    }
    if (x.args[0]->type.Scalar()) {
      Coerce(x.args[0], Scalar(Base::Bool), "condition");
    } else {
      if (!r.Numeric() || r.array_size) Fail(x.loc, "vector condition with non-numeric operands");
      // A vector condition selects by component, so the sizes must meet: bool2 with two float3
      // values gives float2, and scalar values spread to the condition's length. Common may raise
      // the base, hence the reset to that of the values.
      r = Common(r, x.args[0]->type, x.loc).WithBase(r.base);
      Coerce(x.args[0], r.WithBase(Base::Bool), "condition");
    }
    Coerce(x.args[1], r, "operand");
    Coerce(x.args[2], r, "operand");
    x.type = r;
  }

  // Strips member and index steps to reach what is actually stored: for s.m[2].x it returns the
  // node for s.
  static Expr* Root(Expr& e) {
    Expr* p = &e;
    while (p->kind == Expr::Member || p->kind == Expr::Index) p = p->args[0].get();
    return p;
  }

  void Written(Expr& e, Loc loc) {
    Expr* root = Root(e);
    // A const name is not an l-value either, so this test comes first to give the more precise
    // message.
    if (root->kind == Expr::Name && root->var && (root->var->flags & 0x10))
      Fail(loc, "cannot write to const " + root->var->name);
    if (!e.lvalue || root->kind != Expr::Name || !root->var) Fail(loc, "l-value required");
    // The whole variable is marked even if only one component is written; Classify depends on this
    // mark.
    root->var->written = true;
  }

  void CheckCall(Expr& x) {
    // A user function hides an intrinsic of the same name, even when none of its overloads fits
    // the arguments.
    auto it = function_names.find(x.name);
    if (it == function_names.end()) {
      int id = FindIntrinsic(x.name);
      if (id < 0) Fail(x.loc, "unknown function " + x.name);
      for (auto& a : x.args) CheckExpr(a);
      x.intrinsic = id;
      CheckIntrinsic(x);
      return;
    }
    for (auto& a : x.args) CheckExpr(a);
    FuncDecl* winner = nullptr;
    int best = 0;
    for (FuncDecl* f : it->second) {
      FuncDecl* c = f->definition ? f->definition : f;
      if (c->params.size() < x.args.size()) continue;
      // Parameters without an argument are tolerated here only if they have a default, but a
      // winner with any left over is refused below.
      if (c->params.size() > x.args.size() && !c->params[x.args.size()]->init) continue;
      int total = 0;
      bool viable = true;
      for (size_t i = 0; i < x.args.size() && viable; ++i) {
        const VarDecl& p = *c->params[i];
        const Expr& a = *x.args[i];
        // Such an argument is written through, so no conversion can stand between it and the
        // parameter: it must be an l-value of the same GLSL type.
        if ((p.flags & 0x80) && !(a.lvalue && SameTranslated(a.type, p.type))) viable = false;
        int cost = Cost(a.type, p.type);
        if (cost < 0) viable = false;
        total += cost;
      }
      // The comparison is strict, so on equal totals the candidate declared first wins.
      if (viable && (!winner || total < best)) {
        winner = c;
        best = total;
      }
    }
    if (!winner) Fail(x.loc, "no overload of " + x.name + " matches these arguments");
    if (winner->params.size() > x.args.size()) Fail(x.loc, "default parameter values are not supported");
    for (size_t i = 0; i < x.args.size(); ++i) {
      const VarDecl& p = *winner->params[i];
      if (p.flags & 0x80) {
        Written(*x.args[i], x.args[i]->loc);
        // Relabels the argument without a Convert node, which would no longer be an l-value.
        x.args[i]->type = p.type;
      } else {
        Coerce(x.args[i], p.type, "argument");
      }
    }
    if (!winner->body) Fail(x.loc, "function " + x.name + " is declared but never defined");
    // The callee must be checked before the next loop, since checking its body is what finds the
    // dimension its sampler parameters are sampled with.
    CheckFunction(winner);
    for (size_t i = 0; i < x.args.size(); ++i) AdoptSamplerDim(*x.args[i], *winner->params[i], x);
    // Calls made from a global's initializer have no calling function, so they are kept for Run to
    // attach to the entry point.
    if (current)
      current->callees.push_back(winner);
    else
      init_callees.push_back(winner);
    x.callee = winner;
    x.type = winner->return_type;
  }

  // A sampler passed to a function parameter must be declared in GLSL with the
  // dimension the parameter is sampled with.
  void AdoptSamplerDim(Expr& arg, const VarDecl& param, const Expr& call) {
    if (param.type.base != Base::Sampler) return;
    // A declared dimension wins over one inferred from use; if neither exists, the parameter was
    // not sampled and sets no demand.
    Dim want = param.type.dim != Dim::None ? param.type.dim : param.sampler_dim;
    if (want == Dim::None) return;
    Expr* root = Root(arg);
    if (root->kind != Expr::Name || !root->var) return;
    VarDecl* v = root->var;
    Dim have = v->type.dim != Dim::None ? v->type.dim : v->sampler_dim;
    // The variable may itself be a parameter of the calling function, in which case the dimension
    // travels on to its callers in turn.
    if (have == Dim::None)
      v->sampler_dim = want;
    else if (have != want)
      Fail(call.loc, call.name + " with a sampler of another dimension");
  }

  void CheckConstruct(Expr& x) {
    for (auto& a : x.args) CheckExpr(a);
    const Type& t = x.given_type;
    if (!t.Numeric() || t.array_size) Fail(x.loc, "cannot construct " + TypeName(t));
    int sum = 0;
    for (auto& a : x.args) {
      if (!a->type.Numeric() || a->type.array_size) Fail(a->loc, "bad constructor argument of type " + TypeName(a->type));
      sum += a->type.Components();
    }
    // One scalar fills the whole type; otherwise the components must add up exactly, as in
    // float4(v.xyz, 1) with 3 + 1 = 4. No truncation is allowed here.
    bool single_scalar = x.args.size() == 1 && x.args[0]->type.Scalar();
    if (!single_scalar && sum != t.Components())
      Fail(x.loc, TypeName(t) + " constructor needs " + std::to_string(t.Components()) + " components, " +
                      std::to_string(sum) + " given");
    x.type = t;
  }

  // Handles struct members, matrix element selections and vector swizzles. The result starts with
  // the base's lvalue and can only lose it.
  void CheckMember(Expr& x) {
    CheckExpr(x.args[0]);
    x.lvalue = x.args[0]->lvalue;
    const Type t = x.args[0]->type;
    const std::string& n = x.name;
    if (t.base == Base::Struct && !t.array_size && t.struct_decl) {
      auto& ms = t.struct_decl->members;
      for (size_t i = 0; i < ms.size(); ++i)
        if (ms[i]->name == n) {
          x.member = static_cast<int32_t>(i);
          x.type = ms[i]->type;
          return;
        }
      Fail(x.loc, "'" + n + "' is not a member of " + TypeName(t));
    }
    if (t.Matrix()) {
      size_t i = 0;
      while (i < n.size()) {
        if (n[i] != '_') Fail(x.loc, "bad matrix swizzle " + n);
        // Plain names count from 1 and those with an m from 0, so _23 and _m12 both select row 1,
        // column 2, stored as 1 * 4 + 2 = 6.
        int base = 1;
        ++i;
        if (i < n.size() && n[i] == 'm') {
          base = 0;
          ++i;
        }
        if (i + 2 > n.size() || !std::isdigit(static_cast<unsigned char>(n[i])) ||
            !std::isdigit(static_cast<unsigned char>(n[i + 1])))
          Fail(x.loc, "bad matrix swizzle " + n);
        int r = n[i] - '0' - base, c = n[i + 1] - '0' - base;
        if (r < 0 || c < 0 || r >= t.rows || c >= t.cols) Fail(x.loc, "bad matrix swizzle " + n);
        x.swizzle.push_back(static_cast<uint8_t>(r * 4 + c));
        i += 2;
        if (x.swizzle.size() > 4) break;
      }
      // A selection of several matrix components is written as a constructor in GLSL: not assignable.
      if (x.swizzle.size() > 1) x.lvalue = false;
    } else if (t.Numeric() && !t.array_size && !t.matrix) {
      // The first letter fixes the alphabet, so a mix such as .xg fails.
      const char* alphabet = std::string("xyzw").find(n[0]) != std::string::npos ? "xyzw" : "rgba";
      for (char ch : n) {
        const char* p = std::strchr(alphabet, ch);
        // strchr also finds the terminating zero, so a zero character needs its own test.
        if (!p || ch == 0) Fail(x.loc, "bad swizzle ." + n + " of " + TypeName(t));
        int pos = static_cast<int>(p - alphabet);
        // A scalar has one column, so .x and .xxx are accepted on it but .y is not.
        if (pos >= t.cols) Fail(x.loc, "swizzle ." + n + " out of range for " + TypeName(t));
        x.swizzle.push_back(static_cast<uint8_t>(pos));
        if (x.swizzle.size() > 4) break;
      }
    } else {
      Fail(x.loc, "cannot select ." + n + " from " + TypeName(t));
    }
    if (x.swizzle.empty() || x.swizzle.size() > 4) Fail(x.loc, "bad swizzle ." + n);
    // A repeated component, as in v.xx, cannot be assigned because two values would go to one
    // place.
    for (size_t i = 0; i < x.swizzle.size(); ++i)
      for (size_t j = i + 1; j < x.swizzle.size(); ++j)
        if (x.swizzle[i] == x.swizzle[j]) x.lvalue = false;
    x.type = x.swizzle.size() == 1 ? Scalar(t.base) : Type::Vec(t.base, static_cast<int>(x.swizzle.size()));
  }

  // Intrinsics.
  void Args(Expr& x, size_t n) {
    // Checks the count before the types, so cases that call this may index their arguments
    // afterwards.
    if (x.args.size() != n)
      Fail(x.loc, x.name + " takes " + std::to_string(n) + " arguments, " + std::to_string(x.args.size()) + " given");
    for (size_t i = 0; i < n; ++i) {
      const Type& t = x.args[i]->type;
      // Only the texture functions take a sampler, as their first argument.
      bool ok = (t.Numeric() && !t.array_size) || (i == 0 && t.base == Base::Sampler && x.intrinsic >= 61);
      if (!ok) Fail(x.args[i]->loc, "bad argument of type " + TypeName(t) + " for " + x.name);
    }
  }

  void NoMatrix(const Expr& x, const Type& t) {
    if (t.matrix) Fail(x.loc, x.name + " of a matrix is not supported");
  }

  // For arguments the function writes to: they must be l-values and are not coerced, so the GLSL
  // type has to match already.
  void Output(Expr& x, size_t i, const Type& t, const std::string& message) {
    Written(*x.args[i], x.args[i]->loc);
    if (!SameTranslated(x.args[i]->type, t)) Fail(x.args[i]->loc, message);
  }

  // Cases share a body when their typing rule is the same; each converts the arguments and sets
  // the result type. The numbers are positions in kIntrinsics.
  void CheckIntrinsic(Expr& x) {
    int id = x.intrinsic;
    auto& a = x.args;
    // Reads the type anew on each call, so after a Coerce it gives the converted type; t keeps its
    // own copy.
    auto arg = [&](size_t i) -> const Type& { return a[i]->type; };
    Type t;
    switch (id) {
      case 1: case 4: case 5: case 7: case 10: case 11: case 14: case 15: case 16: case 20: case 21: case 23:
      case 25: case 27: case 35: case 36: case 37: case 44: case 47: case 48: case 49: case 51: case 53: case 55:
      case 57: case 58: case 60:
        Args(x, 1);
        t = Floating(arg(0));
        NoMatrix(x, t);
        // ddx, ddy and fwidth need neighbouring pixels, which a vertex shader does not have.
        if ((id == 14 || id == 15 || id == 27) && target.stage != Stage::Pixel)
          Fail(x.loc, x.name + " in a vertex shader");
        Coerce(a[0], t, "argument");
        x.type = t;
        return;
      // abs and sign keep ints as ints and turn bool and uint into int.
      case 0: case 50:
        Args(x, 1);
        t = arg(0);
        if (t.base == Base::Bool || t.base == Base::Uint) t = t.WithBase(Base::Int);
        NoMatrix(x, t);
        Coerce(a[0], t, "argument");
        x.type = t;
        return;
      // all and any leave the argument unconverted and reduce it to one bool.
      case 2: case 3:
        Args(x, 1);
        NoMatrix(x, arg(0));
        x.type = Scalar(Base::Bool);
        return;
      case 6: case 24: case 31: case 43: case 56:
        Args(x, 2);
        t = Floating(Common(arg(0), arg(1), x.loc));
        NoMatrix(x, t);
        Coerce(a[0], t, "argument");
        Coerce(a[1], t, "argument");
        x.type = t;
        return;
      case 8: case 33: case 54:
        Args(x, 3);
        t = Common(Common(arg(0), arg(1), x.loc), arg(2), x.loc);
        // clamp may stay in integers, while lerp and smoothstep are computed in floating point.
        if (id != 8) t = Floating(t);
        t = NoBool(t);
        NoMatrix(x, t);
        for (int i = 0; i < 3; ++i) Coerce(a[i], t, "argument");
        x.type = t;
        return;
      case 9:
        Args(x, 1);
        if (target.stage != Stage::Pixel) Fail(x.loc, "clip in a vertex shader");
        t = Floating(arg(0));
        NoMatrix(x, t);
        Coerce(a[0], t, "argument");
        x.type = Type();
        return;
      case 12:
        Args(x, 2);
        Coerce(a[0], Type::Vec(Base::Float, 3), "argument");
        Coerce(a[1], Type::Vec(Base::Float, 3), "argument");
        x.type = Type::Vec(Base::Float, 3);
        return;
      case 13:
        Args(x, 1);
        Coerce(a[0], Type::Vec(Base::Float, 4), "argument");
        x.type = Type::Vec(Base::Int, 4);
        return;
      case 17:
        Args(x, 1);
        t = Floating(arg(0));
        if (!t.Matrix() || t.rows != t.cols) Fail(x.loc, "determinant needs a square matrix");
        Coerce(a[0], t, "argument");
        x.type = Scalar(t.base);
        return;
      // distance and dot reduce two vectors to one scalar, floating even for integer arguments.
      case 18: case 19:
        Args(x, 2);
        t = Floating(Common(arg(0), arg(1), x.loc));
        NoMatrix(x, t);
        Coerce(a[0], t, "argument");
        Coerce(a[1], t, "argument");
        x.type = Scalar(t.base);
        return;
      case 22: case 45: case 46: {
        Args(x, id == 45 ? 2 : 3);
        t = Floating(Common(arg(0), arg(1), x.loc));
        // The third argument of faceforward is a vector and joins the common type; that of refract
        // is a scalar ratio and is converted apart from it.
        if (id == 22) t = Floating(Common(t, arg(2), x.loc));
        if (!t.Vector()) Fail(x.loc, x.name + " needs vectors");
        Coerce(a[0], t, "argument");
        Coerce(a[1], t, "argument");
        if (id == 46) Coerce(a[2], Scalar(t.base), "argument");
        if (id == 22) Coerce(a[2], t, "argument");
        x.type = t;
        return;
      }
      case 26: case 40:
        Args(x, 2);
        t = Floating(arg(0));
        NoMatrix(x, t);
        Coerce(a[0], t, "argument");
        // frexp and modf return one part and write the other through the second argument.
        Output(x, 1, t, x.name + " output must be " + TypeName(t));
        x.type = t;
        return;
      case 28: case 29: case 30:
        Args(x, 1);
        t = Floating(arg(0));
        NoMatrix(x, t);
        Coerce(a[0], t, "argument");
        x.type = t.WithBase(Base::Bool);
        return;
      // length gives one scalar, normalize a value of the argument's shape.
      case 32: case 42:
        Args(x, 1);
        t = Floating(arg(0));
        NoMatrix(x, t);
        Coerce(a[0], t, "argument");
        x.type = id == 32 ? Scalar(t.base) : t;
        return;
      case 34:
        Args(x, 3);
        for (int i = 0; i < 3; ++i) Coerce(a[i], Scalar(Base::Float), "argument");
        x.type = Type::Vec(Base::Float, 4);
        return;
      // min and max keep integer types, so two ints give an int.
      case 38: case 39:
        Args(x, 2);
        t = NoBool(Common(arg(0), arg(1), x.loc));
        NoMatrix(x, t);
        Coerce(a[0], t, "argument");
        Coerce(a[1], t, "argument");
        x.type = t;
        return;
      case 41:
        CheckMul(x);
        return;
      case 52:
        Args(x, 3);
        t = Floating(arg(0));
        NoMatrix(x, t);
        Coerce(a[0], t, "argument");
        Output(x, 1, t, "sincos outputs must be " + TypeName(t));
        Output(x, 2, t, "sincos outputs must be " + TypeName(t));
        x.type = Type();
        return;
      // Swaps the sizes and keeps the base: a float3x2 becomes a float2x3.
      case 59:
        Args(x, 1);
        if (!arg(0).Matrix()) Fail(x.loc, "transpose needs a matrix");
        x.type = Type::Make(arg(0).base, arg(0).cols, arg(0).rows, true);
        return;
      default:
        CheckTexture(x);
        return;
    }
  }

  // The shapes of the two arguments decide what mul means, and each pair has its own rule for
  // sizes and result.
  void CheckMul(Expr& x) {
    Args(x, 2);
    Type ta = x.args[0]->type, tb = x.args[1]->type;
    if (ta.base == Base::Sampler) Fail(x.args[0]->loc, "bad argument of type " + TypeName(ta) + " for mul");
    Base b = MaxBase(ta.base, tb.base);
    if (b == Base::Bool) b = Base::Int;
    // A matrix side of length 1 gives a scalar rather than a one-component vector.
    auto vec = [&](int n) { return n == 1 ? Scalar(b) : Type::Vec(b, n); };
    // The scalar is converted in base only and not spread to the other's shape.
    if (ta.Scalar() || tb.Scalar()) {
      Type t = Common(ta, tb, x.loc).WithBase(b);
      Coerce(x.args[0], ta.Scalar() ? Scalar(b) : t, "argument");
      Coerce(x.args[1], tb.Scalar() ? Scalar(b) : t, "argument");
      x.type = t;
    } else if (ta.Vector() && tb.Vector()) {
      // Two vectors give a dot product over the shorter length: float4 with float3 uses three
      // components.
      int n = std::min(ta.cols, tb.cols);
      Coerce(x.args[0], Type::Vec(b, n), "argument");
      Coerce(x.args[1], Type::Vec(b, n), "argument");
      x.type = Scalar(b);
    } else if (ta.Vector() && tb.Matrix()) {
      // A vector on the left is a row: its length must reach the matrix's rows, and extra
      // components are cut. float4 by float4x3 gives float3.
      if (ta.cols < tb.rows) Fail(x.loc, "mul: " + TypeName(ta) + " is too short for " + TypeName(tb));
      Coerce(x.args[0], vec(tb.rows), "argument");
      Coerce(x.args[1], tb.WithBase(b), "argument");
      x.type = vec(tb.cols);
    } else if (ta.Matrix() && tb.Vector()) {
      // A vector on the right is a column and must reach the matrix's columns: float3x4 by float4
      // gives float3.
      if (tb.cols < ta.cols) Fail(x.loc, "mul: " + TypeName(tb) + " is too short for " + TypeName(ta));
      Coerce(x.args[0], ta.WithBase(b), "argument");
      Coerce(x.args[1], vec(ta.cols), "argument");
      x.type = vec(ta.rows);
    } else if (ta.Matrix() && tb.Matrix()) {
      // The inner sizes must agree exactly; unlike vectors, matrices are not cut to fit here.
      if (ta.cols != tb.rows) Fail(x.loc, "mul: " + TypeName(ta) + " by " + TypeName(tb));
      Coerce(x.args[0], ta.WithBase(b), "argument");
      Coerce(x.args[1], tb.WithBase(b), "argument");
      x.type = Type::Make(b, ta.rows, tb.cols, true);
    } else {
      Fail(x.loc, "mul of " + TypeName(ta) + " and " + TypeName(tb));
    }
  }

  void CheckTexture(Expr& x) {
    // Works back from the table layout: tex2Dlod has id 69, so k is 8, the dimension value is 8 /
    // 5 + 1 = 2 and the variant is 8 % 5 = 3.
    int k = x.intrinsic - 61;
    Dim d = static_cast<Dim>(k / 5 + 1);
    int variant = k % 5;
    // The plain form with four arguments means the same as the grad form.
    bool grad = variant == 2 || (variant == 0 && x.args.size() == 4);
    Args(x, grad ? 4 : 2);
    Expr& s = *x.args[0];
    if (s.type.base != Base::Sampler || s.type.array_size) Fail(s.loc, x.name + " needs a sampler");
    Expr* v = &s;
    // An element of a sampler array stands for the whole array, which therefore has a single
    // dimension.
    if (v->kind == Expr::Index) v = v->args[0].get();
    if (v->kind != Expr::Name || !v->var) Fail(s.loc, "sampler argument must be a variable");
    VarDecl* var = v->var;
    // The first sampling fixes the dimension if none was declared; sampling the same variable with
    // another one fails below.
    if (var->sampler_dim == Dim::None) var->sampler_dim = var->type.dim != Dim::None ? var->type.dim : d;
    if (var->sampler_dim != d) Fail(x.loc, x.name + " with a sampler of another dimension");
    // Vertex shaders have no screen-space derivatives to pick a mip level from, so the level must
    // be given.
    if (target.stage == Stage::Vertex && variant != 3)
      Fail(x.loc, "vertex shaders can only use the lod variant (" + x.name + ")");
    int n = d == Dim::Dim1D ? 1 : d == Dim::Dim2D ? 2 : 3;
    // Bias, lod and proj take a float4 whatever the dimension, because w carries the bias, level
    // or divisor. A float2 is refused there, since vectors are not extended.
    Type coord = (variant == 1 || variant == 3 || variant == 4) ? Type::Vec(Base::Float, 4) : Type::Vec(Base::Float, n);
    Coerce(x.args[1], coord, "coordinates");
    if (grad) {
      Coerce(x.args[2], Type::Vec(Base::Float, n), "gradient");
      Coerce(x.args[3], Type::Vec(Base::Float, n), "gradient");
    }
    x.type = Type::Vec(Base::Float, 4);
  }

  Unit& unit;
  const Target& target;
  std::map<std::string, VarDecl*> global_names;
  std::map<std::string, std::vector<FuncDecl*>> function_names;
  // The last entry is the innermost scope.
  std::vector<std::map<std::string, VarDecl*>> scopes;
  // Null while a global's initializer is being checked.
  FuncDecl* current = nullptr;
  std::vector<FuncDecl*> init_callees;
};

}  // namespace

// The returned function belongs to the unit, so it outlives the local Checker but not the unit.
FuncDecl* Check(Unit& unit, const std::string& entry, const Target& target) {
  Checker c(unit, target);
  return c.Run(entry);
}

}  // namespace talvo::hlsl
