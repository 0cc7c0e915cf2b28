/*
 * Turns source text into the token list the parser reads, carrying out directives and expanding
 * macros on the way. The lexer hands over one logical line at a time. Text lines of active blocks
 * collect in a queue, which is expanded into the output when a directive or the end of the source
 * arrives, so text sees the macros in force where it stands. Expansion puts each replacement back
 * at the front of its queue for rescanning, and hide sets stop a macro from expanding inside its
 * own result. #if expressions go through the same expansion and are then evaluated in 64-bit
 * integers. Errors leave by exception, so a run that fails is not resumed.
 */
#include "hlsl/preprocessor.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <map>
#include <string>

namespace talvo::hlsl {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IdentStart(char c) { return IsAlpha(c) || c == '_'; }
bool IdentChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '_'; }
// Newline is left out because it ends a line and has to go through Newline() to keep the line
// count right.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Longer spellings must come before their prefixes, since Scan takes the first match: "<<=" would
// otherwise split into "<<" and "=". Single characters need no entry.
const char* const kPuncts[24] = {"<<=", ">>=", "...", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&",
                                 "||",  "+=",  "-=",  "*=", "/=", "%=", "&=", "|=", "^=", "->", "::", "##"};

// Splits text into tokens, one logical line per call of Line. The text is only viewed, so it must
// outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // False means the text was already used up. A blank line gives true with an empty list, so
  // callers must loop on the result and not on the list.
  bool Line(std::vector<Token>* out) {
    out->clear();
    if (pos_ >= src_.size()) return false;
    bool space = false;
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '\n') {
        Newline();
        return true;
      }
      // A backslash before the newline joins two physical lines into one logical line. The line
      // counter still moves on, so later tokens keep their physical position.
      if (c == '\\' && (Peek(1) == '\n' || (Peek(1) == '\r' && Peek(2) == '\n'))) {
        Advance(Peek(1) == '\r' ? 2 : 1);
        Newline();
        space = true;
        continue;
      }
      if (Space(c)) {
        Advance(1);
        space = true;
        continue;
      }
      if (c == '/' && Peek(1) == '/') {
        while (pos_ < src_.size() && src_[pos_] != '\n') Advance(1);
        // The newline is left in place so that the next turn of the loop ends the line.
        continue;
      }
      if (c == '/' && Peek(1) == '*') {
        // Kept so that an unterminated comment is reported where it opens, not at the end of the
        // source.
        Loc start = Here();
        Advance(2);
        for (;;) {
          if (pos_ >= src_.size()) Fail(start, "unterminated comment");
          if (src_[pos_] == '*' && Peek(1) == '/') break;
          // Newlines inside a block comment are counted but do not end the logical line, so a
          // directive may continue after such a comment.
          if (src_[pos_] == '\n')
            Newline();
          else
            Advance(1);
        }
        Advance(2);
        space = true;
        continue;
      }
      Token t;
      t.loc = Here();
      t.space_before = space;
      space = false;
      size_t begin = pos_;
      Scan(&t);
      t.text.assign(src_.substr(begin, pos_ - begin));
      out->push_back(std::move(t));
    }
    return true;
  }

 private:
  void Newline() {
    ++pos_;
    ++line_;
    col_ = 1;
  }
  void Advance(size_t n) {
    pos_ += n;
    col_ += static_cast<int>(n);
  }
  // Returns 0 past the end, so lookahead needs no bounds check of its own.
  char Peek(size_t n) const { return pos_ + n < src_.size() ? src_[pos_ + n] : 0; }
  Loc Here() const { return Loc{line_, col_}; }

  void Scan(Token* t) {
    char c = src_[pos_];
    if (IdentStart(c)) {
      t->kind = Token::Ident;
      while (pos_ < src_.size() && IdentChar(src_[pos_])) Advance(1);
      return;
    }
    // Numbers are taken loosely, as a digit or a dot and digit followed by letters, digits,
    // underscores and dots. Whether the spelling is a valid number is left to whoever reads the
    // token.
    if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)))) {
      t->kind = Token::Number;
      bool hex = c == '0' && (Peek(1) == 'x' || Peek(1) == 'X');
      size_t begin = pos_;
      Advance(1);
      while (pos_ < src_.size()) {
        char d = src_[pos_];
        char prev = src_[pos_ - 1];
        // A sign belongs to the number only after an exponent letter: "1.5e-3" is one token. In
        // hexadecimal, e is a digit, so "0x1E+2" gives "0x1E", "+" and "2".
        if ((d == '+' || d == '-') && (prev == 'e' || prev == 'E') && !hex && pos_ > begin) {
          Advance(1);
          continue;
        }
        if (IdentChar(d) || d == '.') {
          Advance(1);
          continue;
        }
        break;
      }
      return;
    }
    if (c == '"' || c == '\'') {
      t->kind = Token::String;
      Advance(1);
      for (;;) {
        if (pos_ >= src_.size() || src_[pos_] == '\n') Fail(t->loc, "unterminated string");
        char d = src_[pos_];
        if (d == '\\') {
          if (pos_ + 1 >= src_.size()) Fail(t->loc, "unterminated string");
          Advance(2);  // the escaped character, a newline included, is not counted as a line
          continue;
        }
        Advance(1);
        if (d == c) return;
      }
    }
    t->kind = Token::Punct;
    for (const char* p : kPuncts) {
      std::string_view s(p);
      if (src_.substr(pos_, s.size()) == s) {
        Advance(s.size());
        return;
      }
    }
    // A character that starts nothing else becomes a one-character Punct, so scanning moves
    // forward on unknown input too.
    Advance(1);
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  int col_ = 1;
};

