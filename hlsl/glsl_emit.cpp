/*
 * Translates a parsed HLSL unit into the text of one GLSL shader and records in the Program the
 * inputs, samplers, varyings and targets that the text uses. Names are assigned first; then a
 * recursive walk turns statements and expressions into strings, inserting conversions wherever the
 * two languages differ. That walk also notes in the emitter's fields which registers, helper
 * functions and declarations the text came to need, so the head of the shader is put together
 * after the bodies. HLSL matrix rows are held as GLSL columns throughout, which settles how
 * matrices are indexed, built and multiplied. Constructs with no translation end in Fail, which is
 * relied on not to return.
 */
#include "hlsl/glsl_emit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hlsl/checker.h"

namespace talvo::hlsl {
namespace {

std::string Num(int64_t v) { return std::to_string(v); }

// GLSL reserves names containing two underscores in a row, so such pairs become "_0". The prefix
// ends in an underscore itself, hence the replacement runs on the joined string: "h_" and "_x"
// give "h_0x". Different names can end up equal; Name sorts that out.
std::string Mangle(const std::string& prefix, const std::string& name) {
  std::string s = prefix + name;
  size_t p = 0;
  while ((p = s.find("__", p)) != std::string::npos) s.replace(p, 2, "_0");
  return s;
}

// Integral values below 1e15 in size print with one decimal (3 gives "3.0"); the rest get nine
// significant digits, enough to identify a 32-bit float.
std::string FloatLit(double x) {
  char buf[64];
  std::string s;
  if (x == std::trunc(x) && x > -1e15 && x < 1e15) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
    s.assign(buf, r.ptr);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 9);
    s.assign(buf, r.ptr);
    // Rounding to nine digits can leave a bare integer, which GLSL would read as an int:
    // 2.00000000001 prints as "2" and becomes "2.0". The "n" in the set keeps "inf" from getting
    // the suffix.
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    if (s == "inf") s = "(1.0 / 0.0)";
    if (s == "-inf") s = "(-1.0 / 0.0)";
  }
  // Without the parentheses a unary minus in front would join with this sign into "--", the
  // decrement operator.
  if (x < 0) s = "(" + s + ")";
  return s;
}

// Half, float and double all become GLSL float, so no conversion is needed between them.
bool SameBase(const Type& x, const Type& y) { return x.base == y.base || (x.Floating() && y.Floating()); }

// Guards text that repeats an assignment target or a matrix operand. Any call counts, even a pure
// intrinsic.
bool SideEffects(const Expr& e) {
  if (e.kind == Expr::Assign || e.kind == Expr::Call) return true;
  if (e.kind == Expr::Unary &&
      (e.op == Op::PreInc || e.op == Op::PreDec || e.op == Op::PostInc || e.op == Op::PostDec))
    return true;
  for (const auto& a : e.args)
    if (SideEffects(*a)) return true;
  return false;
}

// Whether writing an expression's text twice would change what it does: a
// weaker test than SideEffects, which also counts every call.
bool Impure(const Expr& e) {
  if (e.kind == Expr::Assign) return true;
  // A user function counts as impure without a look at its body. Of the intrinsics, 9 can discard
  // the pixel, and 26 and 52 write through out parameters.
  if (e.kind == Expr::Call && (e.callee || e.intrinsic == 9 || e.intrinsic == 26 || e.intrinsic == 40 ||
                               e.intrinsic == 52))
    return true;
  if (e.kind == Expr::Unary &&
      (e.op == Op::PreInc || e.op == Op::PreDec || e.op == Op::PostInc || e.op == Op::PostDec))
    return true;
  for (const auto& a : e.args)
    if (Impure(*a)) return true;
  return false;
}

// Selects the first n components of a vec4 register; four need no swizzle, and a count out of
// range also gives an empty string.
std::string Swz(int n) {
  static const char* const kSwz[] = {"", ".x", ".xy", ".xyz", ""};
  return n >= 1 && n <= 4 ? kSwz[n] : "";
}

// Serves a single translation: the fields gather state as text is generated and are not reset.
// Methods that return text may therefore also register a sampler, a helper or a varying, so text
// should not be generated and then thrown away.
class Emitter {
 public:
  Emitter(Unit& u, FuncDecl* e, const Target& t, Program* p) : unit(u), entry(e), target(t), prog(p) {}

  // The order matters. Names come first because all other text reads glsl_name. Bodies, z_init and
  // main come next because generating them fills float_count, int_regs, samplers, decls and
  // helpers, which the head of the shader is then built from.
  void Run() {
    NameEverything();
    std::vector<FuncDecl*> reach;
    Reachable(entry, &reach);
    std::string protos;
    // Prototypes let the definitions below keep their source order whatever calls what.
    for (FuncDecl* f : reach) protos += Signature(*f) + ";\n";
    protos += "\n";
    std::string defs;
    for (auto& f : unit.functions)
      if (std::find(reach.begin(), reach.end(), f.get()) != reach.end()) defs += Function(*f);
    // Must precede Main, which calls z_init only if this has set has_init.
    std::string init = GlobalInit();
    std::string main_text = Main();

    // The text carries no version line and uses names it does not define, such as Z_FLOAT_BINDING,
    // Z_BIAS, z_fetch and z_position; it compiles only behind a prelude that supplies them.
    std::string h = "// " + std::string(target.stage == Stage::Vertex ? "vs_" : "ps_") + Num(target.major) + "_" +
                    Num(target.minor) + " " + entry->name + ", translated from HLSL\n";
    // The array reaches just past the highest float register in use. A shader that reads none gets
    // no block.
    if (float_count)
      h += "layout(std140, Z_FLOAT_BINDING) uniform z_float_regs { vec4 c[" + Num(float_count) + "]; };\n";
    prog->float_registers = float_count;
    // Sixteen int registers take an ivec4 apiece, while the sixteen bool registers are packed four
    // to an ivec4, since std140 would pad a plain int array to the same stride.
    if (int_regs) h += "layout(std140, Z_INT_BINDING) uniform z_int_regs { ivec4 z_i[16]; ivec4 z_b[4]; };\n";
    for (auto& [r, d] : samplers) {
      // A 1D sampler is declared as sampler2D; Texture supplies the second coordinate to match.
      const char* ty = d == Dim::Dim3D ? "sampler3D" : d == Dim::Cube ? "samplerCube" : "sampler2D";
      h += "layout(Z_SAMPLER_BINDING(" + Num(r) + ")) uniform " + ty + " z_s" + Num(r) + ";\n";
      prog->samplers.push_back(Sampler{r, d == Dim::Dim3D ? 13u : d == Dim::Cube ? 14u : 12u});
    }
    h += decls + "\n";
    for (auto& s : unit.structs) {
      if (!s->used) continue;
      h += "struct " + s->glsl_name + " {\n";
      for (auto& m : s->members) {
        // GLSL does not let a struct holding a sampler be an ordinary variable, so a used struct
        // of this kind is refused.
        if (m->type.base == Base::Sampler) Fail(m->loc, "structs with sampler members are not supported");
        h += "  " + Decl(m->type, m->glsl_name, m->loc) + ";\n";
      }
      h += "};\n";
    }
    for (auto& g : unit.globals) {
      if (!g->used) continue;
      // Constants keep their initialiser here and must have one. Private globals are only
      // declared, their values being set in z_init, and uniforms get no variable because each use
      // reads the registers directly.
      if (g->storage == Storage::Constant)
        h += "const " + Decl(g->type, g->glsl_name, g->loc) + " = " + Init(*g->init, g->type) + ";\n";
      else if (g->storage == Storage::Private)
        h += Decl(g->type, g->glsl_name, g->loc) + ";\n";
    }
    h += "\n";
    // Helpers follow the uniform blocks because the matrix loaders read c, and precede the
    // functions that call them.
    for (const auto& name : helper_order) h += helpers[name];
    prog->glsl = h + "\n" + protos + defs + init + main_text;
  }

