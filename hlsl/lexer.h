// Tokens, source positions and the compile error of the HLSL front end.
#pragma once

#include <cstdint>
#include <string>

namespace talvo::hlsl {

struct Loc {
  int line = 0;
  int column = 0;
};

struct Token {
  enum Kind : uint8_t { Eof = 0, Ident = 1, Number = 2, String = 3, Punct = 4, Pragma = 5 };
  Kind kind = Eof;
  std::string text;
  Loc loc;
  bool space_before = false;
};

// Thrown by value by every front-end stage; the compile driver formats it.
struct Error {
  Loc loc;
  std::string message;
};

[[noreturn]] void Fail(Loc loc, std::string message);

}  // namespace talvo::hlsl