struct Macro {
  // Separate from params because a macro defined as F() has no parameters and yet needs
  // parentheses to be called.
  bool function_like = false;
  std::vector<std::string> params;
  std::vector<Token> body;
};

// A hide set names macros by their key in the macro table, which does not
// change while one run of text is expanded; sets are shared between tokens.
using Hide = std::shared_ptr<const std::vector<const std::string*>>;

// A token during expansion, with the macros that may no longer replace it. A null hide set counts
// as empty. Names are compared by address, so the pointers must be keys of the macro table.
struct PTok {
  Token tok;
  Hide hide;
  bool Hidden(const std::string* name) const {
    if (!hide) return false;
    for (const std::string* h : *hide)
      if (h == name) return true;
    return false;
  }
};

// Returns one of the inputs when the other adds nothing, which saves an allocation. Otherwise it
// builds a new set, because the inputs may be shared with other tokens and must not change.
Hide Union(const Hide& a, const Hide& b) {
  if (!a || a->empty()) return b;
  if (!b || b->empty() || a == b) return a;
  auto v = std::make_shared<std::vector<const std::string*>>(*a);
  for (const std::string* n : *b)
    if (std::find(v->begin(), v->end(), n) == v->end()) v->push_back(n);
  return v;
}

// One open #if. For "#if 0, #elif 1, #else", active goes false, true, false: taken becomes true at
// the #elif and shuts out the #else. With parent_active false no branch can become active.
struct Cond {
  Loc loc;
  bool active = false;
  bool taken = false;
  bool else_seen = false;
  bool parent_active = false;
};

struct Level {
  // Unused places are null, and Binary skips them.
  const char* ops[4];
};
// Ordered from the loosest binding to the tightest; Binary uses the index as its precedence level.
const Level kLevels[10] = {
    {{"||"}}, {{"&&"}}, {{"|"}}, {{"^"}}, {{"&"}}, {{"==", "!="}}, {{"<", ">", "<=", ">="}},
    {{"<<", ">>"}}, {{"+", "-"}}, {{"*", "/", "%"}},
};

// Limits that keep hostile sources from exhausting the stack or memory.
constexpr size_t kMaxExpansionTokens = 500'000;
// Applies separately to nested Expand calls and to nested #if expressions.
constexpr int kMaxDepth = 200;