 private:
  // Names.
  std::string Name(const std::string& prefix, const std::string& source, const std::string& identity) {
    // The first identity to claim a mangled name keeps it, and asking again with that identity
    // returns the same answer. Variables "a__b" and "a_0b" both mangle to "h_a_0b"; the second one
    // to ask gets an alias.
    std::string m = Mangle(prefix, source);
    auto it = owners.find(m);
    if (it == owners.end()) {
      owners[m] = identity;
      return m;
    }
    if (it->second == identity) return m;
    // Two source names that mangle alike keep distinct GLSL names.
    auto& alias = aliases[identity];
    // The lookup above has already inserted the entry, so the size counts it and numbering starts
    // at 1, as in "z_dup1_h_a_0b". The number keeps aliases distinct from one another.
    if (alias.empty()) alias = "z_dup" + Num(static_cast<int64_t>(aliases.size())) + "_" + m;
    return alias;
  }
  // The identity is the source name alone, so variables of one name in different scopes share a
  // GLSL name and shadow each other as they did in HLSL. Calling this again for the same name is
  // harmless.
  std::string VarName(const std::string& name) { return Name("h_", name, "h:" + name); }

  // Local variables are not covered: they get their names when Stm or VarDecls writes their
  // declaration, ahead of their uses.
  void NameEverything() {
    int anon = 0;
    for (auto& s : unit.structs) {
      s->glsl_name = s->name.empty() ? "s_anon" + Num(anon++) : Name("s_", s->name, "s:" + s->name);
      for (auto& m : s->members) m->glsl_name = VarName(m->name);
    }
    for (auto& g : unit.globals) g->glsl_name = VarName(g->name);
    std::map<std::string, int> seen;
    for (auto& f : unit.functions) {
      if (!f->body) continue;
      int n = seen[f->name]++;
      // Overloads are numbered in source order: a second "foo" becomes "f_foo_1". A function
      // really called "foo_1" wants the same name, but its identity is "f:foo_1#0" rather than
      // "f:foo#1", so Name keeps the two apart.
      std::string src = n ? f->name + "_" + Num(n) : f->name;
      f->glsl_name = Name("f_", src, "f:" + f->name + "#" + Num(n));
      for (auto& p : f->params) p->glsl_name = VarName(p->name);
    }
  }

  // Lists callees before their callers. A function is added only after its callees have been
  // walked, so the call graph must have no cycle or the recursion would not end.
  void Reachable(FuncDecl* f, std::vector<FuncDecl*>* out) {
    if (std::find(out->begin(), out->end(), f) != out->end()) return;
    for (FuncDecl* c : f->callees) Reachable(c, out);
    if (std::find(out->begin(), out->end(), f) == out->end()) out->push_back(f);
  }

  // Types.
  std::string TypeOf(const Type& t, Loc loc) {
    // Array size is ignored here: callers pass the element type and write the size themselves.
    switch (t.base) {
      case Base::Void: return "void";
      case Base::Bool: case Base::Int: case Base::Uint: {
        if (t.matrix) Fail(loc, TypeName(t.Elem()) + " matrices are not supported");
        const char* s = t.base == Base::Bool ? "bool" : t.base == Base::Int ? "int" : "uint";
        const char* v = t.base == Base::Bool ? "bvec" : t.base == Base::Int ? "ivec" : "uvec";
        return t.cols == 1 ? s : v + Num(t.cols);
      }
      case Base::Half: case Base::Float: case Base::Double:
        if (t.matrix) {
          // GLSL has no matrix with a single row or column.
          if (t.rows < 2 || t.cols < 2) Fail(loc, TypeName(t.Elem()) + " matrices are not supported");
          // GLSL puts the column count first, so "mat2x3" has two columns of three. For an HLSL
          // float2x3 these hold its two rows of three, which makes m[r][c] mean the same element
          // in both languages.
          return t.rows == t.cols ? "mat" + Num(t.rows) : "mat" + Num(t.rows) + "x" + Num(t.cols);
        }
        return t.cols == 1 ? "float" : "vec" + Num(t.cols);
      case Base::Sampler:
        return t.dim == Dim::Dim3D ? "sampler3D" : t.dim == Dim::Cube ? "samplerCube" : "sampler2D";
      case Base::Struct:
        if (t.struct_decl) return t.struct_decl->glsl_name;
        break;
      default:
        break;
    }
    Fail(loc, "type " + TypeName(t.Elem()) + " has no GLSL equivalent");
  }

  std::string Decl(const Type& t, const std::string& name, Loc loc) {
    std::string s = TypeOf(t.Elem(), loc) + " " + name;
    if (t.array_size) s += "[" + Num(t.array_size) + "]";
    return s;
  }

  // Functions.
  std::string Signature(FuncDecl& f) {
    std::string s = TypeOf(f.return_type, f.loc) + " " + f.glsl_name + "(";
    for (size_t i = 0; i < f.params.size(); ++i) {
      // In the flags 0x40 stands for in, 0x80 for out, both together for inout, and 0x10 for
      // const.
      const VarDecl& p = *f.params[i];
      if (i) s += ", ";
      if ((p.flags & 0xC0) == 0xC0)
        s += "inout ";
      else if (p.flags & 0x80)
        s += "out ";
      else if ((p.flags & 0x10) && p.type.base != Base::Sampler)
        s += "const in ";
      Type t = p.type;
      // A parameter declared as a plain sampler has no dimension in its type and takes the one
      // noted on the parameter, because GLSL needs a definite sampler type.
      if (t.base == Base::Sampler && t.dim == Dim::None) t.dim = p.sampler_dim;
      s += Decl(t, p.glsl_name, p.loc);
    }
    return s + ")";
  }

  std::string Function(FuncDecl& f) {
    std::string s = Signature(f) + "\n{\n";
    depth = 1;
    for (auto& c : f.body->stmts) Stm(*c, &s);
    // GLSL refuses a value function that can end without a return.
    if (f.return_type.base != Base::Void && (f.body->stmts.empty() || f.body->stmts.back()->kind != Stmt::Return))
      s += "  return " + Zero(f.return_type, f.loc) + ";\n";
    depth = 0;
    return s + "}\n\n";
  }

  // Gives private globals their starting values in source order, so an initialiser can read
  // globals set before it. Those without one are zeroed explicitly, since GLSL leaves them
  // undefined.
  std::string GlobalInit() {
    std::string lines;
    for (auto& g : unit.globals) {
      if (!g->used || g->storage != Storage::Private) continue;
      lines += "  " + g->glsl_name + " = " + (g->init ? Init(*g->init, g->type) : Zero(g->type, g->loc)) + ";\n";
    }
    if (lines.empty()) return "";
    has_init = true;
    return "void z_init() {\n" + lines + "}\n\n";
  }

