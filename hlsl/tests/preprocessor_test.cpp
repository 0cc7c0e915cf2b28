// Lexer and preprocessor. Macro and conditional behaviour is checked against
// two independent preprocessors (GCC's cpp and mcpp) where the language agrees.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "hlsl/preprocessor.h"

namespace talvo::hlsl {
namespace {

// Feeds small sources to Preprocess and compares the tokens, or the error it throws, with expected
// text. Describe renders tokens with kind, position and spacing, Texts keeps the spelling alone,
// and ErrorOf turns a thrown Error into one line. The table tests run each row through one of
// these helpers. The last test writes each source to a temporary file, runs other preprocessors on
// it through RunTool, and lexes their output with Preprocess again, so both sides are compared as
// token texts.
std::string Describe(const std::vector<Token>& toks) {
  std::string s;
  // Indexed directly by t.kind, so the order must follow the token kind's numeric values, and a
  // new kind needs its name here before such a token is described.
  static const char* const kKind[] = {"eof", "id", "num", "str", "punct", "pragma"};
  for (const auto& t : toks) {
    if (!s.empty()) s += ' ';
    s += std::string(kKind[t.kind]) + ":" + t.text + "@" + std::to_string(t.loc.line) + ":" +
         std::to_string(t.loc.column) + (t.space_before ? "s" : "");
  }
  return s;
}

std::vector<std::string> Texts(const std::vector<Token>& toks) {
  std::vector<std::string> v;
  for (const auto& t : toks) v.push_back(t.text);
  return v;
}

// Catches Error alone, so any other exception escapes and fails the test. A real error starts with
// its line number, so it cannot be mistaken for "no error".
std::string ErrorOf(const std::string& src, const std::vector<Define>& defs = {}) {
  try {
    Preprocess(src, defs);
  } catch (const Error& e) {
    return std::to_string(e.loc.line) + ":" + std::to_string(e.loc.column) + ": " + e.message;
  }
  return "no error";
}

// Some rows fix choices that are easy to break. In 0x1e+2 the e is a hex digit, which gives three
// tokens, while 1e+2 is one number. A backslash at the end of a // comment does not carry the
// comment on to the next line. Elsewhere a backslash and newline count as a blank, so a and b stay
// two tokens. A tab is one column wide, and a newline alone does not set the space mark.
TEST(HlslLexer, TokensPositionsAndSpacing) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"a<<=b", "id:a@1:1 punct:<<=@1:2 id:b@1:5"},
      {"a< <=b", "id:a@1:1 punct:<@1:2 punct:<=@1:4s id:b@1:6"},
      {"x.y .5 5.", "id:x@1:1 punct:.@1:2 id:y@1:3 num:.5@1:5s num:5.@1:8s"},
      {"0x1e+2 1e+2", "num:0x1e@1:1 punct:+@1:5 num:2@1:6 num:1e+2@1:8s"},
      {"1..2 3.f 1e+5h", "num:1..2@1:1 num:3.f@1:6s num:1e+5h@1:10s"},
      {"// c \\\nx", "id:x@2:1"},
      {"a /* one\n two */ b", "id:a@1:1 id:b@2:9s"},
      {"  x", "id:x@1:3s"},
      {"'\\''  \"a\\\"b\"", "str:'\\''@1:1 str:\"a\\\"b\"@1:7s"},
      {"$ \x80", "punct:$@1:1 punct:\x80@1:3s"},
      {"a\\\nb", "id:a@1:1 id:b@2:1s"},
      {"\tq", "id:q@1:2s"},
      {"a->b::c...d##e", "id:a@1:1 punct:->@1:2 id:b@1:4 punct:::@1:5 id:c@1:7 punct:...@1:8 id:d@1:11 punct:##@1:12 id:e@1:14"},
      {"last", "id:last@1:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(Preprocess(c.src, {})), c.want) << c.src;
}

// Directive errors point at the directive's name, not at the #, so "  #  endif" reports column 6.
// An #if error points at the token the evaluator has reached: in "4 % 0 + 1" that is the + at
// column 11, and when no token is left the position is 0:0. Strings are still lexed inside a false
// region, so an open one there is an error. The branch of ?: that is not chosen is evaluated too,
// so 1 ? 2 : 1/0 fails.
TEST(HlslPreprocessor, ErrorsCarryTheirPositions) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"a\n  \"abc\nb", "2:3: unterminated string"},
      {"x /* never", "1:3: unterminated comment"},
      {"#if 0\n\"open\n#endif", "2:1: unterminated string"},
      {"#if 1\nx\n", "1:2: #if without #endif"},
      {"#ifdef\n#endif", "1:2: #ifdef needs a name"},
      {"#if 1\n#else\n#elif 1\n#endif", "3:2: #elif without #if"},
      {"#else", "1:2: #else without #if"},
      {"  #  endif", "1:6: #endif without #if"},
      {"#undef 3", "1:2: #undef needs a name"},
      {"#error bad  thing(1)", "1:2: #error bad thing(1)"},
      {"#include \"x.h\"", "1:2: #include is not supported (no include handler)"},
      {"#frob", "1:2: unknown directive #frob"},
      {"#define", "1:2: #define needs a name"},
      {"#define F(a,1) a", "1:13: bad macro parameter list"},
      {"#define F(a", "1:2: unterminated macro parameter list"},
      {"#define F(x) x\nF(1\n#define G\n)", "2:1: unterminated call of macro F"},
      {"#define F() 1\nF(1)", "2:1: macro F takes 0 arguments, 1 given"},
      {"#define F(a,b) a\n F(1)", "2:2: macro F takes 2 arguments, 1 given"},
      {"#define P(a,b) a ## b\nP(+,-)", "2:1: ## does not form a single token: +-"},
      {"#define P(a,b) a ## b\nP(/,/)", "2:1: ## does not form a single token: //"},
      {"#if defined\n#endif", "1:5: defined needs a name"},
      {"#if defined(X\n#endif", "1:5: defined( without )"},
      {"#define E\n#if E\n#endif", "2:2: #if with no expression"},
      {"#if 1 2\n#endif", "1:7: unexpected '2' in #if"},
      {"#if 1 ? 2\n#endif", "0:0: expected : in #if"},
      {"#if (1\n#endif", "0:0: expected ) in #if"},
      {"#if 1 ? 2 : 1/0\n#endif", "0:0: division by zero in #if"},
      {"#if 4 % 0 + 1\n#endif", "1:11: division by zero in #if"},
      {"#if 1 +\n#endif", "0:0: unexpected end of #if expression"},
      {"#if 1.0\n#endif", "1:5: bad number in #if: 1.0"},
      {"#if 08\n#endif", "1:5: bad number in #if: 08"},
      {"#if \"s\"\n#endif", "1:5: unexpected '\"s\"' in #if"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.src), c.want) << c.src;
}

