/*
 * Recursive descent parser that turns a token list into a Unit of globals, structs and functions,
 * with bodies held as trees of Stmt and Expr nodes. Parse builds one Parser, whose Run consumes
 * top-level items until the end marker, checks tree depth and hands the Unit over. Statements call
 * down the expression chain from Expression through Assignment, Conditional, Binary and Unary to
 * Primary, all moving one shared cursor. Struct and typedef names are recorded as they are met and
 * decide whether a later word starts a type, so a type must be declared before use. Errors leave
 * through Fail, which does not return.
 */
#include "hlsl/parser.h"

#include <charconv>
#include <cmath>
#include <map>
#include <string>

#include "hlsl/decimal.h"

namespace talvo::hlsl {
namespace {

constexpr int kMaxNesting = 256;  // keeps hostile sources off the end of the stack
// Counted in expression levels with the root as 1. A chain such as a+b+c is (a+b)+c, three levels
// deep, so a chain of 1000 operands passes and one of 1001 is refused.
constexpr int kMaxTreeDepth = 1000;

struct BaseWord {
  const char* word;
  Base base;
};
const BaseWord kBases[7] = {{"bool", Base::Bool},   {"int", Base::Int},     {"uint", Base::Uint},
                            {"dword", Base::Uint},  {"half", Base::Half},   {"float", Base::Float},
                            {"double", Base::Double}};

struct DimWord {
  const char* suffix;
  Dim dim;
};
// Suffixes are lower case because SamplerOrTexture lowers the word before comparing. The empty
// suffix lets plain "sampler" and "texture" match with Dim::None.
const DimWord kDims[5] = {{"", Dim::None}, {"1d", Dim::Dim1D}, {"2d", Dim::Dim2D}, {"3d", Dim::Dim3D},
                          {"cube", Dim::Cube}};

// Pairs an operator's full token text with its Op. The binary levels, the assignment table and the
// prefix table share it.
struct OpWord {
  const char* text;
  Op op;
};

struct LevelOps {
  OpWord ops[4];
  // Number of ops slots in use. The remaining slots hold a null text, which must not reach the
  // string comparison in Binary.
  int count;
};

// Binary operators by precedence, loosest first; the index of a row is the level that Binary
// takes. Moving a row changes how expressions group, and a new operator belongs in the row of its
// precedence. A row holds at most four operators.
const std::vector<LevelOps>& Levels() {
  static const std::vector<LevelOps> kLevels = {
      {{{"||", Op::Or}}, 1},
      {{{"&&", Op::And}}, 1},
      {{{"|", Op::BitOr}}, 1},
      {{{"^", Op::BitXor}}, 1},
      {{{"&", Op::BitAnd}}, 1},
      {{{"==", Op::Eq}, {"!=", Op::Ne}}, 2},
      {{{"<", Op::Lt}, {">", Op::Gt}, {"<=", Op::Le}, {">=", Op::Ge}}, 4},
      {{{"<<", Op::Shl}, {">>", Op::Shr}}, 2},
      {{{"+", Op::Add}, {"-", Op::Sub}}, 2},
      {{{"*", Op::Mul}, {"/", Op::Div}, {"%", Op::Mod}}, 3},
  };
  return kLevels;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool FindBase(const std::string& w, Base* out) {
  for (const auto& b : kBases)
    if (w == b.word) {
      *out = b.base;
      return true;
    }
  return false;
}

// Splits the word into its leading letters and the rest, then reads the rest as a size. "float"
// gives one component, "half3" gives three, and "float4x3" gives Make(Float, 4, 3, true). Sizes
// outside 1 to 4, as in "float5", return false and leave *out alone, so such a word can still be a
// user's type name.
bool BuiltinNumeric(const std::string& word, Type* out) {
  size_t n = 0;
  while (n < word.size() && ((word[n] >= 'a' && word[n] <= 'z') || (word[n] >= 'A' && word[n] <= 'Z'))) ++n;
  Base b;
  if (!FindBase(word.substr(0, n), &b)) return false;
  std::string rest = word.substr(n);
  if (rest.empty()) {
    *out = Type::Vec(b, 1);
    return true;
  }
  if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '4') {
    *out = Type::Vec(b, rest[0] - '0');
    return true;
  }
  if (rest.size() == 3 && rest[0] >= '1' && rest[0] <= '4' && rest[1] == 'x' && rest[2] >= '1' && rest[2] <= '4') {
    *out = Type::Make(b, rest[0] - '0', rest[2] - '0', true);
    return true;
  }
  return false;
}

// Matches the whole word without regard to case, so "sampler2D", "Sampler2D" and "samplerCUBE" are
// all found. A match starts with s or t, so the first letter is enough to tell sampler from
// texture.
bool SamplerOrTexture(const std::string& word, Type* out) {
  std::string low = Lower(word);
  for (const char* head : {"sampler", "texture"})
    for (const auto& d : kDims)
      if (low == std::string(head) + d.suffix) {
        Type t;
        t.base = (word[0] == 's' || word[0] == 'S') ? Base::Sampler : Base::Texture;
        t.dim = d.dim;
        *out = t;
        return true;
      }
  return false;
}

class Parser {
 public:
  Parser(std::vector<Token> toks, uint32_t flags) : tokens(std::move(toks)) {
    Token eof;
    eof.kind = Token::Eof;
    eof.loc = tokens.empty() ? Loc{1, 1} : tokens.back().loc;
    tokens.push_back(eof);
    if (flags & 8) packing = 0x100;
  }