  // Wraps the entry point: each parameter becomes a local z_p0, z_p1 and so on, filled from the
  // stage inputs if it is read, passed to the call, and copied to the stage outputs afterwards if
  // it is written.
  std::string Main() {
    std::string s = "void main() {\n";
    if (has_init) s += "  z_init();\n";
    std::string call = entry->glsl_name + "(";
    std::string outputs;
    for (size_t i = 0; i < entry->params.size(); ++i) {
      const VarDecl& p = *entry->params[i];
      if (p.flags & 0x2) Fail(p.loc, "uniform parameters of the entry point are not supported");
      std::string local = "z_p" + Num(static_cast<int64_t>(i));
      s += "  " + Decl(p.type, local, p.loc) + ";\n";
      bool out = p.flags & 0x80;
      // An inout parameter takes both paths; a pure out parameter goes into the call unset.
      if (!out || (p.flags & 0x40)) s += Input(local, p.type, p.semantic, p.flags, p.loc);
      if (out) outputs += Output(local, p.type, p.semantic, p.loc);
      if (i) call += ", ";
      call += local;
    }
    call += ")";
    if (entry->return_type.base != Base::Void) {
      s += "  " + Decl(entry->return_type, "z_ret", entry->loc) + " = " + call + ";\n";
      // The return value is put ahead of the out parameters in the text, although its outputs are
      // registered after theirs.
      outputs = Output("z_ret", entry->return_type, entry->semantic, entry->loc) + outputs;
    } else {
      s += "  " + call + ";\n";
    }
    // Bit 0 is set by OutputValue when COLOR0 is written. The call has to come last, once z_c0
    // holds its value.
    if (prog->render_targets & 1) outputs += "  z_color0(z_c0);\n";
    return s + outputs + "}\n";
  }

  // Statements.
  std::string Ind() const { return std::string(static_cast<size_t>(depth) * 2, ' '); }

  void Stm(Stmt& s, std::string* out) {
    std::string I = Ind();
    switch (s.kind) {
      case Stmt::Block:
        *out += I + "{\n";
        ++depth;
        for (auto& c : s.stmts) Stm(*c, out);
        --depth;
        *out += I + "}\n";
        break;
      case Stmt::Decl:
        // Each declarator becomes a statement of its own, with its name set before any later
        // expression refers to it.
        for (auto& d : s.decls) {
          d->glsl_name = VarName(d->name);
          *out += I + Decl(d->type, d->glsl_name, d->loc);
          if (d->init) *out += " = " + Init(*d->init, d->type);
          *out += ";\n";
        }
        break;
      case Stmt::ExprStmt:
        *out += I + (s.expr->kind == Expr::Assign ? Assign(*s.expr) : E(*s.expr)) + ";\n";
        break;
      case Stmt::If:
        *out += I + "if (" + E(*s.cond) + ")\n";
        Body(*s.body, out);
        if (s.else_body) {
          *out += I + "else\n";
          Body(*s.else_body, out);
        }
        break;
      case Stmt::For: {
        std::string init;
        // Done before the condition and step are generated, because a variable declared here gets
        // its GLSL name in VarDecls and both may use it.
        if (s.init && s.init->kind == Stmt::Decl) init = VarDecls(*s.init);
        if (s.init && s.init->kind == Stmt::ExprStmt) init = E(*s.init->expr);
        *out += I + "for (" + init + "; " + (s.cond ? E(*s.cond) : "") + "; " + (s.step ? E(*s.step) : "") + ")\n";
        Body(*s.body, out);
        break;
      }
      case Stmt::While:
        *out += I + "while (" + E(*s.cond) + ")\n";
        Body(*s.body, out);
        break;
      case Stmt::Do:
        *out += I + "do\n";
        Body(*s.body, out);
        *out += I + "while (" + E(*s.cond) + ");\n";
        break;
      case Stmt::Return:
        *out += I + "return" + (s.expr ? " " + E(*s.expr) : "") + ";\n";
        break;
      case Stmt::Break: *out += I + "break;\n"; break;
      case Stmt::Continue: *out += I + "continue;\n"; break;
      case Stmt::Discard: *out += I + "discard;\n"; break;
      case Stmt::Empty: break;
    }
  }

  // Bodies are braced even when they are one statement: an Empty statement prints nothing, and
  // without braces the if or loop would take in whatever follows; a declaration may print several
  // statements.
  void Body(Stmt& s, std::string* out) {
    if (s.kind == Stmt::Block) {
      Stm(s, out);
      return;
    }
    std::string I = Ind();
    *out += I + "{\n";
    ++depth;
    Stm(s, out);
    --depth;
    *out += I + "}\n";
  }

  // A for header has room for one declaration, so all declarators must share an element type: "int
  // h_i = 0, h_n = 4". Array sizes go after each name and may differ.
  std::string VarDecls(Stmt& s) {
    std::string text;
    Type first;
    for (size_t i = 0; i < s.decls.size(); ++i) {
      VarDecl& d = *s.decls[i];
      d.glsl_name = VarName(d.name);
      if (i == 0) {
        first = d.type.Elem();
        text = TypeOf(first, d.loc) + " ";
      } else {
        if (d.type.Elem() != first) Fail(d.loc, "declarations of different types in one statement");
        text += ", ";
      }
      text += d.glsl_name;
      if (d.type.array_size) text += "[" + Num(d.type.array_size) + "]";
      if (d.init) text += " = " + Init(*d.init, d.type);
    }
    return text;
  }

  // Expressions.
  std::string E(const Expr& e) {
    // Unary, binary, assignment and scalar ternary text comes back in parentheses, so callers can
    // join pieces without weighing precedence.
    switch (e.kind) {
      case Expr::Literal:
        switch (e.type.base) {
          case Base::Bool: return e.ivalue ? "true" : "false";
          case Base::Int: {
            // The value wraps to 32 bits: 4294967295 prints as "(-1)". The parentheses serve the
            // same purpose as in FloatLit.
            auto v = static_cast<int32_t>(static_cast<uint32_t>(e.ivalue));
            return v < 0 ? "(" + Num(v) + ")" : Num(v);
          }
          case Base::Uint: return std::to_string(static_cast<uint32_t>(e.ivalue)) + "u";
          default: return FloatLit(e.fvalue);
        }
      case Expr::Name:
        if (e.var && e.var->storage == Storage::Uniform) return UniformValue(*e.var, e.loc);
        return e.var ? e.var->glsl_name : e.name;
      case Expr::Unary: return UnaryText(e);
      case Expr::Binary: return BinaryText(e);
      case Expr::Assign: return "(" + Assign(e) + ")";
      case Expr::Ternary:
        if (e.args[0]->type.Scalar())
          return "(" + E(*e.args[0]) + " ? " + E(*e.args[1]) + " : " + E(*e.args[2]) + ")";
        // With a bool vector as its third argument, mix takes the second argument where the
        // condition is true, so the operands are passed in reverse. Unlike the scalar form, both
        // sides are evaluated.
        return "mix(" + E(*e.args[2]) + ", " + E(*e.args[1]) + ", " + E(*e.args[0]) + ")";
      case Expr::Call:
        if (e.callee) return e.callee->glsl_name + "(" + ArgList(e) + ")";
        return Intrinsic(e);
      case Expr::Construct:
        // GLSL's mat3(x) sets just the diagonal, whereas the conversion spreads the scalar over
        // all components.
        if (e.type.matrix && e.args.size() == 1 && e.args[0]->type.Scalar()) return ConvertExpr(*e.args[0], e.type, e.loc);
        // Component order needs no change for matrices: float2x2(1, 2, 3, 4) has the first row 1,
        // 2, and mat2 takes 1, 2 as its first column, where that row is kept.
        return TypeOf(e.type, e.loc) + "(" + ArgList(e) + ")";
      case Expr::Cast:
        if (e.type.base == Base::Struct) return Zero(e.type, e.loc);
        return ConvertExpr(*e.args[0], e.type, e.loc);
      case Expr::Member: return MemberText(e);
      case Expr::Index: {
        const Expr& a = *e.args[0];
        const Expr& i = *e.args[1];
        // Indexing a uniform array goes straight to the register wanted, rather than through
        // UniformValue, which would write out the whole array.
        if (a.kind == Expr::Name && a.var && a.var->storage == Storage::Uniform && a.var->type.array_size) {
          // A bool register's index is written twice.
          if (a.var->reg_set == 0 && Impure(i)) Fail(e.loc, "bool register index with side effects");
          // A literal is passed as bare digits because the sampler case parses them; E would turn
          // an unsigned 3 into "3u", which is refused there.
          return UniformElem(*a.var, i.kind == Expr::Literal ? Num(i.ivalue) : E(i), e.loc);
        }
        return E(a) + "[" + E(i) + "]";
      }
      case Expr::Comma: return "(" + ArgList(e) + ")";
      case Expr::InitList: return Init(e, e.type);
      case Expr::Convert: return ConvertExpr(*e.args[0], e.type, e.loc);
    }
    Fail(e.loc, "unexpected expression");
  }