class Preprocessor {
 public:
  explicit Preprocessor(const std::vector<Define>& defines) {
    for (const auto& d : defines) {
      Macro m;
      // A definition without a value stands for 1, so it also works in "#if NAME".
      if (d.value.empty()) {
        Token one;
        one.kind = Token::Number;
        one.text = "1";
        m.body.push_back(one);
      } else {
        Lexer lx(d.value);
        std::vector<Token> line;
        // A value of several lines is joined into one body. Predefined macros are object-like, and
        // a later duplicate name replaces the earlier one.
        while (lx.Line(&line))
          for (auto& t : line) m.body.push_back(std::move(t));
      }
      macros[d.name] = std::move(m);
    }
  }

  std::vector<Token> Run(std::string_view source) {
    Lexer lx(source);
    std::vector<Token> line;
    // Holds text across lines, so a macro call may spread its arguments over several of them.
    std::deque<PTok> pending;
    while (lx.Line(&line)) {
      if (!line.empty() && line[0].kind == Token::Punct && line[0].text == "#") {
        Flush(&pending);
        Directive(line);
      } else if (Active()) {
        for (auto& t : line) pending.push_back(PTok{std::move(t), {}});
      }
    }
    Flush(&pending);
    if (!conds.empty()) Fail(conds.back().loc, "#if without #endif");
    return std::move(out);
  }

 private:
  bool Active() const { return conds.empty() || conds.back().active; }

  void Flush(std::deque<PTok>* q) {
    if (q->empty()) return;
    for (auto& p : Expand(std::move(*q))) out.push_back(std::move(p.tok));
    q->clear();
  }

  // Also called inside skipped blocks, where the conditionals must still be tracked to find the
  // matching #endif.
  void Directive(const std::vector<Token>& line) {
    // A "#" alone on its line is valid and does nothing.
    if (line.size() == 1) return;
    const std::string& name = line[1].text;
    std::vector<Token> args(line.begin() + 2, line.end());
    Loc loc = line[1].loc;
    if (name == "if" || name == "ifdef" || name == "ifndef") {
      bool parent = Active();
      bool value = false;
      // Inside a skipped block the condition is not looked at, so a malformed one there raises no
      // error; only the nesting is recorded.
      if (parent) {
        if (name == "if") {
          value = EvalIf(args, loc);
        } else {
          if (args.empty() || args[0].kind != Token::Ident) Fail(loc, "#" + name + " needs a name");
          value = macros.count(args[0].text) != 0;
          if (name == "ifndef") value = !value;
        }
      }
      conds.push_back(Cond{loc, parent && value, value, false, parent});
      return;
    }
    if (name == "elif" || name == "else") {
      if (conds.empty() || conds.back().else_seen) Fail(loc, "#" + name + " without #if");
      Cond& c = conds.back();
      bool value;
      if (name == "else") {
        c.else_seen = true;
        value = true;
      } else {
        // Evaluated only while no earlier branch was taken, so the expression of an #elif after
        // the chosen branch may be one that would fail.
        value = c.parent_active && !c.taken ? EvalIf(args, loc) : false;
      }
      c.active = c.parent_active && !c.taken && value;
      c.taken = c.taken || c.active;
      return;
    }
    if (name == "endif") {
      if (conds.empty()) Fail(loc, "#endif without #if");
      conds.pop_back();
      return;
    }
    // From here on directives have effects, so skipped blocks stop here; an #error or unknown
    // directive in them is ignored.
    if (!Active()) return;
    if (name == "define") {
      DefineMacro(args, loc);
    } else if (name == "undef") {
      if (args.empty() || args[0].kind != Token::Ident) Fail(loc, "#undef needs a name");
      macros.erase(args[0].text);
    } else if (name == "error") {
      std::string msg;
      for (const auto& t : args) {
        if (t.space_before && !msg.empty()) msg += ' ';
        msg += t.text;
      }
      Fail(loc, "#error " + msg);
    } else if (name == "pragma") {
      Token p;
      p.kind = Token::Pragma;
      p.loc = loc;
      // Pieces are joined without spaces or macro expansion, so "pack_matrix ( row_major )"
      // becomes "pack_matrix(row_major)" and readers can compare one spelling.
      for (const auto& t : args) p.text += t.text;
      out.push_back(std::move(p));
    } else if (name == "line") {
      // Locations keep counting physical lines.
    } else if (name == "include") {
      Fail(loc, "#include is not supported (no include handler)");
    } else {
      Fail(loc, "unknown directive #" + name);
    }
  }