  Unit Run() {
    while (Cur().kind != Token::Eof) TopLevel();
    // Long operator chains nest without recursion here, but later stages walk
    // trees recursively: refuse trees deep enough to exhaust their stack.
    for (auto& g : unit.globals) LimitDepth(g->init.get());
    for (auto& s : unit.structs)
      for (auto& m : s->members) LimitDepth(m->init.get());
    for (auto& f : unit.functions) {
      for (auto& p : f->params) LimitDepth(p->init.get());
      if (f->body) LimitDepth(*f->body);
    }
    // Moves the result out, so a Parser serves for one Run. Types keep raw StructDecl pointers,
    // which stay valid because the structs sit behind owning pointers that move along with the
    // Unit.
    return std::move(unit);
  }

  // Walks with an explicit stack instead of recursion, since the tree being measured may itself be
  // too deep to recurse into. A null root is fine: declarations without an initializer, empty for
  // clauses and a bare return all leave one.
  static void LimitDepth(const Expr* root) {
    if (!root) return;
    std::vector<std::pair<const Expr*, int>> stack{{root, 1}};
    while (!stack.empty()) {
      auto [e, d] = stack.back();
      stack.pop_back();
      if (d > kMaxTreeDepth) Fail(e->loc, "expression nested too deeply");
      for (const auto& a : e->args) stack.push_back({a.get(), d + 1});
    }
  }

  // Recursion is acceptable here because Statement's Guard has already bounded how deep statements
  // nest. Each expression found is measured afresh from level 1, whatever the depth of the
  // statement around it.
  static void LimitDepth(const Stmt& s) {
    for (const auto& c : s.stmts) LimitDepth(*c);
    for (const auto& d : s.decls) LimitDepth(d->init.get());
    LimitDepth(s.cond.get());
    LimitDepth(s.expr.get());
    LimitDepth(s.step.get());
    for (const Stmt* c : {s.init.get(), s.body.get(), s.else_body.get()})
      if (c) LimitDepth(*c);
  }

 private:
  // Token helpers.
  const Token& Cur() const { return tokens[pos]; }
  // Looking past the end yields the final Eof token, so callers can test several tokens ahead
  // without checking bounds.
  const Token& Ahead(size_t n) const { return tokens[std::min(pos + n, tokens.size() - 1)]; }
  // Stays on the last token, the Eof. Loops that skip tokens must therefore test for Eof
  // themselves or they would spin forever.
  void Next() {
    if (pos + 1 < tokens.size()) ++pos;
  }
  // Compares names and punctuation only, so a string literal whose content is "(" or "}" is not
  // mistaken for syntax.
  static bool IsTok(const Token& t, const char* text) {
    return (t.kind == Token::Ident || t.kind == Token::Punct) && t.text == text;
  }
  bool Is(const char* text) const { return IsTok(Cur(), text); }
  bool Accept(const char* text) {
    if (!Is(text)) return false;
    Next();
    return true;
  }
  static std::string Describe(const Token& t) {
    return t.kind == Token::Eof ? "end of file" : "'" + t.text + "'";
  }
  void Expect(const char* text) {
    if (!Accept(text)) Fail(Cur().loc, std::string("expected '") + text + "', found " + Describe(Cur()));
  }
  std::string Ident() {
    if (Cur().kind != Token::Ident) Fail(Cur().loc, "expected a name, found " + Describe(Cur()));
    std::string s = Cur().text;
    Next();
    return s;
  }
  bool IsPunct(const char* text) const { return Cur().kind == Token::Punct && Cur().text == text; }

  // Counts live recursion for the scope it is declared in, and gives the level back on each way
  // out of that scope. The count is shared, so statements, structs, initializer lists and unary
  // operands nested in one another draw on the same limit.
  struct Guard {
    explicit Guard(Parser* p) : p(p) {
      if (++p->nesting > kMaxNesting) Fail(p->Cur().loc, "nesting too deep");
    }
    ~Guard() { --p->nesting; }
    Parser* p;
  };

