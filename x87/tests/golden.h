// Golden tables of the x87 and SSE libraries: operations with their operands,
// and the result and flags this machine's own x87 and SSE units give. The
// x86-64 build writes them (golden_gen); golden_test checks the library
// against them on every build, arm64 included, where no such unit exists.
//
// One case a line, fields in hexadecimal:
//   x87 <op> <cw> <a.se> <a.sig> <b.se> <b.sig> <result.se> <result.sig> <sw>
//     op: add mul sub subr div divr (ST(0) = a op b), sqrt (of a),
//         fst32 fst64 fist32 (a stored; the bits in result.sig, result.se 0)
//     sw: the status word's exception flags, SF and C1
//   sse <op> <double> <lanes> <mxcsr> <dst> <src> <result> <mxcsr after>
//     op: add sub mul div sqrt; dst, src and result are 32 hex digits,
//     the register's bytes from the highest.
#pragma once

#include <cstdint>

namespace talvo::golden {

inline constexpr uint16_t kSwCompared = 0x7F | 0x200;  // flags, SF, C1

inline constexpr const char* kX87Ops[] = {"add", "mul", "sub", "subr", "div", "divr",
                                          "sqrt", "fst32", "fst64", "fist32"};
inline constexpr const char* kSseOps[] = {"add", "sub", "mul", "div", "sqrt"};

}  // namespace talvo::golden