  void DefineMacro(const std::vector<Token>& args, Loc loc) {
    if (args.empty() || args[0].kind != Token::Ident) Fail(loc, "#define needs a name");
    Macro m;
    size_t body = 1;
    // The parenthesis must touch the name: "F(a) a*2" takes a parameter, while "F (a)" is an
    // object-like macro whose body is "(a)".
    if (args.size() > 1 && args[1].kind == Token::Punct && args[1].text == "(" && !args[1].space_before) {
      m.function_like = true;
      size_t i = 2;
      for (;;) {
        if (i >= args.size()) Fail(loc, "unterminated macro parameter list");
        if (args[i].text == ")" && args[i].kind == Token::Punct) break;
        if (args[i].kind != Token::Ident) Fail(args[i].loc, "bad macro parameter list");
        m.params.push_back(args[i].text);
        ++i;
        if (i < args.size() && args[i].kind == Token::Punct && args[i].text == ",") ++i;
      }
      body = i + 1;
    }
    m.body.assign(args.begin() + static_cast<long>(std::min(body, args.size())), args.end());
    // A redefinition replaces the old macro without comparing the two.
    macros[args[0].text] = std::move(m);
  }

  static int ParamIndex(const Macro& m, const Token& t) {
    if (t.kind != Token::Ident) return -1;
    for (size_t i = 0; i < m.params.size(); ++i)
      if (m.params[i] == t.text) return static_cast<int>(i);
    return -1;
  }

  // Works through the queue from the front until nothing is left to replace. It calls itself
  // through Substitute to expand arguments, so depth_ measures calls nested within arguments, not
  // the length of a chain of macros.
  std::vector<PTok> Expand(std::deque<PTok> q) {
    if (++depth_ > kMaxDepth) Fail(q.empty() ? Loc{} : q.front().tok.loc, "macro expansion nested too deeply");
    std::vector<PTok> result;
    while (!q.empty()) {
      PTok t = std::move(q.front());
      q.pop_front();
      if (t.tok.kind != Token::Ident) {
        result.push_back(std::move(t));
        continue;
      }
      // Tested before the macro table, so a definition of this name has no effect on text. Body
      // tokens carry the location of the call, so inside a macro this gives the line of the call.
      if (t.tok.text == "__LINE__") {
        t.tok.kind = Token::Number;
        t.tok.text = std::to_string(t.tok.loc.line);
        result.push_back(std::move(t));
        continue;
      }
      auto it = macros.find(t.tok.text);
      // A hidden name passes through but keeps its hide set, so later rescans leave it alone too.
      // With "#define a a + 1", the text "a" becomes "a + 1" and stops there.
      if (it == macros.end() || t.Hidden(&it->first)) {
        result.push_back(std::move(t));
        continue;
      }
      const std::string name = it->first;
      const Macro& m = it->second;
      std::vector<std::vector<PTok>> args;
      if (m.function_like) {
        // A function-like name without a call stays an ordinary identifier. If it ends an
        // argument, the rescan after substitution can still find its parenthesis in the text that
        // follows.
        if (q.empty() || q.front().tok.text != "(") {
          result.push_back(std::move(t));
          continue;
        }
        q.pop_front();
        args.emplace_back();
        // Counts parentheses inside the call, so only commas at depth 0 separate arguments: F(a,
        // (b, c)) has two, "a" and "(b, c)".
        int depth = 0;
        for (;;) {
          if (q.empty()) Fail(t.tok.loc, "unterminated call of macro " + name);
          PTok a = std::move(q.front());
          q.pop_front();
          const std::string& s = a.tok.text;
          if (a.tok.kind == Token::Punct) {
            if (s == ")" && depth == 0) break;
            if (s == "(") ++depth;
            if (s == ")") --depth;
            if (s == "," && depth == 0) {
              args.emplace_back();
              continue;
            }
          }
          args.back().push_back(std::move(a));
        }
        // Collecting F() yields one empty argument. That is right for a macro with one parameter,
        // but one without parameters must see none.
        if (m.params.empty() && args.size() == 1 && args[0].empty()) args.clear();
        if (args.size() != m.params.size())
          Fail(t.tok.loc, "macro " + name + " takes " + std::to_string(m.params.size()) + " arguments, " +
                              std::to_string(args.size()) + " given");
      }
      // The result inherits what was hidden from the name and adds the macro itself, which also
      // stops mutual recursion such as a to b to a.
      Hide hide = Union(t.hide, std::make_shared<std::vector<const std::string*>>(1, &it->first));
      std::vector<PTok> sub = Substitute(m, args, hide, t);
      // Added up over the whole run and not reset per call, so many medium expansions reach the
      // limit as well as one huge one.
      budget_ += sub.size();
      if (budget_ > kMaxExpansionTokens) Fail(t.tok.loc, "macro expansion too large");
      // Pushed in reverse to keep the order. Going back into the queue lets the result be
      // rescanned together with the text after the call.
      for (auto r = sub.rbegin(); r != sub.rend(); ++r) q.push_front(std::move(*r));
    }
    --depth_;
    return result;
  }