  std::string ArgList(const Expr& e) {
    std::string s;
    for (size_t i = 0; i < e.args.size(); ++i) s += (i ? ", " : "") + E(*e.args[i]);
    return s;
  }

  // A scalar spread over a matrix repeats its text: it must not have side effects.
  std::string ConvertExpr(const Expr& operand, const Type& to, Loc loc) {
    if (to.matrix && operand.type.Scalar() && Impure(operand))
      Fail(loc, "conversion of an expression with side effects to a matrix");
    return Convert(E(operand), operand.type, to, loc);
  }

  std::string UnaryText(const Expr& e) {
    std::string t = E(*e.args[0]);
    // GLSL's ! works on a single bool; vectors need not().
    if (e.op == Op::Not) return e.type.Scalar() ? "(!" + t + ")" : "not(" + t + ")";
    if (e.op == Op::PostInc || e.op == Op::PostDec) return "(" + t + OpText(e.op) + ")";
    return std::string("(") + OpText(e.op) + t + ")";
  }

  std::string BinaryText(const Expr& e) {
    std::string l = E(*e.args[0]), r = E(*e.args[1]);
    // The form is chosen from the left operand's type alone, so the right one must already have a
    // type that fits it.
    const Type& L = e.args[0]->type;
    // HLSL's * multiplies matrices component by component, while GLSL's * is the linear algebra
    // product.
    if (e.op == Op::Mul && L.matrix) return "matrixCompMult(" + l + ", " + r + ")";
    if (e.op == Op::Mod && L.Floating()) {
      FmodHelper();
      return "z_fmod(" + l + ", " + r + ")";
    }
    // On vectors GLSL has no < or >, and its == yields a single bool, so comparisons by component
    // use the named functions.
    bool vec = !L.Scalar() && !L.matrix;
    if (vec) {
      const char* f = nullptr;
      switch (e.op) {
        case Op::Lt: f = "lessThan("; break;
        case Op::Gt: f = "greaterThan("; break;
        case Op::Le: f = "lessThanEqual("; break;
        case Op::Ge: f = "greaterThanEqual("; break;
        case Op::Eq: f = "equal("; break;
        case Op::Ne: f = "notEqual("; break;
        default: break;
      }
      if (f) return f + l + ", " + r + ")";
      if (e.op == Op::And || e.op == Op::Or) {
        // GLSL has no && or || for bool vectors; the operands pass through uvec, where & and |
        // work by component.
        std::string n = Num(L.cols);
        return "bvec" + n + "(uvec" + n + "(" + l + ")" + (e.op == Op::And ? " & " : " | ") + "uvec" + n + "(" + r +
               "))";
      }
    }
    return "(" + l + " " + OpText(e.op) + " " + r + ")";
  }

  std::string Assign(const Expr& e) {
    const Expr& a = *e.args[0];
    const Type& A = a.type;
    // The type in which a compound operation is carried out, which can differ from the target's
    // type. The right side is taken to be in it already.
    const Type& O = e.given_type;
    std::string l = E(a), r = E(*e.args[1]);
    if (e.op == Op::None) return l + " = " + r;
    // The short form is kept where the GLSL operator means the same and no conversion is needed.
    if (SameBase(O, A) && !(e.op == Op::Mul && A.matrix) && !(e.op == Op::Mod && O.Floating()))
      return l + " " + OpText(e.op) + "= " + r;
    // The expanded form writes the target twice, so evaluating it must change nothing.
    if (SideEffects(a)) Fail(e.loc, "compound assignment to an expression with side effects");
    std::string v;
    if (e.op == Op::Mul && A.matrix) {
      v = "matrixCompMult(" + l + ", " + r + ")";
    } else if (e.op == Op::Mod && O.Floating()) {
      FmodHelper();
      v = "z_fmod(" + Convert(l, A, O, e.loc) + ", " + r + ")";
    } else {
      // For an int i and "i *= 1.5" computed in float, this ends as "h_i = int((float(h_i) *
      // 1.5))". Working in int would have cut the factor to 1 first.
      v = "(" + Convert(l, A, O, e.loc) + " " + OpText(e.op) + " " + r + ")";
    }
    return l + " = " + Convert(v, O, A, e.loc);
  }

  std::string MemberText(const Expr& e) {
    const Expr& base = *e.args[0];
    if (e.member >= 0) return E(base) + "." + base.type.struct_decl->members[static_cast<size_t>(e.member)]->glsl_name;
    const Type& t = base.type;
    if (t.matrix) {
      // A matrix swizzle entry holds row * 4 + column: 6 gives "[1][2]".
      auto one = [&](const std::string& b, uint8_t k) { return b + "[" + Num(k / 4) + "][" + Num(k % 4) + "]"; };
      // A single component writes the base once, so it is allowed even where the base has side
      // effects; several components repeat it.
      if (e.swizzle.size() == 1) return one(E(base), e.swizzle[0]);
      if (SideEffects(base)) Fail(e.loc, "matrix swizzle of an expression with side effects");
      std::string b = E(base), s;
      for (size_t i = 0; i < e.swizzle.size(); ++i) s += (i ? ", " : "") + one(b, e.swizzle[i]);
      return TypeOf(e.type, e.loc) + "(" + s + ")";
    }
    // GLSL scalars are not swizzled here: s.x is the scalar itself, and s.xxx becomes "vec3(s)",
    // with the operand written once.
    if (t.cols == 1) {
      if (e.swizzle.size() == 1) return E(base);
      return TypeOf(e.type, e.loc) + "(" + E(base) + ")";
    }
    std::string s = E(base) + ".";
    for (uint8_t k : e.swizzle) s += "xyzw"[k & 3];
    return s;
  }