  // Top level.
  void TopLevel() {
    if (Cur().kind == Token::Pragma) {
      Pragma(Cur());
      Next();
      return;
    }
    if (Accept(";")) return;
    if (Cur().kind == Token::Ident &&
        (Cur().text == "technique" || Cur().text == "technique9" || Cur().text == "technique10")) {
      // A technique is skipped whole: the optional name, the annotations, then the braces with
      // everything inside. Nothing of it reaches the Unit.
      Next();
      if (Cur().kind == Token::Ident) Next();
      SkipAnnotations();
      SkipBraces();
      return;
    }
    if (Accept("typedef")) {
      Modifiers();
      Type t = ParseType();
      do {
        std::string name = Ident();
        // ArraySuffix works on a copy of t, so in "typedef float A[4], B;" A is an array of four
        // and B stays a plain float.
        typedefs[name] = ArraySuffix(t);
      } while (Accept(","));
      Expect(";");
      return;
    }
    Loc loc = Cur().loc;
    uint32_t mods = Modifiers();
    Type type = ParseType();
    // "struct S { ... };" declares no variable. The struct was already added to the Unit while its
    // type was parsed.
    if (type.base == Base::Struct && Accept(";")) return;
    std::string name = Ident();
    // Functions and variables share the same start, so the modifiers, type and name are read
    // before the parenthesis tells them apart.
    if (Is("(")) {
      Function(loc, type, name);
      return;
    }
    bool first = true;
    for (;;) {
      auto d = std::make_unique<VarDecl>();
      // The first declarator reports the start of the whole declaration, and later ones report
      // their own name.
      d->loc = first ? loc : Cur().loc;
      if (!first) name = Ident();
      first = false;
      d->name = name;
      d->flags = mods;
      d->global = true;
      d->type = ArraySuffix(type);
      ApplyPacking(d.get());
      PostDeclarator(d.get());
      if (Accept("=")) d->init = Initializer();
      // Added only after its initializer is parsed, and before the next declarator. In "static
      // const int N = 4, a[N];" the size of a can therefore already find N.
      unit.globals.push_back(std::move(d));
      if (!Accept(",")) break;
    }
    Expect(";");
  }

  void Pragma(const Token& t) {
    if (t.text.rfind("pack_matrix", 0) != 0) return;
    if (t.text.find("row_major") != std::string::npos)
      packing = 0x100;
    else if (t.text.find("column_major") != std::string::npos)
      packing = 0x200;
    else
      Fail(t.loc, "bad #pragma pack_matrix");
  }

  // Skips any number of <...> groups, each up to the first ">" punctuation token. A ">" inside a
  // string does not end the group, because the token kind is checked as well.
  void SkipAnnotations() {
    while (Is("<")) {
      Loc at = Cur().loc;
      for (;;) {
        Next();
        if (Cur().kind == Token::Eof) Fail(at, "unterminated annotation");
        if (IsPunct(">")) break;
      }
      Next();
    }
  }

  // Must be called on the opening brace, and stops just past its partner. For "{ a { b } c }" the
  // depth goes 1, 2, 1, 0. Running out of tokens is reported at the opening brace.
  void SkipBraces() {
    Loc at = Cur().loc;
    if (!Is("{")) Fail(at, "unbalanced {");
    int depth = 0;
    for (;;) {
      if (Cur().kind == Token::Eof) Fail(at, "unbalanced {");
      if (IsPunct("{")) ++depth;
      if (IsPunct("}") && --depth == 0) {
        Next();
        return;
      }
      Next();
    }
  }

  // Collects modifier words in whatever order they come. Bits are ORed together, so a repeated
  // word changes nothing, and 0 means there were none.
  uint32_t Modifiers() {
    uint32_t bits = 0;
    for (;;) {
      if (Cur().kind != Token::Ident) return bits;
      bool found = false;
      for (const auto& m : kModifiers)
        if (Cur().text == m.word) {
          bits |= m.bits;
          found = true;
          break;
        }
      if (!found) return bits;
      Next();
    }
  }

  bool IsModifier(const Token& t) const {
    if (t.kind != Token::Ident) return false;
    for (const auto& m : kModifiers)
      if (t.text == m.word) return true;
    return false;
  }

  // Tests the word without consuming it. It must accept the same words as ParseType, because
  // callers use the answer to choose between a declaration, a cast or constructor, and an ordinary
  // name.
  bool IsTypeName(const Token& t) const {
    if (t.kind != Token::Ident) return false;
    Type dummy;
    const std::string& w = t.text;
    return BuiltinNumeric(w, &dummy) || SamplerOrTexture(w, &dummy) || w == "void" || w == "string" ||
           w == "vector" || w == "matrix" || w == "struct" || struct_names.count(w) || typedefs.count(w);
  }

  // Consumes one type, including template arguments or a struct body, but no array suffix.
  // Built-in words are tried first, then structs, then typedefs, so a struct hides a typedef of
  // the same name.
  Type ParseType() {
    Loc loc = Cur().loc;
    std::string word = Ident();
    Type t;
    if (BuiltinNumeric(word, &t) || SamplerOrTexture(word, &t)) return t;
    if (word == "void") return Type();
    if (word == "string") return Type::Vec(Base::String, 1);
    if (word == "vector" || word == "matrix") {
      bool is_matrix = word == "matrix";
      if (!Accept("<")) return is_matrix ? Type::Make(Base::Float, 4, 4, true) : Type::Vec(Base::Float, 4);
      std::string elem = Ident();
      Base b;
      if (!FindBase(elem, &b)) Fail(loc, "bad " + word + " element type " + elem);
      Expect(",");
      bool saved = template_gt;
      // Makes Binary stop at ">". In "vector<float, 3> v" the size would otherwise be read as the
      // comparison 3 > v, and the closing bracket would be lost. The old value is put back
      // afterwards.
      template_gt = true;
      int64_t n = ConstInt();
      int64_t m = 1;
      if (is_matrix) {
        Expect(",");
        m = ConstInt();
      }
      template_gt = saved;
      Expect(">");
      // Checked while the sizes are still 64 bits wide, so a huge value cannot be narrowed into
      // the range 1 to 4.
      if (n < 1 || n > 4 || m < 1 || m > 4) Fail(loc, "bad " + word + " size");
      if (is_matrix) return Type::Make(b, static_cast<int>(n), static_cast<int>(m), true);
      return Type::Vec(b, static_cast<int>(n));
    }
    if (word == "struct") {
      // "struct S x" refers to a known struct, while "struct S {" defines one, even if S already
      // exists. An unknown S also goes to StructBody, which then fails on the missing brace.
      if (Cur().kind == Token::Ident && !Ahead(1).text.empty() && Ahead(1).text != "{" &&
          struct_names.count(Cur().text)) {
        Type st;
        st.base = Base::Struct;
        st.struct_decl = struct_names[Cur().text];
        Next();
        return st;
      }
      return StructBody(loc);
    }
    auto s = struct_names.find(word);
    if (s != struct_names.end()) {
      Type st;
      st.base = Base::Struct;
      st.struct_decl = s->second;
      return st;
    }
    auto td = typedefs.find(word);
    if (td != typedefs.end()) return td->second;
    Fail(loc, "unknown type " + word);
  }