  // Builds the replacement of one macro use: "#" turns an argument into a string, "##" joins
  // neighbours, other parameters get their argument. Tokens take the location of the use, so
  // errors point at the caller's text.
  std::vector<PTok> Substitute(const Macro& m, const std::vector<std::vector<PTok>>& args,
                               const Hide& hide, const PTok& t) {
    std::vector<PTok> result;
    const auto& body = m.body;
    for (size_t i = 0; i < body.size(); ++i) {
      const Token& bt = body[i];
      if (bt.text == "##") continue;
      bool paste_before = i > 0 && body[i - 1].text == "##";
      bool paste_after = i + 1 < body.size() && body[i + 1].text == "##";
      std::vector<PTok> items;
      int param = -1;
      if (m.function_like && bt.text == "#" && bt.kind == Token::Punct && i + 1 < body.size() &&
          (param = ParamIndex(m, body[i + 1])) >= 0) {
        std::string s = "\"";
        for (const auto& a : args[static_cast<size_t>(param)]) {
          if (a.tok.space_before && s.size() > 1) s += ' ';
          for (char c : a.tok.text) {
            // Quotes and backslashes are escaped so that the argument's own strings survive inside
            // the new one: "a" becomes "\"a\"".
            if (c == '"' || c == '\\') s += '\\';
            s += c;
          }
        }
        s += '"';
        PTok p;
        p.tok.kind = Token::String;
        p.tok.text = std::move(s);
        p.tok.loc = t.tok.loc;
        p.tok.space_before = bt.space_before;
        items.push_back(std::move(p));
        // Skips the parameter name, which the string has replaced.
        ++i;
      } else if (m.function_like && (param = ParamIndex(m, bt)) >= 0) {
        const auto& arg = args[static_cast<size_t>(param)];
        if (paste_before || paste_after) {
          // Operands of "##" are used as written. Expanding them first would paste the value of a
          // macro instead of its name.
          items = arg;
        } else {
          // Expanded on its own, before the body's hide set is added, so a call of the same macro
          // within an argument still works: F(F(1)) expands both.
          items = Expand(std::deque<PTok>(arg.begin(), arg.end()));
        }
        for (auto& it : items) it.tok.loc = t.tok.loc;
        if (!items.empty()) items[0].tok.space_before = bt.space_before;
      } else {
        PTok p{bt, {}};
        p.tok.loc = t.tok.loc;
        items.push_back(std::move(p));
      }
      // Only the last token so far and the first new one are joined; the rest of an argument
      // follows unchanged. An empty right operand leaves the left one as it is.
      if (paste_before && !result.empty() && !items.empty()) {
        std::string joined = result.back().tok.text + items[0].tok.text;
        Token made;
        if (!LexOne(joined, &made)) Fail(t.tok.loc, "## does not form a single token: " + joined);
        result.back().tok.text = made.text;
        result.back().tok.kind = made.kind;
        // This token now lives on in the joined one, so it must not be added again.
        items.erase(items.begin());
      }
      for (auto& it : items) {
        it.hide = Union(it.hide, hide);
        result.push_back(std::move(it));
      }
    }
    // The first token takes the spacing of the name it replaces, which counts if the result is
    // later turned into a string.
    if (!result.empty()) result[0].tok.space_before = t.tok.space_before;
    return result;
  }