  std::string Convert(const std::string& text, const Type& F, const Type& T, Loc loc) {
    // Types that print alike need no constructor, which also lets equal structs and arrays pass
    // before the refusal below.
    if (SameBase(F, T) && F.matrix == T.matrix && F.rows == T.rows && F.cols == T.cols &&
        F.array_size == T.array_size && F.struct_decl == T.struct_decl)
      return text;
    if (T.base == Base::Struct || T.array_size) Fail(loc, "cannot convert " + TypeName(F) + " to " + TypeName(T));
    if (T.matrix && F.Scalar()) {
      // One row vector is repeated for each row: a scalar s converted to float2x3 gives
      // "mat2x3(vec3(s), vec3(s))".
      std::string row = TypeOf(Type::Vec(Base::Float, T.cols), loc) + "(" + text + ")";
      std::string s = TypeOf(T, loc) + "(";
      for (int i = 0; i < T.rows; ++i) s += (i ? ", " : "") + row;
      return s + ")";
    }
    // The GLSL constructors do the rest: they spread a scalar over a vector, drop surplus
    // components of a longer vector, and keep the upper left part of a larger matrix.
    return TypeOf(T, loc) + "(" + text + ")";
  }

  // Zero values and initializer lists are written out component by component.
  static uint64_t FlatSize(const Type& t) {
    // Counts scalar components: a struct of a float4 and a float3x3[2] has 4 + 18 = 22.
    uint64_t n = static_cast<uint64_t>(t.rows) * t.cols;
    if (t.base == Base::Struct && t.struct_decl) {
      n = 0;
      for (auto& m : t.struct_decl->members) n = std::min<uint64_t>(n + FlatSize(m->type), uint64_t(1) << 40);
    }
    if (t.array_size) n = std::min<uint64_t>(n * static_cast<uint64_t>(t.array_size), uint64_t(1) << 40);
    return n;
  }
  static void Bounded(const Type& t, Loc loc) {
    // Zero and Init write text for each component, so this limit bounds the size of the shader
    // they can produce.
    if (FlatSize(t) > 65536) Fail(loc, "type " + TypeName(t) + " is too large to initialise");
  }

  // Builds nested constructors: a float2[2] gives "vec2[2](vec2(0.0), vec2(0.0))".
  std::string Zero(const Type& t, Loc loc) {
    Bounded(t, loc);
    if (t.array_size) {
      Type el = t.Elem();
      std::string z = Zero(el, loc), s = TypeOf(el, loc) + "[" + Num(t.array_size) + "](";
      for (int i = 0; i < t.array_size; ++i) s += (i ? ", " : "") + z;
      return s + ")";
    }
    if (t.base == Base::Struct) {
      std::string s = TypeOf(t, loc) + "(";
      auto& ms = t.struct_decl->members;
      for (size_t i = 0; i < ms.size(); ++i) s += (i ? ", " : "") + Zero(ms[i]->type, ms[i]->loc);
      return s + ")";
    }
    // One scalar is enough for a matrix too: its constructor sets the diagonal to the value and
    // the rest to zero, which is zero all over.
    const char* v = t.base == Base::Bool ? "(false)" : t.base == Base::Int ? "(0)" : t.base == Base::Uint ? "(0u)" : "(0.0)";
    return TypeOf(t, loc) + v;
  }

  // HLSL lets the braces of a list disagree with the shape of the type, so a list is flattened to
  // scalar texts and then dealt out again to the type. Anything but a list is written as it
  // stands.
  std::string Init(const Expr& e, const Type& t) {
    if (e.kind != Expr::InitList) return E(e);
    Bounded(t, e.loc);
    std::vector<std::string> list;
    Components(e, &list);
    size_t pos = 0;
    return Build(t, list, &pos, e.loc);
  }

  void Components(const Expr& e, std::vector<std::string>* list) {
    if (e.kind == Expr::InitList) {
      for (const auto& a : e.args) Components(*a, list);
      return;
    }
    // The text of a non-scalar element is repeated once per component.
    if (!e.type.Scalar() && Impure(e)) Fail(e.loc, "initializer element with side effects");
    ComponentsOf(E(e), e.type, list, e.loc);
  }

  void ComponentsOf(const std::string& text, const Type& t, std::vector<std::string>* list, Loc loc) {
    if (t.array_size) {
      for (int i = 0; i < t.array_size; ++i) ComponentsOf(text + "[" + Num(i) + "]", t.Elem(), list, loc);
    } else if (t.base == Base::Struct) {
      for (auto& m : t.struct_decl->members) ComponentsOf(text + "." + m->glsl_name, m->type, list, loc);
    } else if (t.matrix) {
      // Row by row, the order in which Build's matrix constructor takes the components back.
      for (int j = 0; j < t.rows; ++j)
        for (int k = 0; k < t.cols; ++k) list->push_back(text + "[" + Num(j) + "][" + Num(k) + "]");
    } else if (t.cols > 1) {
      for (int k = 0; k < t.cols; ++k) list->push_back(text + "." + "xyzw"[k]);
    } else {
      list->push_back(text);
    }
  }

  // Takes components from the list in declaration order. The position is shared by the whole
  // recursion, so each array element or struct member carries on where the one before it stopped.
  std::string Build(const Type& t, const std::vector<std::string>& list, size_t* pos, Loc loc) {
    if (t.array_size) {
      Type el = t.Elem();
      std::string s = TypeOf(el, loc) + "[" + Num(t.array_size) + "](";
      for (int i = 0; i < t.array_size; ++i) s += (i ? ", " : "") + Build(el, list, pos, loc);
      return s + ")";
    }
    if (t.base == Base::Struct) {
      std::string s = TypeOf(t, loc) + "(";
      auto& ms = t.struct_decl->members;
      for (size_t i = 0; i < ms.size(); ++i) s += (i ? ", " : "") + Build(ms[i]->type, list, pos, loc);
      return s + ")";
    }
    // The constructor also converts, so list entries may differ in base type: {1, 2.5} for a
    // float2 gives "vec2(1, 2.5)".
    std::string s = TypeOf(t, loc) + "(";
    for (int i = 0; i < t.rows * t.cols; ++i) {
      if (*pos >= list.size()) Fail(loc, "initializer too short");
      s += (i ? ", " : "") + list[(*pos)++];
    }
    return s + ")";
  }

  // Helpers.
  void Helper(const std::string& name, const std::string& text) {
    // The first text stored under a name stays, so a name must settle its text completely.
    if (helpers.count(name)) return;
    helpers[name] = text;
    helper_order.push_back(name);
  }
  // Stamps the template once per float type, replacing $T, which yields four GLSL overloads under
  // one name.
  void GenHelper(const std::string& name, const std::string& tmpl) {
    if (helpers.count(name)) return;
    std::string all;
    for (const char* t : {"float", "vec2", "vec3", "vec4"}) {
      std::string s = tmpl;
      size_t p = 0;
      while ((p = s.find("$T", p)) != std::string::npos) s.replace(p, 2, t);
      all += s;
    }
    Helper(name, all);
  }
  // GLSL's mod rounds the quotient down, while HLSL's result takes the sign of x. With x = -5.5
  // and y = 2, trunc gives -5.5 + 4 = -1.5, where mod would give 0.5.
  void FmodHelper() { GenHelper("z_fmod", "$T z_fmod($T x, $T y) { return x - y * trunc(x / y); }\n"); }