  Type StructBody(Loc loc) {
    Guard g(this);
    auto sd = std::make_unique<StructDecl>();
    sd->loc = loc;
    if (Cur().kind == Token::Ident) {
      sd->name = Cur().text;
      Next();
    }
    Expect("{");
    while (!Accept("}")) {
      uint32_t mods = Modifiers();
      Type mt = ParseType();
      do {
        auto m = std::make_unique<VarDecl>();
        m->loc = Cur().loc;
        m->name = Ident();
        m->flags = mods;
        m->type = ArraySuffix(mt);
        PostDeclarator(m.get());
        sd->members.push_back(std::move(m));
      } while (Accept(","));
      Expect(";");
    }
    if (sd->members.empty()) Fail(loc, "empty struct");
    Type t;
    t.base = Base::Struct;
    t.struct_decl = sd.get();
    // The name is registered after the body, so a struct cannot contain itself by name. Defining a
    // name again redirects later uses, while earlier Types keep pointing at the first StructDecl.
    if (!sd->name.empty()) struct_names[sd->name] = sd.get();
    // The Unit becomes the owner, and the Type returned holds a plain pointer. A struct defined
    // inside another finishes first, so it comes before the outer one in the list.
    unit.structs.push_back(std::move(sd));
    return t;
  }

  // Takes the type by value, which lets the declarators of one declaration share an element type.
  // An array_size of 0 means "not an array". A suffix on a typedef that is already an array is
  // refused, just as a second pair of brackets is.
  Type ArraySuffix(Type t) {
    if (!Accept("[")) return t;
    Loc at = Cur().loc;
    int64_t n = ConstInt();
    Expect("]");
    if (n <= 0) Fail(at, "array size must be positive");
    if (t.array_size != 0) Fail(at, "arrays of arrays are not supported");
    if (Is("[")) Fail(Cur().loc, "multi-dimensional arrays are not supported");
    if (n > 65536) Fail(at, "array size too large");  // keeps emitted constructors bounded
    t.array_size = static_cast<int32_t>(n);
    return t;
  }

  // Reads annotations, register bindings and semantics in any order and number until something
  // else follows. If there are several semantics or registers, the last one stands.
  void PostDeclarator(VarDecl* d) {
    for (;;) {
      if (Is("<")) {
        SkipAnnotations();
        continue;
      }
      if (!Accept(":")) return;
      Loc wloc = Cur().loc;
      std::string word = Ident();
      if (word == "register") {
        Expect("(");
        std::string reg = Ident();
        if (Is(",")) Fail(wloc, "profile-specific register bindings are not supported");
        Expect(")");
        char c = reg.empty() ? 0 : static_cast<char>(std::tolower(static_cast<unsigned char>(reg[0])));
        uint32_t index = 0;
        bool ok = (c == 'c' || c == 'i' || c == 'b' || c == 's') && reg.size() >= 2;
        if (ok) {
          for (size_t i = 1; i < reg.size(); ++i) ok = ok && IsDigit(reg[i]);
          // Parses the digits after the class letter: "C12" gives class 'c' and index 12. A number
          // too large for 32 bits fails here, though it passed the digit test.
          auto r = std::from_chars(reg.data() + 1, reg.data() + reg.size(), index);
          ok = ok && r.ec == std::errc() && r.ptr == reg.data() + reg.size();
        }
        if (!ok) Fail(wloc, "bad register " + reg);
        d->reg_class = c;
        d->reg_index = index;
      } else if (word == "packoffset") {
        Fail(wloc, "packoffset is not supported");
      } else {
        std::string s = Upper(word);
        const std::string suffix = "_CENTROID";
        // "texcoord0_centroid" is first raised to upper case, then becomes the semantic
        // "TEXCOORD0" with flag 0x800 set. The size test keeps a bare "_CENTROID" from turning
        // into an empty semantic.
        if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
          s.resize(s.size() - suffix.size());
          d->flags |= 0x800;
        }
        d->semantic = s;
      }
    }
  }

  void ApplyPacking(VarDecl* d) const {
    if (!(d->flags & 0x300)) d->flags |= packing ? packing : 0x200;
  }