  // True if the text is exactly one token: "<" pasted to "<=" gives "<<=", while "+" pasted to "x"
  // stays two and is refused.
  static bool LexOne(const std::string& text, Token* out) {
    try {
      Lexer lx(text);
      std::vector<Token> line, rest;
      if (!lx.Line(&line) || line.size() != 1) return false;
      if (lx.Line(&rest)) return false;
      *out = std::move(line[0]);
      return true;
    } catch (const Error&) {
      // A lexer error, as for "/" pasted to "*", becomes a plain refusal, so the caller can report
      // it at the macro's location.
      return false;
    }
  }

  // #if expressions.
  bool EvalIf(const std::vector<Token>& args, Loc loc) {
    std::deque<PTok> raw;
    for (size_t i = 0; i < args.size(); ++i) {
      const Token& t = args[i];
      // Must be resolved before expansion, which would replace the very name being asked about.
      if (t.kind == Token::Ident && t.text == "defined") {
        std::string name;
        if (i + 1 < args.size() && args[i + 1].kind == Token::Ident) {
          name = args[++i].text;
        } else if (i + 1 < args.size() && args[i + 1].text == "(" && args[i + 1].kind == Token::Punct &&
                   i + 2 < args.size() && args[i + 2].kind == Token::Ident) {
          if (i + 3 >= args.size() || args[i + 3].text != ")") Fail(t.loc, "defined( without )");
          name = args[i + 2].text;
          i += 3;
        } else {
          Fail(t.loc, "defined needs a name");
        }
        Token n;
        n.kind = Token::Number;
        n.text = macros.count(name) ? "1" : "0";
        n.loc = t.loc;
        n.space_before = true;
        raw.push_back(PTok{std::move(n), {}});
        continue;
      }
      raw.push_back(PTok{t, {}});
    }
    expr.clear();
    for (auto& p : Expand(std::move(raw))) expr.push_back(std::move(p.tok));
    if (expr.empty()) Fail(loc, "#if with no expression");
    cursor = 0;
    edepth_ = 0;
    int64_t v = Ternary();
    // Anything left over is an error, so "#if 1 2" does not pass as 1.
    if (cursor < expr.size()) Fail(expr[cursor].loc, "unexpected '" + expr[cursor].text + "' in #if");
    return v != 0;
  }

  const Token* Cur() const { return cursor < expr.size() ? &expr[cursor] : nullptr; }
  Loc CurLoc() const { return Cur() ? Cur()->loc : Loc{}; }
  bool Accept(const char* p) {
    const Token* t = Cur();
    if (t && t->kind == Token::Punct && t->text == p) {
      ++cursor;
      return true;
    }
    return false;
  }

  int64_t Ternary() {
    // Parentheses and both arms of "?:" come back through here, so this one counter bounds them
    // all.
    if (++edepth_ > kMaxDepth) Fail(CurLoc(), "#if expression nested too deeply");
    int64_t a = Binary(0);
    if (Accept("?")) {
      int64_t b = Ternary();
      if (!Accept(":")) Fail(CurLoc(), "expected : in #if");
      int64_t c = Ternary();
      a = a != 0 ? b : c;
    }
    --edepth_;
    return a;
  }

  // Precedence climbing: each level reads its operands from the next tighter one, so 1 + 2 * 3
  // multiplies first. The loop groups to the left: 10 - 3 - 2 becomes 7 - 2 and then 5.
  int64_t Binary(int level) {
    if (level == 10) return UnaryE();
    int64_t a = Binary(level + 1);
    for (;;) {
      const Token* t = Cur();
      const char* op = nullptr;
      if (t && t->kind == Token::Punct)
        for (const char* o : kLevels[level].ops)
          if (o && t->text == o) op = o;
      if (!op) return a;
      ++cursor;
      int64_t b = Binary(level + 1);
      a = Apply(op, a, b);
    }
  }