// Arithmetic is signed and wraps, so the largest value plus one is negative and the smallest value
// divided by -1 gives itself instead of trapping. Shift counts are taken modulo 64: 65 becomes 1,
// so 1 << 65 is 2. An undefined name counts as 0, but true is 1.
TEST(HlslPreprocessor, ConditionsEvaluateOnSixtyFourBits) {
  struct Case {
    const char* expr;
    bool want;
  } cases[] = {
      {"0x10 == 16", true},
      {"010 == 8", true},
      {"1u", true},
      {"1 + -1", false},
      {"FOO", false},
      {"true", true},
      {"((-9223372036854775807 - 1) / -1) == -9223372036854775807 - 1", true},
      {"(7 % -1) == 0", true},
      {"(-7 % 2) == -1", true},
      {"(-7 / 2) == -3", true},
      {"(1 << 65) == 2", true},
      {"(-16 >> 2) == -4", true},
      // Numbers beyond the signed 64-bit range clamp to its top, as strtoll does.
      {"0x8000000000000000 == 9223372036854775807", true},
      {"0xFFFFFFFFFFFFFFFF == 0x7FFFFFFFFFFFFFFF", true},
      {"99999999999999999999 == 9223372036854775807", true},
      {"0777777777777777777777777 == 9223372036854775807", true},
      {"9223372036854775807 + 1 < 0", true},
      {"!0 && ~0 == -1 && (3 ^ 1) == 2 && (5 | 2) == 7 && (6 & 3) == 2", true},
      {"2 >= 2 && 1 <= 0", false},
      {"0 || 3 > 2 != 0", true},
      {"1 ? 0 : 1", false},
      {"defined FOO || defined(BAR)", false},
  };
  for (const auto& c : cases) {
    // The word that survives shows which branch was taken. An expression that fails to evaluate
    // throws out of Preprocess instead of passing as "no".
    std::string src = std::string("#if ") + c.expr + "\nyes\n#else\nno\n#endif\n";
    EXPECT_EQ(Texts(Preprocess(src, {})), std::vector<std::string>{c.want ? "yes" : "no"}) << c.expr;
  }
}

