// The instruction-form test generators (--x87-test, --int-test, --sse-test):
// every distinct instruction form of the loaded program becomes a small
// snippet (its normalised bytes and a ret), lifted at a fixed guest address
// with the ordinary emitter, followed by a table that pairs each lifted
// snippet with its bytes and the facts a harness needs to run the same bytes
// natively and compare. The x87 generator adds random sequences of x87 forms
// so that x87 runs are exercised.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lifter/decoder.h"

namespace lifter {

// An x87 form or sequence.
struct Form {
  std::vector<u8> bytes;
  std::string text;
  int mem_size = 0;  // bytes of the memory operand, 0 when none
  u32 address = 0;   // where it was first seen; 0 for a sequence
};

// An integer or SSE form.
struct IForm {
  std::vector<u8> bytes;
  std::string text;
  int scratch = -1;  // general register (0-7) holding the memory address, -1 when none
  u32 flags = 0;     // EFLAGS bits the instruction leaves undefined
  u32 address = 0;
};

using FormMap = std::map<std::vector<u8>, Form>;
using IFormMap = std::map<std::vector<u8>, IForm>;

// The generators: 0 on success, 1 on failure (nothing then goes to stdout).
// With `chunks` above 1 the lifted functions go to that many sources of
// their own (see WriteFormSources), so no single compile holds them all.
int WriteX87Test(const Program& program, const Decoder& decoder, const std::string& path,
                 const std::string& prologue, int chunks = 1);
int WriteIntTest(const Program& program, const Decoder& decoder, const std::string& path,
                 const std::string& prologue, int chunks = 1);
int WriteSseTest(const Program& program, const Decoder& decoder, const std::string& path,
                 const std::string& prologue, int chunks = 1);
int WriteFormTest(const Program& program, const Decoder& decoder, const std::string& path,
                  const std::string& prologue, bool sse, int chunks = 1);

// Lifts the forms and writes the integer (sse false) or SSE table file.
int WriteIForms(const IFormMap& forms, const Decoder& decoder, const std::string& path,
                const std::string& prologue, bool sse, int chunks = 1);

// The driver's form-test mode: the first of the integer, SSE and x87 paths
// that is set selects its generator, with the generated-file prologue.
int RunFormTest(const Program& program, const Decoder& decoder, const std::string& int_path,
                const std::string& sse_path, const std::string& x87_path);

// --- the pieces, exposed for tests ---

// Distinct x87 forms of every function of the program, memory operands
// rewritten to [eax].
FormMap HarvestX87(const Program& program, const Decoder& decoder);
// Up to 4000 random sequences of 3 to 10 forms (fixed seed); fnstsw ax only
// ends a sequence.
std::vector<Form> X87Sequences(const FormMap& forms);
// Distinct integer (sse false) or SSE forms, memory operands rewritten to
// [scratch register].
IFormMap HarvestForms(const Program& program, const Decoder& decoder, bool sse);

// The lifted snippets: the declarations of all their functions, and each
// function's definition in snippet order.
struct LiftedSnippets {
  std::string declarations;
  std::vector<std::string> bodies;
};

// Lifts every snippet (bytes and a ret) at its place from 0x00401000, each
// `stride` bytes after the last; false on failure.
bool LiftSnippets(const Decoder& decoder, const std::vector<std::pair<std::vector<u8>, u32>>& snippets,
                  std::vector<u32>& addresses, LiftedSnippets& lifted);

// Writes a form test's sources: `path` holds the prologue, the declarations
// and the table; the lifted functions go there too when `chunks` is 1, else
// consecutive runs of them of about equal size go to the sources
// ChunkPath(path, 0) .. ChunkPath(path, chunks - 1), each with the prologue
// and the declarations. 1 when a file cannot be written, else 0.
int WriteFormSources(const std::string& path, const std::string& prologue, const LiftedSnippets& lifted,
                     const std::string& table, int chunks);
// "dir/x87_forms.cpp", 3 -> "dir/x87_forms_3.cpp".
std::string ChunkPath(const std::string& path, int chunk);

bool IsSegOrAddrPrefix(u8 b);
// Appends the first n bytes of an instruction, leaving out segment
// overrides and the address-size prefix inside its prefix area.
void CopyNoSegPrefixes(const u8* bytes, const ZydisDecodedInstruction& decoded, int n,
                       std::vector<u8>& out);
std::string HexBytes(const std::vector<u8>& bytes);
// The text with every double quote and backslash made a single quote.
std::string Literal(const std::string& text);
// Writes the text unchanged; 1 when the file cannot be opened, written or
// closed, else 0.
int WriteFile(const std::string& path, const std::string& text);

bool Excluded(const Insn& insn);
bool SseCandidate(const Insn& insn);
bool BadOperands(const Insn& insn);
// 0-7 for a register inside eax, ecx, edx, ebx, esp, ebp, esi, edi; -1 else.
int GprNum(ZydisRegister reg);

}  // namespace lifter