  // Intrinsics.
  std::string Intrinsic(const Expr& e) {
    std::vector<std::string> a;
    for (const auto& x : e.args) a.push_back(E(*x));
    auto call = [&](const std::string& f) {
      std::string s = f + "(";
      for (size_t i = 0; i < a.size(); ++i) s += (i ? ", " : "") + a[i];
      return s + ")";
    };
    int id = e.intrinsic;
    // Ids from 61 up are the texture functions. They leave before the name lookup, having names of
    // their own.
    if (id >= 61) return Texture(e, a);
    const std::string& name = kNames[id];
    switch (id) {
      case 6: return call("atan");
      case 14: return call("dFdx");
      case 15: return call("dFdy");
      case 25: return call("fract");
      case 33: return call("mix");
      // GLSL's round may send halves either way; roundEven fixes the result.
      case 47: return call("roundEven");
      // ivec4 truncates, so the factor is a little over 255: a product just short of 7 would
      // otherwise become 6.
      case 13: return "ivec4((" + a[0] + ").zyxw * 255.001953)";
      case 28: {
        const Type& t = e.args[0]->type;
        if (t.Scalar()) return "!(isinf(" + a[0] + ") || isnan(" + a[0] + "))";
        std::string n = Num(t.cols);
        return "not(bvec" + n + "(uvec" + n + "(isinf(" + a[0] + ")) | uvec" + n + "(isnan(" + a[0] + "))))";
      }
      // GLSL's own ldexp wants an integer exponent, and here it is a float.
      case 31: return "(" + a[0] + " * exp2(" + a[1] + "))";
      // GLSL leaves log, pow, sqrt and inversesqrt undefined for negative input; abs gives this
      // case and those below a defined operand.
      case 35: return "log(abs(" + a[0] + "))";
      // There is no log10 in GLSL. The factor is log10(2): for 100, 6.644 * 0.30103 gives 2.
      case 36: return "(log2(abs(" + a[0] + ")) * 0.301029996)";
      case 37: return "log2(abs(" + a[0] + "))";
      case 43: return "pow(abs(" + a[0] + "), " + a[1] + ")";
      case 48: return "inversesqrt(abs(" + a[0] + "))";
      case 55: return "sqrt(abs(" + a[0] + "))";
      case 49: return "clamp(" + a[0] + ", 0.0, 1.0)";
      case 2: case 3: {
        const Type& t = e.args[0]->type;
        // Numbers count as true when they differ from zero, so they are compared with zero before
        // all or any, which take bool vectors.
        std::string z = Zero(t, e.loc);
        if (t.Scalar()) return t.base == Base::Bool ? a[0] : "(" + a[0] + " != " + z + ")";
        std::string v = t.base == Base::Bool ? a[0] : "notEqual(" + a[0] + ", " + z + ")";
        return (id == 2 ? "all(" : "any(") + v + ")";
      }
      case 41: return Mul(e, a);
      case 9:
        // discard is a statement, so it needs a function around it to be used where an expression
        // stands.
        Helper("z_clip",
               "void z_clip(float x) { if (x < 0.0) discard; }\n"
               "void z_clip(vec2 x) { if (any(lessThan(x, vec2(0.0)))) discard; }\n"
               "void z_clip(vec3 x) { if (any(lessThan(x, vec3(0.0)))) discard; }\n"
               "void z_clip(vec4 x) { if (any(lessThan(x, vec4(0.0)))) discard; }\n");
        return call("z_clip");
      case 24:
        FmodHelper();
        return call("z_fmod");
      case 26:
        // GLSL's frexp returns the exponent as an integer; HLSL's out parameter is a float, hence
        // the copy.
        Helper("z_frexp",
               "float z_frexp(float x, out float e) { int i; float m = frexp(x, i); e = float(i); return m; }\n"
               "vec2 z_frexp(vec2 x, out vec2 e) { ivec2 i; vec2 m = frexp(x, i); e = vec2(i); return m; }\n"
               "vec3 z_frexp(vec3 x, out vec3 e) { ivec3 i; vec3 m = frexp(x, i); e = vec3(i); return m; }\n"
               "vec4 z_frexp(vec4 x, out vec4 e) { ivec4 i; vec4 m = frexp(x, i); e = vec4(i); return m; }\n");
        return call("z_frexp");
      case 34:
        // For l = 0.5, h = 0.5 and m = 2 the result is (1, 0.5, 0.25, 1); a negative l or h zeroes
        // the third component.
        Helper("z_lit",
               "vec4 z_lit(float l, float h, float m) {\n"
               "  return vec4(1.0, max(l, 0.0), (l < 0.0 || h < 0.0) ? 0.0 : pow(abs(h), m), 1.0);\n"
               "}\n");
        return call("z_lit");
      case 52:
        GenHelper("z_sincos", "void z_sincos($T x, out $T s, out $T c) { s = sin(x); c = cos(x); }\n");
        return call("z_sincos");
      default:
        // The remaining intrinsics are written under their HLSL names with their arguments
        // unchanged.
        return call(name);
    }
  }

  std::string Mul(const Expr& e, const std::vector<std::string>& a) {
    const Type& A = e.args[0]->type;
    const Type& B = e.args[1]->type;
    if (A.Scalar() || B.Scalar()) return "(" + a[0] + " * " + a[1] + ")";
    if (A.Vector() && B.Vector()) return "dot(" + a[0] + ", " + a[1] + ")";
    // The operands swap because a matrix is held transposed. For mul(v, M) with a float3 and a
    // float3x4, M is a mat3x4 of three columns, and M * v gives the vec4 expected.
    return "(" + a[1] + " * " + a[0] + ")";
  }

  std::string SamplerName(const Expr& s) {
    // A sampler can be a uniform, a function parameter, or a uniform array element with a literal
    // index. A parameter is used by its own name, since its register is not known inside the
    // function.
    if (s.kind == Expr::Name && s.var) {
      if (s.var->storage == Storage::Uniform) return UniformElem(*s.var, "", s.loc);
      return s.var->glsl_name;
    }
    if (s.kind == Expr::Index && s.args[0]->kind == Expr::Name && s.args[0]->var &&
        s.args[0]->var->storage == Storage::Uniform && s.args[1]->kind == Expr::Literal)
      return UniformElem(*s.args[0]->var, Num(s.args[1]->ivalue), s.loc);
    Fail(s.loc, "unsupported sampler expression");
  }