TEST(HlslPreprocessor, DefinesLineAndPragma) {
  // A predefined macro with an empty value is 1; values are lexed as tokens.
  auto t = Preprocess("A B C", {{"A", ""}, {"B", "x + 2"}});
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"1", "x", "+", "2", "C"}));
  // __LINE__ gives the line of its use, or of the macro call, and cannot be redefined.
  t = Preprocess("\n\n#define L __LINE__\n#define __LINE__ 99\n\n\n__LINE__\nL", {});
  EXPECT_EQ(Describe(t), "num:7@7:1 num:8@8:1");
  // #pragma stays in place, its text joined without blanks.
  t = Preprocess("a\n#pragma pack_matrix( row_major )\nb", {});
  EXPECT_EQ(Describe(t), "id:a@1:1 pragma:pack_matrix(row_major)@2:2 id:b@3:1");
  // #line is ignored and unknown directives in a false region are skipped.
  t = Preprocess("#line 50\n#if 0\n#frob\n#else\nx\n#endif", {});
  EXPECT_EQ(Describe(t), "id:x@5:1");
  // A call spanning lines expands; the stringised argument keeps inner blanks.
  t = Preprocess("#define S(a) #a\nS(p\n  \"q\")", {});
  // The newline and the two blanks between p and "q" collapse into one blank, and the quotes
  // inside the argument are escaped.
  EXPECT_EQ(Texts(t), std::vector<std::string>{"\"p \\\"q\\\"\""});
  // "#define F (x)" is object-like.
  t = Preprocess("#define F (x)\nF(1)", {});
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"(", "x", ")", "(", "1", ")"}));
}

TEST(HlslPreprocessor, HideSetsFollowTheInvokingName) {
  // The name's own hide set plus the macro: f stays hidden inside g's
  // expansion here (GCC would expand it again; the language leaves it open).
  auto t = Preprocess("#define f(a) a*g\n#define g(a) f(a)\nf(2)(9)", {});
  // f(2) gives 2 * g, and that g takes (9) from the source text after it. Its expansion f(9) stays
  // as it is, because this g came out of f and so carries f in its hide set.
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"2", "*", "f", "(", "9", ")"}));
  // Every backslash of a stringised argument is escaped, not only those in literals.
  t = Preprocess("#define S(a) #a\nS(\\n)", {});
  EXPECT_EQ(Texts(t), std::vector<std::string>{"\"\\\\n\""});
}

TEST(HlslPreprocessor, DefinedIsReplacedBeforeExpansion) {
  // X is defined as empty, so expanding it before defined is handled would leave defined without a
  // name.
  auto t = Preprocess("#define D defined(X)\n#define X\n#if defined X && defined(X)\nyes\n#endif", {});
  EXPECT_EQ(Texts(t), std::vector<std::string>{"yes"});
}