  // A sampler_state block is skipped and gives null, so the declaration looks the same as one
  // without an initializer.
  std::unique_ptr<Expr> Initializer() {
    if (Cur().kind == Token::Ident && Cur().text == "sampler_state") {
      Next();
      SkipBraces();
      return nullptr;
    }
    if (Is("{")) return InitList();
    return Assignment();
  }

  // The closing brace is tested again after each comma, so an empty list and a trailing comma, as
  // in "{1, 2,}", are both accepted.
  std::unique_ptr<Expr> InitList() {
    Guard g(this);
    auto e = NewExpr(Expr::InitList);
    Expect("{");
    while (!Accept("}")) {
      e->args.push_back(Is("{") ? InitList() : Assignment());
      if (!Accept(",")) {
        Expect("}");
        break;
      }
    }
    return e;
  }

  void Function(Loc loc, const Type& ret, const std::string& name) {
    auto f = std::make_unique<FuncDecl>();
    f->loc = loc;
    f->name = name;
    f->return_type = ret;
    Expect("(");
    // "(void)" means no parameters. The lookahead limits this to a void standing alone before the
    // closing parenthesis.
    if (Is("void") && IsTok(Ahead(1), ")")) Next();
    while (!Accept(")")) {
      auto p = std::make_unique<VarDecl>();
      p->loc = Cur().loc;
      p->flags = Modifiers();
      Type t = ParseType();
      p->param = true;
      p->name = Ident();
      p->type = ArraySuffix(t);
      ApplyPacking(p.get());
      PostDeclarator(p.get());
      // Assignment rather than Expression, so that the comma after a default value starts the next
      // parameter.
      if (Accept("=")) p->init = Assignment();
      f->params.push_back(std::move(p));
      if (!Accept(",")) {
        Expect(")");
        break;
      }
    }
    if (Accept(":")) f->semantic = Upper(Ident());
    // A prototype ending in ";" leaves body null, so code that walks the functions has to test for
    // it.
    if (!Accept(";")) f->body = Block();
    unit.functions.push_back(std::move(f));
  }

  // Statements.
  std::unique_ptr<Stmt> NewStmt(Stmt::Kind k) {
    auto s = std::make_unique<Stmt>();
    s->kind = k;
    s->loc = Cur().loc;
    return s;
  }

  std::unique_ptr<Stmt> Block() {
    auto s = NewStmt(Stmt::Block);
    Loc at = Cur().loc;
    Expect("{");
    while (!Accept("}")) {
      // Statement would fail at the end of input as well, but this check points at the brace that
      // was left open.
      if (Cur().kind == Token::Eof) Fail(at, "unterminated block");
      s->stmts.push_back(Statement());
    }
    return s;
  }

  // Separates "float3 v" from "float3(1, 2, 3)" by the token after the type, which must be a name
  // for a declaration. "vector<float, 3> v" has "<" there, so vector and matrix count as
  // declarations unless "(" follows.
  bool StartsDeclaration() const {
    const Token& t = Cur();
    if (IsModifier(t)) return true;
    if (!IsTypeName(t)) return false;
    if (t.text == "struct") return true;
    if ((t.text == "vector" || t.text == "matrix") && !IsTok(Ahead(1), "(")) return true;
    return Ahead(1).kind == Token::Ident;
  }

  // Consumes the closing semicolon too, which the for header relies on.
  std::unique_ptr<Stmt> Declaration() {
    auto s = NewStmt(Stmt::Decl);
    uint32_t mods = Modifiers();
    Type t = ParseType();
    do {
      auto d = std::make_unique<VarDecl>();
      d->loc = Cur().loc;
      d->name = Ident();
      d->flags = mods;
      d->type = ArraySuffix(t);
      ApplyPacking(d.get());
      PostDeclarator(d.get());
      if (Accept("=")) d->init = Initializer();
      s->decls.push_back(std::move(d));
    } while (Accept(","));
    Expect(";");
    return s;
  }