  std::string Texture(const Expr& e, const std::vector<std::string>& a) {
    // The ids run in groups of five per dimension, from 1D to cube. Id 70 gives k = 9, so dim is 2
    // and variant 4: "z_tex2Dproj".
    int k = e.intrinsic - 61;
    int dim = k / 5 + 1;
    int variant = k % 5;
    static const char* const kVariant[] = {"", "bias", "", "lod", "proj"};
    static const char* const kDim[] = {"", "1D", "2D", "3D", "CUBE"};
    std::string s = SamplerName(*e.args[0]);
    const char* stype = dim == 3 ? "sampler3D" : dim == 4 ? "samplerCube" : "sampler2D";
    // The text "z_s3" reveals register 3 and gives "Z_BIAS(3)". For a sampler parameter the
    // register is unknown, so the bias is zero.
    std::string bias = s.rfind("z_s", 0) == 0 ? "Z_BIAS(" + s.substr(3) + ")" : "0.0";
    bool pixel = target.stage == Stage::Pixel;
    // GLSL accepts a bias argument in fragment shaders alone, and an explicit level of detail
    // leaves no place for one.
    bool B = pixel && variant != 3;
    // These variants pack a bias, a level or a divisor into w of a vec4 coordinate. A helper
    // function takes that vector as a parameter, so its text is written, and evaluated, once.
    if (variant == 1 || variant == 3 || variant == 4) {
      std::string name = std::string("z_tex") + kDim[dim] + kVariant[variant];
      std::string tc = dim == 1 ? "vec2(t.x, 0.5)" : dim == 2 ? "t.xy" : "t.xyz";
      std::string ret;
      if (variant == 1) {
        ret = "texture(s, " + tc + ", t.w" + (B ? " + b" : "") + ")";
      } else if (variant == 3) {
        ret = "textureLod(s, " + tc + ", t.w)";
      } else if (dim == 2 || dim == 3) {
        ret = std::string("textureProj(s, t") + (B ? ", b" : "") + ")";
      } else if (dim == 1) {
        ret = std::string("texture(s, vec2(t.x / t.w, 0.5)") + (B ? ", b" : "") + ")";
      } else {
        ret = std::string("texture(s, t.xyz / t.w") + (B ? ", b" : "") + ")";
      }
      Helper(name, "vec4 " + name + "(" + stype + " s, vec4 t" + (B ? ", float b" : "") + ") { return " + ret + "; }\n");
      return name + "(" + s + ", " + a[1] + (B ? ", " + bias : "") + ")";
    }
    auto C = [&](const std::string& x) { return dim == 1 ? "vec2(" + x + ", 0.5)" : x; };
    auto G = [&](const std::string& x) { return dim == 1 ? "vec2(" + x + ", 0.0)" : x; };
    // Four arguments mean explicit gradients, whichever variant the id gives.
    if (e.args.size() == 4) return "textureGrad(" + s + ", " + C(a[1]) + ", " + G(a[2]) + ", " + G(a[3]) + ")";
    return "texture(" + s + ", " + C(a[1]) + (pixel ? ", " + bias : "") + ")";
  }

  // Uniform registers.
  static uint32_t RegsPerElem(const VarDecl& v) {
    if (!v.type.matrix) return 1;
    // A row-major matrix takes one register per row, any other one per column: a float4x3 uses
    // four or three.
    return (v.flags & 0x100) ? v.type.rows : v.type.cols;
  }

  // An array used as a whole is written out as a constructor listing all its elements.
  std::string UniformValue(VarDecl& v, Loc loc) {
    if (!v.type.array_size) return UniformElem(v, "", loc);
    if (v.type.base == Base::Sampler) Fail(loc, "sampler arrays can only be indexed");
    std::string s = TypeOf(v.type.Elem(), loc) + "[" + Num(v.type.array_size) + "](";
    for (int i = 0; i < v.type.array_size; ++i) s += (i ? ", " : "") + UniformElem(v, Num(i), loc);
    return s + ")";
  }

  std::string UniformElem(VarDecl& v, const std::string& index, Loc loc) {
    uint32_t per = RegsPerElem(v);
    // For float4x4 elements starting at register 10 and an index h_i, the address is "(10 + 4 *
    // (h_i))". An empty index means the variable is not indexed.
    std::string b = index.empty() ? Num(v.reg_first)
                                  : "(" + Num(v.reg_first) + " + " + (per != 1 ? Num(per) + " * " : "") + "(" + index + "))";
    Type el = v.type.Elem();
    switch (v.reg_set) {
      case 0:
        int_regs = true;
        if (el.cols > 1) Fail(loc, "bool vectors in bool registers are not supported");
        // Bool register 6 is found at z_b[6 >> 2][6 & 3], that is z_b[1][2]. The address appears
        // twice, which is why E refuses an impure index.
        return "(z_b[" + b + " >> 2][" + b + " & 3] != 0)";
      case 1:
        int_regs = true;
        return TypeOf(el, loc) + "(z_i[" + b + "]" + Swz(el.cols) + ")";
      case 3: {
        uint64_t idx = 0;
        for (char ch : index) {
          if (ch < '0' || ch > '9') Fail(loc, "samplers can only be indexed with constants");
          idx = idx * 10 + static_cast<uint64_t>(ch - '0');
          // Stopping past 0xFFFF keeps idx from overflowing on a long run of digits.
          if (idx > 0xFFFF) break;
        }
        if (v.type.array_size && idx >= static_cast<uint64_t>(v.type.array_size))
          Fail(loc, "sampler index out of range for " + v.name);
        auto r = static_cast<uint32_t>(v.reg_first + idx);
        // The dimension in the type wins, then the one noted on the variable; with neither, the
        // sampler is 2D.
        Dim d = v.type.dim != Dim::None ? v.type.dim : v.sampler_dim != Dim::None ? v.sampler_dim : Dim::Dim2D;
        // Run declares just the samplers recorded here.
        samplers[r] = d;
        return "z_s" + Num(r);
      }
      default:
        break;
    }
    // The whole variable is counted even if one element is read, because an index may be known
    // only at run time.
    float_count = std::max<uint32_t>(float_count, v.reg_first + v.reg_count);
    if (el.matrix) {
      bool rm = v.flags & 0x100;
      // The name holds layout and shape, so uniforms that agree in both share a loader, which
      // takes the first register as its argument.
      std::string name = std::string(rm ? "z_rm" : "z_cm") + Num(el.rows) + Num(el.cols);
      if (!helpers.count(name)) {
        std::string T = TypeOf(el, loc);
        std::string h = T + " " + name + "(int r) {\n  return ";
        if (rm) {
          // Registers hold HLSL rows, which are the GLSL columns wanted, so they go in directly.
          h += T + "(";
          for (int k = 0; k < el.rows; ++k) h += (k ? ", " : "") + ("c[r + " + Num(k) + "]" + Swz(el.cols));
          h += ");\n}\n";
        } else {
          // Registers hold HLSL columns here. A float4x3 fills a mat3x4 from three registers, and
          // transpose turns it into the mat4x3 used elsewhere.
          h += "transpose(" + TypeOf(Type::Make(Base::Float, el.cols, el.rows, true), loc) + "(";
          for (int k = 0; k < el.cols; ++k) h += (k ? ", " : "") + ("c[r + " + Num(k) + "]" + Swz(el.rows));
          h += "));\n}\n";
        }
        Helper(name, h);
      }
      return name + "(" + b + ")";
    }
    std::string val = "c[" + b + "]" + Swz(el.cols);
    // Bools and ints placed in float registers are stored as floats: nonzero means true, and ints
    // go through a converting constructor.
    if (el.base == Base::Bool)
      return el.cols == 1 ? "(" + val + " != 0.0)" : "notEqual(" + val + ", vec" + Num(el.cols) + "(0.0))";
    if (el.base == Base::Int || el.base == Base::Uint) return TypeOf(el, loc) + "(" + val + ")";
    return val;
  }

  // Stage inputs and outputs.
  Semantic ParseSem(const std::string& text, Loc loc, bool input) {
    if (text.empty()) Fail(loc, input ? "input without a semantic" : "output without a semantic");
    Semantic s;
    if (!ParseSemantic(text, &s)) Fail(loc, "unknown semantic " + text);
    return s;
  }

  // Struct members are read one by one with their own semantics and flags; the semantic given for
  // the struct itself is not used.
  std::string Input(const std::string& name, const Type& t, const std::string& sem, uint32_t flags, Loc loc) {
    if (t.base == Base::Struct) {
      if (t.array_size) Fail(loc, "arrays of structs as inputs are not supported");
      std::string s;
      for (auto& m : t.struct_decl->members) s += Input(name + "." + m->glsl_name, m->type, m->semantic, m->flags, m->loc);
      return s;
    }
    Semantic s = ParseSem(sem, loc, true);
    if (t.array_size) {
      std::string out;
      for (int i = 0; i < t.array_size; ++i) {
        Semantic si = s;
        // Array elements take consecutive semantic indices: TEXCOORD2 on a float4[3] reads 2, 3
        // and 4.
        si.index += static_cast<uint32_t>(i);
        out += "  " + name + "[" + Num(i) + "] = " + InputValue(si, t.Elem(), flags, loc) + ";\n";
      }
      return out;
    }
    return "  " + name + " = " + InputValue(s, t, flags, loc) + ";\n";
  }

