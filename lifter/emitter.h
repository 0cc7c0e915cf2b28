// The function emitter: writes one lifted function as C++ source (head,
// optional try block, probe line, labels, one block per instruction, the
// fall-through edges, the catch for resumed frames), and the small text
// helpers every instruction emitter formats through.
#pragma once

#include <cstdarg>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "lifter/decoder.h"
#include "lifter/emit_simd.h"

namespace lifter {

// Emission counters of one lifting run, shared by every function.
struct EmitStats {
  u64 count = 0;  // instructions written
  // Unimplemented sites by mnemonic (Zydis's lower-case spelling);
  // undecodable sites under "(undecodable)".
  std::map<std::string, u64> unimplemented;

  u64 UnimplementedSites() const {
    u64 n = 0;
    for (const auto& [name, k] : unimplemented) n += k;
    return n;
  }
};

// printf-style formatting into a 512-byte buffer; longer results are cut at
// 511 characters. Only pieces of bounded length go through it: text that
// comes from outside (names, labels) is appended unformatted.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "f_%08X": the one name of the generated function of an entry.
std::string FnName(u32 address);

// "0x%Xu": the site and constant form of a guest address or value.
std::string Hex(u32 value);

// Text from the lists or the manifest made safe for a // comment: printable
// ASCII stays, every other byte and the backslash become "\xNN" (no line
// splice, no line end, no other character that could end the comment).
std::string CommentText(std::string_view text);

// Text made safe inside a C++ string literal (without the quotes): the quote
// and the backslash are escaped, every byte outside printable ASCII becomes a
// three-digit octal escape.
std::string StringLiteralBody(std::string_view text);

// True while the function being written has a try block (tail calls inside
// one are plain returns of a call). Set by Emitter::EmitFunction.
extern thread_local bool t_in_try;

// "LIFT_MUSTTAIL " outside a try block, "" inside one.
const char* TailAttr();
// The callee of a direct call or tail call to the lifted function at target
// (through Unseen inside a function that holds resume sites).
std::string Callee(u32 target);

class Emitter {
 public:
  Emitter(const Program& program, const Decoder& decoder) : program(program), decoder(decoder) {}

  // Appends the function's text to `out`; adds the entries its text names
  // to `referenced` and counts into `stats`. The text of a function that
  // calls others is final once ResolveHostFlags has run over it, after
  // every function it may call has been emitted.
  void EmitFunction(const Function& fn, std::string& out, std::set<u32>& referenced,
                    EmitStats& stats) const;
  // See HostFlagsPlan::Resolve.
  void ResolveHostFlags(std::string& text) const { host_flags.Resolve(text); }

  // x87 runs of a function: first address -> address of the run's last
  // instruction (emit_x87_runs.cpp).
  std::map<u32, u32> FindX87Runs(const Function& fn, const std::set<u32>& labels) const;
  // Writes the run [first, last] as one block.
  void EmitX87Run(const Function& fn, u32 first, u32 last, std::string& out,
                  std::set<u32>& referenced, EmitStats& stats) const;

  const Program& program;
  const Decoder& decoder;
  // What the functions emitted so far say about the host's MXCSR.
  mutable HostFlagsPlan host_flags;
};

// The namespace rewriting of generated files: drops "::talvo::lift::" and
// turns "::talvo::x87::" into "x87::".
void Shorten(std::string& text);
// Replaces every `from` by `to`, left to right, never searching a
// replacement again.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

}  // namespace lifter