  // Parses one statement of any kind. Leading attributes such as [unroll] or [loop(4)] are
  // dropped, and the tokens in their parentheses are skipped up to the first ")".
  std::unique_ptr<Stmt> Statement() {
    Guard g(this);
    while (Is("[") && Ahead(1).kind == Token::Ident && (IsTok(Ahead(2), "]") || IsTok(Ahead(2), "("))) {
      Next();
      Next();
      if (Accept("(")) {
        while (!Accept(")")) {
          if (Cur().kind == Token::Eof) Fail(Cur().loc, "unterminated attribute");
          Next();
        }
      }
      Expect("]");
    }
    if (Is("{")) return Block();
    // A #pragma between statements (warning control, packing) reads as at top level.
    if (Cur().kind == Token::Pragma) {
      Pragma(Cur());
      Next();
      return NewStmt(Stmt::Empty);
    }
    if (Is(";")) {
      Next();
      return NewStmt(Stmt::Empty);
    }
    if (Is("if")) {
      auto s = NewStmt(Stmt::If);
      Next();
      Expect("(");
      s->cond = Expression();
      Expect(")");
      s->body = Statement();
      // An inner if takes the else before control returns here, so an else belongs to the nearest
      // if.
      if (Accept("else")) s->else_body = Statement();
      return s;
    }
    if (Is("for")) {
      auto s = NewStmt(Stmt::For);
      Next();
      Expect("(");
      if (Is(";")) {
        Next();
      } else if (StartsDeclaration()) {
        // The semicolon is already gone after this call, unlike in the expression branch below,
        // which must expect it itself.
        s->init = Declaration();
      } else {
        auto e = NewStmt(Stmt::ExprStmt);
        e->expr = Expression();
        s->init = std::move(e);
        Expect(";");
      }
      if (!Is(";")) s->cond = Expression();
      Expect(";");
      if (!Is(")")) s->step = Expression();
      Expect(")");
      s->body = Statement();
      return s;
    }
    if (Is("while")) {
      auto s = NewStmt(Stmt::While);
      Next();
      Expect("(");
      s->cond = Expression();
      Expect(")");
      s->body = Statement();
      return s;
    }
    if (Is("do")) {
      auto s = NewStmt(Stmt::Do);
      Next();
      s->body = Statement();
      Expect("while");
      Expect("(");
      s->cond = Expression();
      Expect(")");
      Expect(";");
      return s;
    }
    if (Is("return")) {
      auto s = NewStmt(Stmt::Return);
      Next();
      if (!Is(";")) s->expr = Expression();
      Expect(";");
      return s;
    }
    for (auto [word, kind] : {std::pair{"break", Stmt::Break}, std::pair{"continue", Stmt::Continue},
                              std::pair{"discard", Stmt::Discard}}) {
      if (Is(word)) {
        auto s = NewStmt(kind);
        Next();
        Expect(";");
        return s;
      }
    }
    // Refused by name; otherwise it would go on to be parsed as a call to a function named switch.
    if (Is("switch")) Fail(Cur().loc, "switch is not supported");
    if (StartsDeclaration()) return Declaration();
    auto s = NewStmt(Stmt::ExprStmt);
    s->expr = Expression();
    Expect(";");
    return s;
  }