  int64_t Apply(std::string_view op, int64_t a, int64_t b) {
    // Sums, products and left shifts go through unsigned values, where overflow wraps instead of
    // being undefined.
    auto ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    if (op == "||") return (a != 0 || b != 0) ? 1 : 0;
    if (op == "&&") return (a != 0 && b != 0) ? 1 : 0;
    if (op == "|") return a | b;
    if (op == "^") return a ^ b;
    if (op == "&") return a & b;
    if (op == "==") return a == b;
    if (op == "!=") return a != b;
    if (op == "<") return a < b;
    if (op == ">") return a > b;
    if (op == "<=") return a <= b;
    if (op == ">=") return a >= b;
    // The count is reduced modulo 64, since larger shifts are undefined in C++: 1 << 65 shifts by
    // 1 and gives 2.
    if (op == "<<") return static_cast<int64_t>(ua << (ub & 63));
    if (op == ">>") return a >> (ub & 63);
    if (op == "+") return static_cast<int64_t>(ua + ub);
    if (op == "-") return static_cast<int64_t>(ua - ub);
    if (op == "*") return static_cast<int64_t>(ua * ub);
    // "/" and "%"
    if (b == 0) Fail(CurLoc(), "division by zero in #if");
    // Dividing the smallest 64-bit value by -1 overflows, so -1 is handled as a wrapping negation
    // with remainder 0.
    if (b == -1) return op == "/" ? static_cast<int64_t>(0 - ua) : 0;
    return op == "/" ? a / b : a % b;
  }

  int64_t UnaryE() {
    if (Accept("-")) return static_cast<int64_t>(0 - static_cast<uint64_t>(UnaryE()));
    if (Accept("+")) return UnaryE();
    if (Accept("!")) return UnaryE() == 0 ? 1 : 0;
    if (Accept("~")) return ~UnaryE();
    if (Accept("(")) {
      int64_t v = Ternary();
      if (!Accept(")")) Fail(CurLoc(), "expected ) in #if");
      return v;
    }
    const Token* t = Cur();
    if (!t) Fail(Loc{}, "unexpected end of #if expression");
    ++cursor;
    // A name still here after expansion is not a usable macro and counts as 0, as in C; only
    // "true" is 1.
    if (t->kind == Token::Ident) return t->text == "true" ? 1 : 0;
    if (t->kind == Token::Number) return IfNumber(*t);
    Fail(t->loc, "unexpected '" + t->text + "' in #if");
  }

  // Read as C's strtoll in base 0 reads it: decimal, hexadecimal after 0x,
  // octal after a leading 0; a value out of range clamps to the nearest
  // 64-bit limit.
  static int64_t IfNumber(const Token& t) {
    // Integer suffixes are dropped first because strtoll would stop at them: "0x1Fu" is read as
    // "0x1F" and gives 31.
    std::string s = t.text;
    while (!s.empty() && (s.back() == 'u' || s.back() == 'U' || s.back() == 'l' || s.back() == 'L')) s.pop_back();
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    // strtoll must consume the whole spelling, so "1.5" and "1e5" are refused instead of being cut
    // to 1.
    if (s.empty() || *end != '\0') Fail(t.loc, "bad number in #if: " + t.text);
    return v;
  }

  // Hide sets point at the keys, so the container must keep their addresses stable on insertion,
  // as std::map does. Erasing is fine only between expansions, which the flush before each
  // directive ensures.
  std::map<std::string, Macro> macros;
  // The innermost open block is at the back.
  std::vector<Cond> conds;
  std::vector<Token> out;
  // The expanded #if expression. EvalIf refills it and resets cursor and edepth_ before parsing
  // starts.
  std::vector<Token> expr;
  size_t cursor = 0;
  size_t budget_ = 0;
  int depth_ = 0;
  int edepth_ = 0;
};

}  // namespace

// A fresh object per call, so no macros, open conditionals or expansion budget carry over between
// sources.
std::vector<Token> Preprocess(std::string_view source, const std::vector<Define>& defines) {
  Preprocessor p(defines);
  return p.Run(source);
}

}  // namespace talvo::hlsl