  std::string InputValue(Semantic s, const Type& t, uint32_t flags, Loc loc) {
    if (!t.Numeric() || t.matrix) Fail(loc, "bad input type " + TypeName(t));
    std::string v;
    if (target.stage == Stage::Vertex) {
      // A slot is the position of the semantic in prog->inputs, so two parameters with the same
      // semantic share one.
      size_t slot = 0;
      while (slot < prog->inputs.size() && !(prog->inputs[slot] == s)) ++slot;
      if (slot == prog->inputs.size()) {
        // The device's vertex state has sixteen input slots.
        if (slot >= 16) Fail(loc, "too many vertex inputs");
        prog->inputs.push_back(s);
      }
      v = "z_fetch(" + Num(static_cast<int64_t>(slot)) + ")";
    } else if (s.usage == 256) {
      v = "vec4(z_vpos(), 0.0, 0.0)";
    } else if (s.usage == 257) {
      v = "vec4(z_vface())";
    } else if (s.usage == 0) {
      // Usage 0 is the position, which the vertex side sends to gl_Position rather than to a
      // varying, so a pixel shader has nothing to read.
      v = "vec4(0.0)";
    } else {
      v = Varying(s, false, loc, flags);
    }
    // All sources above are vec4; this cuts or converts them to the declared type.
    return Convert(v, Type::Vec(Base::Float, 4), t, loc);
  }

  std::string Varying(Semantic s, bool output, Loc loc, uint32_t flags) {
    // The location comes from the semantic alone, so vertex and pixel shaders translated
    // separately agree on it.
    int l = VaryingLocation(s);
    if (l < 0) Fail(loc, "semantic cannot be interpolated");
    std::string name = "z_v" + Num(l);
    // Reading a semantic twice reuses the first declaration along with its qualifier; writing one
    // twice is an error.
    if (!declared.count(name)) {
      declared.insert(name);
      const char* q = (flags & 0x400) ? "flat " : (flags & 0x800) ? "centroid " : "";
      decls += "layout(location = " + Num(l) + ") " + q + (output ? "out" : "in") + " vec4 " + name + ";\n";
      prog->varyings.push_back(s);
    } else if (output) {
      Fail(loc, "two outputs with one semantic");
    }
    return name;
  }

  // Mirrors Input: structs go member by member and arrays take consecutive semantic indices.
  std::string Output(const std::string& name, const Type& t, const std::string& sem, Loc loc) {
    if (t.base == Base::Struct) {
      if (t.array_size) Fail(loc, "arrays of structs as outputs are not supported");
      std::string s;
      for (auto& m : t.struct_decl->members) s += Output(name + "." + m->glsl_name, m->type, m->semantic, m->loc);
      return s;
    }
    Semantic s = ParseSem(sem, loc, false);
    if (t.array_size) {
      std::string out;
      for (int i = 0; i < t.array_size; ++i) {
        Semantic si = s;
        si.index += static_cast<uint32_t>(i);
        out += OutputValue(name + "[" + Num(i) + "]", si, t.Elem(), loc);
      }
      return out;
    }
    return OutputValue(name, s, t, loc);
  }

  // Returns the assignment that ends main and notes its effect in the Program. Usage 10 is colour,
  // 12 depth and 4 point size, as the branches show.
  std::string OutputValue(const std::string& expr, Semantic s, const Type& t, Loc loc) {
    if (target.stage == Stage::Pixel) {
      if (s.usage == 12 && s.index == 0) {
        if (!t.Numeric() || t.matrix || t.array_size) Fail(loc, "bad output type " + TypeName(t));
        prog->writes_depth = true;
        return "  gl_FragDepth = float(" + expr + ");\n";
      }
      if (s.usage == 10 && s.index <= 3) {
        uint32_t bit = 1u << s.index;
        // The mask shows which targets are taken, so a return value and an out parameter cannot
        // both claim one.
        if (prog->render_targets & bit) Fail(loc, "two outputs to one render target");
        prog->render_targets |= bit;
        std::string n = Num(s.index);
        decls += "layout(location = " + n + ") out vec4 z_c" + n + ";\n";
        return "  z_c" + n + " = " + Pad(expr, t, loc) + ";\n";
      }
      Fail(loc, "pixel shader outputs are COLOR0-3 and DEPTH");
    }
    if (s.usage == 0 && s.index == 0) return "  gl_Position = z_position(" + Pad(expr, t, loc) + ");\n";
    if (s.usage == 4) {
      if (!t.Numeric() || t.matrix || t.array_size) Fail(loc, "bad output type " + TypeName(t));
      prog->writes_point_size = true;
      return "  gl_PointSize = float(" + expr + ");\n";
    }
    std::string v = Pad(expr, t, loc);
    // Shader models before 3 limit vertex colours to the range 0 to 1, which a plain varying would
    // not do.
    if (s.usage == 10 && target.major < 3) v = "clamp(" + v + ", 0.0, 1.0)";
    return "  " + Varying(s, true, loc, 0) + " = " + v + ";\n";
  }

  // Widens a value to vec4 with zeros and a final 1: a float2 (x, y) becomes (x, y, 0, 1).
  std::string Pad(const std::string& expr, const Type& t, Loc loc) {
    if (!t.Numeric() || t.matrix || t.array_size) Fail(loc, "bad output type " + TypeName(t));
    std::string v = Convert(expr, t, Type::Vec(Base::Float, t.cols), loc);
    switch (t.cols) {
      case 1: return "vec4(" + v + ", 0.0, 0.0, 1.0)";
      case 2: return "vec4(" + v + ", 0.0, 1.0)";
      case 3: return "vec4(" + v + ", 1.0)";
      default: return v;
    }
  }

  static const std::vector<std::string> kNames;

  // Held by reference and written to: the emitter stores glsl_name in its declarations.
  Unit& unit;
  FuncDecl* entry;
  const Target& target;
  Program* prog;
  int depth = 0;
  std::map<std::string, std::string> helpers;
  // Keeps the order of first use, which the map, sorted by name, would lose.
  std::vector<std::string> helper_order;
  // One past the highest float register used so far.
  uint32_t float_count = 0;
  bool int_regs = false;
  bool has_init = false;
  std::map<uint32_t, Dim> samplers;
  // Declarations of varyings and render targets, gathered while main is generated and written near
  // the top by Run.
  std::string decls;
  std::set<std::string> declared;
  std::map<std::string, std::string> owners;
  std::map<std::string, std::string> aliases;
};

// Indexed by intrinsic id, so the order of kIntrinsics must agree with the case numbers in
// Intrinsic and Impure.
const std::vector<std::string> Emitter::kNames(std::begin(kIntrinsics), std::end(kIntrinsics));

}  // namespace

// Results are added to program without clearing it: lists are appended to and the render target
// bits are merged. The caller should pass a fresh one for each translation.
void EmitGlsl(Unit& unit, FuncDecl* entry, const Target& target, Program* program) {
  Emitter e(unit, entry, target, program);
  e.Run();
}

}  // namespace talvo::hlsl