TEST(HlslPreprocessor, HostileMacrosEndInAnError) {
  // Doubling at every level would otherwise take the process's memory.
  std::string src;
  for (int i = 0; i < 40; ++i)
    src += "#define M" + std::to_string(i) + " M" + std::to_string(i + 1) + " M" + std::to_string(i + 1) + "\n";
  src += "M0";
  EXPECT_EQ(ErrorOf(src), "41:1: macro expansion too large");
  // Deep nesting in #if ends in an error, not a stack overflow.
  EXPECT_NE(ErrorOf("#if " + std::string(5000, '(') + "1\n#endif"), "no error");
}

// Runs a command on a file and returns its standard output.
std::string RunTool(const std::string& cmd, const std::string& path) {
  // The shell splits this string, so path must contain no blanks. Error output is dropped and the
  // exit status is not examined: a tool that is not installed shows up as empty output, which the
  // caller checks for.
  std::string full = cmd + " " + path + " 2>/dev/null";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(HlslPreprocessor, AgreesWithCppAndMcpp) {
  const char* cases[] = {
      "#define A 1 + 2\nA * A",
      "#define F(x, y) (x) * (y)\nF(a + b, c)\nF((1, 2), 3)",
      "#define F() f\nF() F",
      "#define CAT(a, b) a ## b\nCAT(x, 1) CAT(, y) CAT(z, ) CAT(<, <=)",
      "#define STR(a) #a\nSTR(p \"q\") STR( spaced   out )",
      "#define X X\nX",
      "#define A B\n#define B A\nA B",
      "#define F(x) x F\nF(1)(2)",
      "#define G(x) x\n#define H G(\nH 7)",
      "#define I(x) x\n#define J I(I)(3)\nJ",
      "#define OBJ (1)\n#define FN(a) [a]\nFN(OBJ) FN(FN(2))",
      "#define E\n[E] E(1)",
      "#define F(a) a\nF\nnot a call",
      "#define V 1\n#undef V\nV",
      "#define N 3\n#if N > 2 && defined(N)\nbig\n#elif N\nsmall\n#else\nnone\n#endif",
      "#ifdef U\na\n#elif 0\nb\n#elif 1\nc\n#else\nd\n#endif",
      "#ifndef U\n#if 0\nx\n#else\ny\n#endif\n#endif",
      "#if 1\n#else\n#if garbage (\n#endif\n#endif\nok",
      "#define PASTE(a,b) a##b\n#define XY 5\nPASTE(X,Y) PASTE(1,.5e3)",
      "#define str(s) # s\n#define xstr(s) str(s)\n#define foo 4\nstr(foo) xstr(foo)",
      "#define COMMA ,\n#define ID(x) x\nID(a COMMA b)",
  };
  int compared = 0;
  char path[] = "/tmp/hlsl_pp_XXXXXX";
  // mkstemp fills in the X's in place, so path has to be a writable array. The descriptor is then
  // closed because the file is written and read by name.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const char* src : cases) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool opens it.
    std::ofstream(path) << src << "\n";
    auto ours = Texts(Preprocess(src, {}));
    // -P leaves out line markers, and -undef keeps cpp's own predefined macros from expanding
    // names in the cases. The LC_ALL=C prefix works because popen goes through a shell.
    for (const char* tool : {"cpp -P -undef -nostdinc", "LC_ALL=C mcpp -P"}) {
      std::string out = RunTool(tool, path);
      if (out.empty() && !ours.empty()) continue;  // tool missing on this machine
      // The tool's output is already expanded, so this second pass serves to lex it. Differences
      // in blanks and line breaks vanish, and only token texts count.
      EXPECT_EQ(ours, Texts(Preprocess(out, {}))) << tool << "\n" << src;
      // Counted so that the test cannot pass by skipping every comparison.
      ++compared;
    }
  }
  std::remove(path);
  EXPECT_GT(compared, 0) << "neither cpp nor mcpp could be run";
}

}  // namespace
}  // namespace talvo::hlsl