  // Expressions.
  std::unique_ptr<Expr> NewExpr(Expr::Kind k) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->loc = Cur().loc;
    return e;
  }
  static std::unique_ptr<Expr> Node(Expr::Kind k, Loc loc) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->loc = loc;
    return e;
  }

  // The comma operator. Places where a comma separates items, such as arguments and initializers,
  // call Assignment directly instead.
  std::unique_ptr<Expr> Expression() {
    auto first = Assignment();
    if (!Is(",")) return first;
    auto c = Node(Expr::Comma, first->loc);
    c->args.push_back(std::move(first));
    while (Accept(",")) c->args.push_back(Assignment());
    return c;
  }

  // Recurses for the right side, so a = b = c becomes a = (b = c). Compound forms share the Assign
  // node: "+=" carries Op::Add, and plain "=" carries Op::None. Whether the left side can be
  // assigned to is not checked here.
  std::unique_ptr<Expr> Assignment() {
    static const OpWord kOps[] = {{"=", Op::None},    {"+=", Op::Add},    {"-=", Op::Sub},    {"*=", Op::Mul},
                                  {"/=", Op::Div},    {"%=", Op::Mod},    {"<<=", Op::Shl},   {">>=", Op::Shr},
                                  {"&=", Op::BitAnd}, {"|=", Op::BitOr},  {"^=", Op::BitXor}};
    auto left = Conditional();
    if (Cur().kind != Token::Punct) return left;
    for (const auto& o : kOps) {
      if (Cur().text == o.text) {
        auto a = NewExpr(Expr::Assign);
        a->op = o.op;
        Next();
        a->args.push_back(std::move(left));
        a->args.push_back(Assignment());
        return a;
      }
    }
    return left;
  }

  // The last operand may be another conditional, so a ? b : c ? d : e groups as a ? b : (c ? d :
  // e).
  std::unique_ptr<Expr> Conditional() {
    auto c = Binary(0);
    if (!Is("?")) return c;
    auto t = NewExpr(Expr::Ternary);
    Next();
    t->args.push_back(std::move(c));
    t->args.push_back(Assignment());
    Expect(":");
    t->args.push_back(Assignment());
    return t;
  }

  // Parses operators of one level, with operands from the next tighter one; past the last level it
  // reaches Unary. The loop folds to the left, so 10 - 4 - 3 is (10 - 4) - 3 = 3. Using the same
  // level for the right operand would give 9 instead.
  std::unique_ptr<Expr> Binary(size_t level) {
    const auto& levels = Levels();
    if (level == levels.size()) return Unary();
    auto left = Binary(level + 1);
    for (;;) {
      if (Cur().kind != Token::Punct) return left;
      const OpWord* found = nullptr;
      for (int i = 0; i < levels[level].count; ++i)
        if (Cur().text == levels[level].ops[i].text) found = &levels[level].ops[i];
      if (!found) return left;
      if (template_gt && found->op == Op::Gt) return left;
      auto b = NewExpr(Expr::Binary);
      b->op = found->op;
      Next();
      b->args.push_back(std::move(left));
      b->args.push_back(Binary(level + 1));
      left = std::move(b);
    }
  }

  // Prefix operators and casts take another Unary as operand, and postfix operators bind tighter
  // than both: -a++ is -(a++), and (int)a.x casts a.x. A negative number is a Neg node over a
  // positive literal.
  std::unique_ptr<Expr> Unary() {
    Guard g(this);
    static const OpWord kOps[] = {{"-", Op::Neg},  {"+", Op::Plus},  {"!", Op::Not},
                                  {"~", Op::BitNot}, {"++", Op::PreInc}, {"--", Op::PreDec}};
    if (Cur().kind == Token::Punct) {
      for (const auto& o : kOps) {
        if (Cur().text == o.text) {
          auto u = NewExpr(Expr::Unary);
          u->op = o.op;
          Next();
          u->args.push_back(Unary());
          return u;
        }
      }
    }
    if (Is("(") && IsTypeName(Ahead(1))) {
      size_t saved = pos;
      Loc at = Cur().loc;
      Next();
      Type t = ArraySuffix(ParseType());
      if (Accept(")")) {
        auto c = Node(Expr::Cast, at);
        c->given_type = t;
        c->args.push_back(Unary());
        return c;
      }
      // Not a cast after all. In "(float3(1, 2, 3))" the type is followed by "(" instead of ")",
      // so the cursor returns to the first parenthesis and Primary reads a grouped expression.
      pos = saved;
    }
    auto e = Primary();
    // Each postfix operator wraps the node built so far, so a.b[1] becomes Index(Member(a, b), 1).
    for (;;) {
      if (Is("[")) {
        auto i = NewExpr(Expr::Index);
        Next();
        i->args.push_back(std::move(e));
        bool saved = template_gt;
        // Inside brackets ">" can only be a comparison, even within template arguments, so the
        // flag is lifted until the bracket closes. Arguments and the grouping in Primary do the
        // same.
        template_gt = false;
        i->args.push_back(Expression());
        template_gt = saved;
        Expect("]");
        e = std::move(i);
      } else if (Is(".")) {
        auto m = NewExpr(Expr::Member);
        Next();
        m->args.push_back(std::move(e));
        m->name = Ident();
        e = std::move(m);
      } else if (IsPunct("++") || IsPunct("--")) {
        auto u = NewExpr(Expr::Unary);
        u->op = Cur().text == "++" ? Op::PostInc : Op::PostDec;
        Next();
        u->args.push_back(std::move(e));
        e = std::move(u);
      } else {
        return e;
      }
    }
  }

  void Arguments(Expr* e) {
    Expect("(");
    bool saved = template_gt;
    template_gt = false;
    while (!Accept(")")) {
      e->args.push_back(Assignment());
      if (!Accept(",")) {
        Expect(")");
        break;
      }
    }
    template_gt = saved;
  }

  std::unique_ptr<Expr> Primary() {
    // The reference stays valid after Next, because the token list does not change once the
    // constructor is done.
    const Token& t = Cur();
    if (Is("(")) {
      Next();
      bool saved = template_gt;
      template_gt = false;
      auto e = Expression();
      template_gt = saved;
      Expect(")");
      return e;
    }
    if (t.kind == Token::Number) return Number();
    if (t.kind == Token::String) {
      auto e = NewExpr(Expr::Literal);
      // Only the type is recorded for a string literal; its text is not kept in the node.
      e->given_type = Type::Vec(Base::String, 1);
      Next();
      return e;
    }
    if (t.kind == Token::Ident && (t.text == "true" || t.text == "false")) {
      auto e = NewExpr(Expr::Literal);
      e->given_type = Type::Vec(Base::Bool, 1);
      e->ivalue = t.text == "true" ? 1 : 0;
      Next();
      return e;
    }
    // A word that is not a type becomes a Call or a Name without any lookup, so undeclared names
    // pass through the parser.
    if (t.kind == Token::Ident && (!IsTypeName(t) || t.text == "struct")) {
      bool call = IsTok(Ahead(1), "(");
      auto e = NewExpr(call ? Expr::Call : Expr::Name);
      e->name = t.text;
      Next();
      if (call) Arguments(e.get());
      return e;
    }
    if (t.kind == Token::Ident) {
      auto e = NewExpr(Expr::Construct);
      e->given_type = ParseType();
      Arguments(e.get());
      return e;
    }
    Fail(t.loc, "unexpected " + Describe(t));
  }

  // Strips suffix letters from the end to choose the type, then parses what is left. "1.5f" is
  // Float 1.5, "10u" is Uint 10, "2.0" is Float, "2.0L" is Double, and "5L" stays Int. In hex, f
  // and e are digits, so "0x1F" is 31 and not a float.
  std::unique_ptr<Expr> Number() {
    const Token& t = Cur();
    auto e = NewExpr(Expr::Literal);
    std::string s = t.text;
    bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    bool floating = !hex && s.find_first_of(".eE") != std::string::npos;
    Base base = Base::Int;
    while (!s.empty()) {
      char c = s.back();
      if ((c == 'f' || c == 'F') && !hex) {
        base = Base::Float;
        floating = true;
      } else if (c == 'h' || c == 'H') {
        base = Base::Half;
        floating = true;
      } else if (c == 'u' || c == 'U') {
        base = Base::Uint;
      } else if (c == 'l' || c == 'L') {
        if (floating) base = Base::Double;
      } else {
        break;
      }
      s.pop_back();
    }
    bool ok;
    if (floating) {
      // A decimal point or exponent without a float suffix still makes the literal Float.
      if (base == Base::Int || base == Base::Uint) base = Base::Float;
      ok = ParseDouble(s, &e->fvalue);
    } else {
      ok = ParseInteger(s, &e->ivalue);
    }
    if (!ok) Fail(t.loc, "bad number " + t.text);
    e->given_type = Type::Vec(base, 1);
    Next();
    return e;
  }

  static bool ParseDouble(const std::string& s, double* out) { return ParseDecimal(s, out); }

  // Reads hex after 0x, octal after a leading 0, and decimal otherwise: "017" is 15, and "08"
  // fails because 8 is not an octal digit. All characters must be consumed.
  static bool ParseInteger(const std::string& s, int64_t* out) {
    int base = 10;
    size_t start = 0;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      start = 2;
    } else if (s.size() >= 2 && s[0] == '0') {
      base = 8;
      start = 1;
    }
    const char* b = s.data() + start;
    const char* end = s.data() + s.size();
    if (b == end) return s == "0";
    // Parsed unsigned, so all 64 bits can be written; a value above the signed maximum wraps
    // negative, and anything wider is an error.
    uint64_t v = 0;
    auto r = std::from_chars(b, end, v, base);
    if (r.ec != std::errc() || r.ptr != end) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }

  int64_t ConstInt() {
    auto e = Conditional();
    // Reset after parsing, because a cast with an array size inside the expression may have run an
    // evaluation of its own.
    const_depth = 0;
    return EvalInt(*e);
  }

  // Folds literals, suitable globals, and the arithmetic and bitwise operators at 64 bits.
  // Comparisons, conditionals, casts and calls are rejected. The counter is not lowered on return,
  // so it limits the total nodes visited: with N = 4, "N * 2 + 1" uses six. This also stops a
  // constant whose initializer refers to itself.
  int64_t EvalInt(const Expr& e) {
    if (++const_depth > kMaxNesting) Fail(e.loc, "expected a constant integer expression");
    switch (e.kind) {
      case Expr::Literal:
        if (e.given_type.Floating()) {
          double d = std::trunc(e.fvalue);
          // Written as a negated range test so that NaN is caught too. Converting such a value to
          // int64_t would be undefined, so it counts as 0.
          if (!(d > -9.2e18 && d < 9.2e18)) return 0;
          return static_cast<int64_t>(d);
        }
        return e.ivalue;
      case Expr::Name:
        // Needs both bits of 0x11 and an initializer. Only globals are searched, so a local
        // constant cannot be used as an array size.
        for (const auto& g : unit.globals)
          if (g->name == e.name && (g->flags & 0x11) == 0x11 && g->init) return EvalInt(*g->init);
        break;
      case Expr::Unary: {
        int64_t v = EvalInt(*e.args[0]);
        switch (e.op) {
          case Op::Neg: return static_cast<int64_t>(0 - static_cast<uint64_t>(v));
          case Op::Plus: return v;
          case Op::Not: return v == 0 ? 1 : 0;
          case Op::BitNot: return ~v;
          default: break;
        }
        break;
      }
      case Expr::Binary: {
        int64_t a = EvalInt(*e.args[0]);
        int64_t b = EvalInt(*e.args[1]);
        // Add, subtract, multiply and shift left run on unsigned copies, where overflow wraps
        // instead of being undefined.
        auto ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
        switch (e.op) {
          case Op::Mul: return static_cast<int64_t>(ua * ub);
          case Op::Add: return static_cast<int64_t>(ua + ub);
          case Op::Sub: return static_cast<int64_t>(ua - ub);
          case Op::Div:
          case Op::Mod:
            if (b == 0) Fail(e.loc, "division by zero");
            // Dividing the smallest int64_t by -1 overflows and can trap, so it is computed as a
            // negation; the remainder is 0 for any dividend.
            if (b == -1) return e.op == Op::Div ? static_cast<int64_t>(0 - ua) : 0;
            return e.op == Op::Div ? a / b : a % b;
          // Masking keeps the count within 0 to 63, since shifting by 64 or more is undefined. A
          // count of 65 shifts by 1.
          case Op::Shl: return static_cast<int64_t>(ua << (ub & 63));
          case Op::Shr: return a >> (ub & 63);
          case Op::BitAnd: return a & b;
          case Op::BitXor: return a ^ b;
          case Op::BitOr: return a | b;
          default: break;
        }
        break;
      }
      default:
        break;
    }
    Fail(e.loc, "expected a constant integer expression");
  }

  std::vector<Token> tokens;
  size_t pos = 0;
  Unit unit;
  // Does not own the structs; unit.structs does. There is no scoping, so a struct defined inside a
  // function remains known after it.
  std::map<std::string, StructDecl*> struct_names;
  std::map<std::string, Type> typedefs;
  uint32_t packing = 0;
  bool template_gt = false;
  int nesting = 0;
  int const_depth = 0;
};

}  // namespace

// Takes over the tokens and keeps the Parser just for this call. The Unit returned owns its nodes
// and holds no reference to the tokens.
Unit Parse(std::vector<Token> tokens, uint32_t flags) {
  Parser p(std::move(tokens), flags);
  return p.Run();
}

}  // namespace talvo::hlsl
