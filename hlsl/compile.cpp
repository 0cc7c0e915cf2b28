/*
 * Turns shader source into a Program by running preprocessing, parsing, checking, register
 * allocation and GLSL emission in that order over one Unit. The profile string is decoded first,
 * so a bad one fails before any source is read. An Error thrown by a stage ends the run and
 * becomes the message text.
 */
#include "hlsl/compile.h"

#include "hlsl/checker.h"
#include "hlsl/glsl_emit.h"
#include "hlsl/parser.h"
#include "hlsl/preprocessor.h"
#include "hlsl/regalloc.h"

namespace talvo::hlsl {
namespace {

// May already have written part of *t when it returns false.
bool ParseProfile(const std::string& p, Target* t) {
  if (p.size() != 6 || p[2] != '_' || p[4] != '_') return false;
  if (p[0] == 'v' && p[1] == 's')
    t->stage = Stage::Vertex;
  else if (p[0] == 'p' && p[1] == 's')
    t->stage = Stage::Pixel;
  else
    return false;
  if (p[3] < '1' || p[3] > '3') return false;
  t->major = p[3] - '0';
  char m = p[5];
  // Letter minors all collapse to 1: "ps_2_b" gives major 2, minor 1, just as "ps_2_1" does.
  if (m == 'a' || m == 'b' || m == 'x')
    t->minor = 1;
  else if (m >= '0' && m <= '9')
    t->minor = m - '0';
  else
    return false;
  return true;
}

}  // namespace

bool Compile(std::string_view source, const std::vector<Define>& defines, const std::string& entry,
             const std::string& profile, uint32_t flags, Program* program, std::string* error) {
  Target target;
  if (!ParseProfile(profile, &target)) {
    *error = "error: unknown profile " + profile;
    return false;
  }
  if (target.stage == Stage::Pixel && target.major == 1) {
    *error = "error: ps_1_x profiles are not supported";
    return false;
  }
  // Source ends at its first NUL, even if the view is longer.
  size_t nul = source.find('\0');
  if (nul != std::string_view::npos) source = source.substr(0, nul);
  try {
    Unit unit;
    {
      std::vector<Token> tokens = Preprocess(source, defines);
      unit = Parse(std::move(tokens), flags);
    }
    // An Error up to here leaves *program untouched; it is reset only after checking succeeds.
    FuncDecl* main_fn = Check(unit, entry, target);
    *program = Program();
    program->stage = target.stage;
    program->major = target.major;
    program->minor = target.minor;
    AllocateRegisters(unit, target, &program->constants);
    EmitGlsl(unit, main_fn, target, program);
  } catch (const Error& e) {
    *error = "memory(" + std::to_string(e.loc.line) + "," + std::to_string(e.loc.column) + "): error: " + e.message;
    return false;
  }
  return true;
}

}  // namespace talvo::hlsl
