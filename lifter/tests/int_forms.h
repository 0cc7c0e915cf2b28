// The integer, control, locked and string instruction forms that the form
// test runs natively and lifted. Shared by the build-time generator (which
// lifts every snippet) and the test (which runs them), so both see the same
// snippets at the same addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lifter/oracle/lift_snippets.h"
#include "lifter/oracle/native_proto.h"

namespace talvo::oracle::forms {

constexpr uint32_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, DF = 0x400, OF = 0x800;
constexpr uint32_t kAll = CF | PF | AF | ZF | SF | OF;  // also: flags that must stay as they were
constexpr uint32_t kNoAf = kAll & ~AF;

// Register numbers (encoding order) and their bits in `ptrs`.
enum { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI };
constexpr uint8_t P(int r) { return uint8_t(1u << r); }

enum Setup : uint32_t {
  kSmallEcx = 1 << 0,  // ecx in 0..23: repeat and loop counts
  kTiny = 1 << 1,      // memory bytes and eax from {0, 1}: string compares often match
  kWide = 1 << 2,      // a 64 KiB window, pointers in its middle
  kOverlap = 1 << 3,   // esi one element below edi (or above, with DF)
  kFs = 1 << 4,        // fs based inside the window, esi small
  kBitOff = 1 << 5,    // ecx a signed bit offset of at most 16 Ki bits
  kMatch = 1 << 6,     // half the time eax (edx:eax) equals the compare operand
  kCallee = 1 << 7,    // ebx holds the snippet's further entry
  kDiv = 1 << 8,       // mostly dividends whose quotient fits
  kSigned = 1 << 9,    // with kDiv: signed division
};

enum ShiftKind : uint8_t { kNoShift, kShift, kRotate, kDouble };

struct Form {
  std::string text;
  std::vector<uint8_t> bytes;
  uint32_t flags = kAll;  // EFLAGS bits compared
  uint32_t setup = 0;
  uint8_t ptrs = 0;
  uint8_t width = 4;  // operand width (shifts, division)
  ShiftKind shift = kNoShift;
  int imm_count = -1;        // shift count of an immediate form; -1: cl
  uint32_t extra_entry = 0;  // offset of a further entry inside the snippet
  std::vector<std::array<uint32_t, 4>> states;  // fixed eax, ecx, edx, ebx
  bool resume = false;  // the snippet's first instruction is a resume site
};

constexpr uint32_t kFormBase = N32_CODE_BASE + 0x1000, kStride = 64;
inline uint32_t FormAddress(size_t i) { return kFormBase + uint32_t(i) * kStride; }

inline std::vector<Form> IntForms() {
  std::vector<Form> f;
  // A form: its bytes, then a ret unless the text already ends the snippet.
  auto add = [&](std::string text, const char* hex, uint32_t flags = kAll, uint8_t ptrs = 0,
                 uint32_t setup = 0) -> Form& {
    Form x;
    x.text = std::move(text);
    x.bytes = ParseHex(hex);
    x.bytes.push_back(0xC3);
    x.flags = flags;
    x.ptrs = ptrs;
    x.setup = setup;
    f.push_back(std::move(x));
    return f.back();
  };

  // Arithmetic and logic at every width, register and memory forms.
  struct Alu { const char* name; int op; uint32_t flags; };
  const Alu alu[] = {{"add", 0x00, kAll}, {"or", 0x08, kNoAf}, {"adc", 0x10, kAll}, {"sbb", 0x18, kAll},
                     {"and", 0x20, kNoAf}, {"sub", 0x28, kAll}, {"xor", 0x30, kNoAf}, {"cmp", 0x38, kAll}};
  char hex[64];
  for (const Alu& a : alu) {
    std::snprintf(hex, sizeof hex, "%02X D8", a.op + 1);
    add(std::string(a.name) + " eax, ebx", hex, a.flags);
    std::snprintf(hex, sizeof hex, "66 %02X D8", a.op + 1);
    add(std::string(a.name) + " ax, bx", hex, a.flags);
    std::snprintf(hex, sizeof hex, "%02X D8", a.op);
    add(std::string(a.name) + " al, bl", hex, a.flags);
    std::snprintf(hex, sizeof hex, "%02X FC", a.op);
    add(std::string(a.name) + " ah, bh", hex, a.flags);
    std::snprintf(hex, sizeof hex, "%02X 1E", a.op + 1);
    add(std::string(a.name) + " [esi], ebx", hex, a.flags, P(ESI));
    std::snprintf(hex, sizeof hex, "%02X 5E 08", a.op + 2);
    add(std::string(a.name) + " bl, [esi+8]", hex, a.flags, P(ESI));
    std::snprintf(hex, sizeof hex, "83 %02X FF", 0xC0 | a.op);
    add(std::string(a.name) + " eax, -1", hex, a.flags);
    std::snprintf(hex, sizeof hex, "66 83 %02X 80", 0xC1 | a.op);
    add(std::string(a.name) + " cx, -128", hex, a.flags);
    std::snprintf(hex, sizeof hex, "80 %02X 7F", 0xC4 | a.op);
    add(std::string(a.name) + " ah, 0x7F", hex, a.flags);
  }
  add("sub ecx, 0x80000000", "81 E9 00 00 00 80");
  add("cmp al, 0x80", "3C 80");
  add("adc eax, 0x12345678", "15 78 56 34 12");
  add("test eax, ebx", "85 D8", kNoAf);
  add("test bh, 0x81", "F6 C7 81", kNoAf);
  add("test word [edi], 0x8001", "66 F7 07 01 80", kNoAf, P(EDI));
  // Carry chains: adc/sbb across words.
  add("add eax, ecx; adc edx, ebx", "01 C8 11 DA");
  add("sub eax, ecx; sbb edx, ebx; sbb al, ah", "29 C8 19 DA 18 E0");
  add("inc eax", "40");
  add("dec ecx (short form)", "49");
  add("inc ah", "FE C4");
  add("dec ax", "66 48");
  add("inc dword [esi]", "FF 06", kAll, P(ESI));
  add("neg ebx", "F7 DB");
  add("neg cl", "F6 D9");
  add("neg word [edi]", "66 F7 1F", kAll, P(EDI));
  add("not eax", "F7 D0");
  add("not bh", "F6 D7");
  add("not byte [esi]", "F6 16", kAll, P(ESI));

  // Shifts and rotates: every operation at every width, by 1, by cl and by
  // a few immediates.
  const char* sh_names[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"};
  for (int op : {0, 1, 2, 3, 4, 5, 7}) {
    const ShiftKind kind = op < 4 ? kRotate : kShift;
    for (int w : {1, 2, 4}) {
      const char* reg = w == 1 ? "al" : w == 2 ? "ax" : "eax";
      const char* pre = w == 2 ? "66 " : "";
      const int modrm = 0xC0 | op << 3;
      std::snprintf(hex, sizeof hex, "%s%02X %02X", pre, w == 1 ? 0xD0 : 0xD1, modrm);
      Form& one = add(std::string(sh_names[op]) + " " + reg + ", 1", hex);
      one.width = uint8_t(w), one.shift = kind, one.imm_count = 1;
      std::snprintf(hex, sizeof hex, "%s%02X %02X", pre, w == 1 ? 0xD2 : 0xD3, modrm);
      Form& cl = add(std::string(sh_names[op]) + " " + reg + ", cl", hex);
      cl.width = uint8_t(w), cl.shift = kind;
      for (uint32_t k : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 18u, 31u, 32u, 33u, 63u, 255u})
        for (uint32_t v : {0x12345687u, 0x92345606u})
          cl.states.push_back({v, 0xFFFF0000u | k, 0, 0});
      for (int imm : {0, 8, 9, 17, 31, 33}) {
        std::snprintf(hex, sizeof hex, "%s%02X %02X %02X", pre, w == 1 ? 0xC0 : 0xC1, modrm, imm);
        Form& im = add(std::string(sh_names[op]) + " " + reg + ", " + std::to_string(imm), hex);
        im.width = uint8_t(w), im.shift = kind, im.imm_count = imm;
      }
    }
  }
  {
    Form& m = add("shl dword [ebx], cl", "D3 23", kAll, P(EBX));
    m.shift = kShift;
    Form& h = add("sar bh, cl", "D2 FF");
    h.shift = kShift, h.width = 1;
  }
  // Double shifts.
  for (int w : {2, 4}) {
    const char* pre = w == 2 ? "66 " : "";
    const std::string d = w == 2 ? "ax, bx" : "eax, ebx";
    for (auto [name, op] : {std::pair{"shld", 0xA4}, std::pair{"shrd", 0xAC}}) {
      std::snprintf(hex, sizeof hex, "%s0F %02X D8", pre, op + 1);
      Form& cl = add(std::string(name) + " " + d + ", cl", hex);
      cl.width = uint8_t(w), cl.shift = kDouble;
      for (int k = 0; k < 34; ++k) cl.states.push_back({0x9ABCDEF1u, uint32_t(k), 0, 0x13579BDFu});
      for (int imm : {1, 5, 16, 31}) {
        std::snprintf(hex, sizeof hex, "%s0F %02X D8 %02X", pre, op, imm);
        Form& im = add(std::string(name) + " " + d + ", " + std::to_string(imm), hex);
        im.width = uint8_t(w), im.shift = kDouble, im.imm_count = imm;
      }
    }
  }
  {
    Form& m = add("shrd [esi], ecx, cl", "0F AD 0E", kAll, P(ESI));
    m.shift = kDouble;
  }

  // Moves and conversions.
  add("mov eax, ebx", "89 D8");
  add("mov ah, bl", "88 DC");
  add("mov ax, [esi]", "66 8B 06", kAll, P(ESI));
  add("mov byte [edi], 0xAB", "C6 07 AB", kAll, P(EDI));
  add("mov [esi+ecx*4-4], eax", "89 44 8E FC", kAll, P(ESI), kSmallEcx);
  add("mov eax, [esp+4]", "8B 44 24 04");
  add("movzx eax, bh", "0F B6 C7");
  add("movzx ecx, word [esi]", "0F B7 0E", kAll, P(ESI));
  add("movsx eax, word [esi]", "0F BF 06", kAll, P(ESI));
  add("movsx eax, ah", "0F BE C4");
  add("movsx ax, bl", "66 0F BE C3");
  add("movsx edx, byte [edi]", "0F BE 17", kAll, P(EDI));
  add("lea eax, [eax+ebx*4+0x10]", "8D 44 98 10");
  add("lea ecx, [esi+edi]", "8D 0C 3E");
  add("lea dx, [ebx+ecx*8-1]", "66 8D 54 CB FF");
  add("xchg eax, ebx", "87 D8");
  add("xchg ecx (short form)", "91");
  add("xchg al, ah", "86 C4");
  add("xchg [esi], ebx", "87 1E", kAll, P(ESI));
  add("xchg [esi], bl", "86 1E", kAll, P(ESI));
  add("lock xchg [edi], cx", "F0 66 87 0F", kAll, P(EDI));
  add("bswap eax", "0F C8");
  add("bswap esi", "0F CE");
  add("cbw", "66 98");
  add("cwde", "98");
  add("cwd", "66 99");
  add("cdq", "99");
  add("xlat", "D7", kAll, P(EBX));

  // Multiplication (only CF and OF are defined) and division (no flags).
  add("mul ebx", "F7 E3", CF | OF);
  add("mul bl", "F6 E3", CF | OF);
  add("mul bx", "66 F7 E3", CF | OF);
  add("mul dword [esi]", "F7 26", CF | OF, P(ESI));
  add("imul ebx", "F7 EB", CF | OF);
  add("imul bl", "F6 EB", CF | OF);
  add("imul bx", "66 F7 EB", CF | OF);
  add("imul eax, ebx", "0F AF C3", CF | OF);
  add("imul cx, bx", "66 0F AF CB", CF | OF);
  add("imul eax, ebx, -7", "6B C3 F9", CF | OF);
  add("imul edx, [esi], 0x12345678", "69 16 78 56 34 12", CF | OF, P(ESI));
  add("imul ax, bx, 0x7FFF", "66 69 C3 FF 7F", CF | OF);
  struct Dv { const char* text; const char* hex; uint8_t w; bool s; };
  const Dv divs[] = {{"div ebx", "F7 F3", 4, false}, {"div bl", "F6 F3", 1, false},
                     {"div bx", "66 F7 F3", 2, false}, {"idiv ebx", "F7 FB", 4, true},
                     {"idiv bl", "F6 FB", 1, true},     {"idiv bx", "66 F7 FB", 2, true}};
  for (const Dv& d : divs) {
    Form& x = add(d.text, d.hex, 0, 0, kDiv | (d.s ? kSigned : 0));
    x.width = d.w;
    // Division by zero and quotient overflow (INT_MIN / -1 among them).
    x.states = {{0x80000000u, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}, {0x12345678u, 0, 0, 0},
                {0x8000u, 0, 0xFFFF8000u, 0xFFFFu}, {0xFFFFu, 0, 0xFFFFu, 1},
                {0x00008000u, 0, 0, 0xFFFFFFFFu},    {0x7FFFu, 0, 0x7FFFu, 0x7FFFFFFFu},
                {100, 0, 0, 7}, {0xFFFFFF9Cu, 0, 0xFFFFFFFFu, 7}};
  }
  add("div dword [esi]", "F7 36", 0, P(ESI), kDiv);

  // Bit scans (only ZF) and bit tests (only CF).
  add("bsf eax, ebx", "0F BC C3", ZF).states = {{0x55, 0, 0, 0}, {0x55, 0, 0, 0x80000000u}};
  add("bsr eax, ebx", "0F BD C3", ZF).states = {{0x55, 0, 0, 0}, {0x55, 0, 0, 1}};
  add("bsf cx, bx", "66 0F BC CB", ZF).states = {{0, 0x1234, 0, 0xFFFF0000u}};
  add("bsr eax, [esi]", "0F BD 06", ZF, P(ESI));
  const char* bt_names[4] = {"bt", "bts", "btr", "btc"};
  for (int k = 0; k < 4; ++k) {
    const std::string n = bt_names[k];
    std::snprintf(hex, sizeof hex, "0F %02X D8", 0xA3 + 8 * k);
    add(n + " eax, ebx", hex, CF | ZF);
    std::snprintf(hex, sizeof hex, "66 0F %02X D8", 0xA3 + 8 * k);
    add(n + " ax, bx", hex, CF | ZF);
    std::snprintf(hex, sizeof hex, "0F BA %02X 25", 0xE0 + 8 * k);
    add(n + " eax, 37", hex, CF | ZF);
    std::snprintf(hex, sizeof hex, "0F BA %02X 0B", 0x26 + 8 * k);
    add(n + " dword [esi], 11", hex, CF | ZF, P(ESI));
    std::snprintf(hex, sizeof hex, "0F %02X 0E", 0xA3 + 8 * k);
    add(n + " [esi], ecx", hex, CF | ZF, P(ESI), kBitOff).states = {{0, 0xFFFFFFFFu, 0, 0}, {0, 0x80, 0, 0}};
    // A 16-bit register offset is signed: 0xFFFF is the bit below the operand.
    std::snprintf(hex, sizeof hex, "66 0F %02X 0E", 0xA3 + 8 * k);
    add(n + " [esi], cx", hex, CF | ZF, P(ESI), kWide).states = {{0, 0xFFFFu, 0, 0}, {0, 0x8000u, 0, 0},
                                                            {0, 0x7FFFu, 0, 0}, {0, 0x1234FFF8u, 0, 0}};
  }

  // Exchange-add and compare-exchange, unlocked and locked.
  add("xadd eax, ebx", "0F C1 D8");
  add("xadd eax, eax", "0F C1 C0");
  add("xadd ah, al", "0F C0 C4");
  add("xadd [esi], ebx", "0F C1 1E", kAll, P(ESI));
  add("cmpxchg ecx, ebx", "0F B1 D9", kAll, 0, kMatch);
  add("cmpxchg [esi], ebx", "0F B1 1E", kAll, P(ESI), kMatch);
  add("cmpxchg [esi], bl", "0F B0 1E", kAll, P(ESI), kMatch);
  add("cmpxchg [esi], bx", "66 0F B1 1E", kAll, P(ESI), kMatch);
  add("lock cmpxchg [esi], ebx", "F0 0F B1 1E", kAll, P(ESI), kMatch);
  add("lock cmpxchg [esi], bl", "F0 0F B0 1E", kAll, P(ESI), kMatch);
  add("cmpxchg8b [esi]", "0F C7 0E", ZF, P(ESI), kMatch);
  add("lock cmpxchg8b [esi]", "F0 0F C7 0E", ZF, P(ESI), kMatch);
  for (const Alu& a : alu) {
    if (a.op == 0x38) continue;
    std::snprintf(hex, sizeof hex, "F0 %02X 1E", a.op + 1);
    add(std::string("lock ") + a.name + " [esi], ebx", hex, a.flags, P(ESI));
    std::snprintf(hex, sizeof hex, "F0 %02X 1E", a.op);
    add(std::string("lock ") + a.name + " [esi], bl", hex, a.flags, P(ESI));
  }
  add("lock add word [edi], 0x7FFF", "F0 66 81 07 FF 7F", kAll, P(EDI));
  add("lock sub dword [edi+3], -1 (unaligned)", "F0 83 6F 03 FF", kAll, P(EDI));
  add("lock inc dword [esi]", "F0 FF 06", kAll, P(ESI));
  add("lock dec byte [esi]", "F0 FE 0E", kAll, P(ESI));
  add("lock neg dword [esi]", "F0 F7 1E", kAll, P(ESI));
  add("lock not word [esi]", "F0 66 F7 16", kAll, P(ESI));
  add("lock xadd [esi], ebx", "F0 0F C1 1E", kAll, P(ESI));
  add("lock xadd [esi], cl", "F0 0F C0 0E", kAll, P(ESI));

  // Control transfer: every condition as jcc, setcc and cmovcc.
  for (int cc = 0; cc < 16; ++cc) {
    std::snprintf(hex, sizeof hex, "%02X 01 C3 C2 04 00", 0x70 + cc);
    add("jcc short " + std::to_string(cc), hex);
    std::snprintf(hex, sizeof hex, "0F %02X 02 00 00 00 C3 CC C2 04 00", 0x80 + cc);
    add("jcc near " + std::to_string(cc), hex);
    std::snprintf(hex, sizeof hex, "0F %02X C4", 0x90 + cc);
    add("setcc ah " + std::to_string(cc), hex);
    std::snprintf(hex, sizeof hex, "0F %02X C3", 0x40 + cc);
    add("cmovcc eax, ebx " + std::to_string(cc), hex);
  }
  add("setz byte [esi]", "0F 94 06", kAll, P(ESI));
  add("cmovnz ax, [esi]", "66 0F 45 06", kAll, P(ESI));
  add("jecxz", "E3 01 C3 C2 04 00", kAll, 0, kSmallEcx).states = {{0, 0, 0, 0}, {0, 0x10000, 0, 0}};
  add("jcxz", "67 E3 01 C3 C2 04 00", kAll, 0, kSmallEcx).states = {{0, 0x10000, 0, 0}, {0, 0xFFFF0001u, 0, 0}};
  add("loop", "E2 01 C3 C2 04 00", kAll, 0, kSmallEcx).states = {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0x10001, 0, 0}};
  add("loope", "E1 01 C3 C2 04 00", kAll, 0, kSmallEcx);
  add("loopne", "E0 01 C3 C2 04 00", kAll, 0, kSmallEcx);
  add("loop back: sum 1..ecx", "31 C0 E3 04 01 C8 E2 FC", kAll, 0, kSmallEcx);
  add("jmp short", "EB 01 C3 C2 04 00");
  add("jmp near", "E9 01 00 00 00 C3 C2 08 00");
  add("ret 8", "C2 08 00");
  f.back().bytes.pop_back();
  {
    Form& c = add("call near, callee increments eax", "E8 01 00 00 00 C3 40");
    c.extra_entry = 6;
    add("call $+5; pop eax", "E8 00 00 00 00 58");
    Form& i = add("call ebx to a further entry", "FF D3 C3 CC CC CC CC CC 41", kAll, 0, kCallee);
    i.extra_entry = 8;
  }

  // The stack.
  add("push ebx", "53 5A");
  add("push imm32", "68 78 56 34 12 8D 64 24 04");
  add("push -1 (imm8)", "6A FF 8D 64 24 04");
  add("push [esi]", "FF 36 8D 64 24 04", kAll, P(ESI));
  add("push [esp+4]", "FF 74 24 04 5A");
  add("push esp", "54 5A");
  add("push bx", "66 53 8D 64 24 02");
  add("push word -128", "66 6A 80 8D 64 24 02");
  add("push word [esi]", "66 FF 36 8D 64 24 02", kAll, P(ESI));
  add("pop ebx", "8D 64 24 FC 5B");
  add("pop [esi]", "8D 64 24 FC 8F 06", kAll, P(ESI));
  add("pop [esp+4]", "8D 64 24 F4 8F 44 24 04 8D 64 24 08");
  add("pop bx", "8D 64 24 FE 66 5B");
  add("pushad", "60 8D 64 24 20");
  add("popad", "8D 64 24 E0 61");
  add("pusha", "66 60 8D 64 24 10");
  add("popa", "8D 64 24 F0 66 61");
  add("enter 16, 0; leave", "C8 10 00 00 C9");
  add("enter 16, 0", "C8 10 00 00 89 EC 5D");
  add("push ebp; mov ebp, esp; leave", "55 89 E5 C9");
  add("pushfd", "9C 8D 64 24 04");
  add("popfd 0xCD5", "68 D5 0C 00 00 9D");
  add("popfd 0", "6A 00 9D");
  add("lahf", "9F");
  add("sahf", "9E");
  add("clc", "F8");
  add("stc", "F9");
  add("cmc", "F5");
  add("cld", "FC");
  add("std", "FD");
  add("nop", "90");
  add("nop dword [eax+eax]", "0F 1F 44 00 00");
  add("pause", "F3 90");

  // String instructions: every kind and size, with and without prefixes,
  // either direction.
  struct Str { const char* name; int op; bool compare; };
  const Str strs[] = {{"movs", 0xA4, false}, {"cmps", 0xA6, true}, {"stos", 0xAA, false},
                      {"lods", 0xAC, false}, {"scas", 0xAE, true}};
  for (const Str& s : strs) {
    for (int w : {1, 2, 4}) {
      const char* pre = w == 2 ? "66 " : "";
      const int op = s.op + (w > 1);
      const std::string n = std::string(s.name) + (w == 1 ? "b" : w == 2 ? "w" : "d");
      std::snprintf(hex, sizeof hex, "%s%02X", pre, op);
      add(n, hex, kAll, P(ESI) | P(EDI), kTiny);
      std::snprintf(hex, sizeof hex, "%sF3 %02X", pre, op);
      add((s.compare ? "repe " : "rep ") + n, hex, kAll, P(ESI) | P(EDI), kTiny | kSmallEcx)
          .states = {{0, 0, 0, 0}};
      if (s.compare || w == 1) {
        std::snprintf(hex, sizeof hex, "%sF2 %02X", pre, op);
        add("repne " + n, hex, kAll, P(ESI) | P(EDI), kTiny | kSmallEcx);
      }
    }
  }
  add("rep movsb, source one byte below", "F3 A4", kAll, P(ESI) | P(EDI), kSmallEcx | kOverlap);
  add("rep movsd, overlapping", "F3 A5", kAll, P(ESI) | P(EDI), kSmallEcx | kOverlap);
  // fs: on the source adds the fs base; on stos/scas (es:edi) it does nothing.
  add("movsb fs:", "64 A4", kAll, P(EDI), kFs);
  add("rep movsd fs:", "64 F3 A5", kAll, P(EDI), kFs | kSmallEcx);
  add("lodsd fs:", "64 AD", kAll, P(EDI), kFs);
  add("repe cmpsb fs:", "64 F3 A6", kAll, P(EDI), kFs | kSmallEcx | kTiny);
  add("stosb fs: (ignored)", "64 AA", kAll, P(EDI), kFs);
  add("mov eax, fs:[ebx]", "64 8B 03", kAll, 0, kFs);
  return f;
}

// Forms the lifter refuses: each must end in Unimplemented at its own address.
inline std::vector<Form> RefusedForms() {
  std::vector<Form> f;
  auto add = [&](std::string text, const char* hex) {
    Form x;
    x.text = std::move(text);
    x.bytes = ParseHex(hex);
    x.bytes.push_back(0xC3);
    f.push_back(std::move(x));
  };
  add("enter 16, 1", "C8 10 00 01");
  add("lock bts [esi], ebx", "F0 0F AB 1E");
  add("lock btr dword [esi], 3", "F0 0F BA 36 03");
  add("lodsb gs:", "65 AC");
  add("movsb with 16-bit addressing", "67 A4");
  add("mov eax, gs:[0]", "65 A1 00 00 00 00");
  add("add eax, [bx+si]", "67 03 00");
  add("iretd", "CF");
  add("loop with 16-bit addressing (counts in cx)", "67 E2 01");
  add("ret with a 16-bit operand size", "66 C3");
  add("aaa", "37");
  return f;
}

// Resume sites: a direct call or jmp throws its absolute target.
inline std::vector<Form> ResumeForms() {
  std::vector<Form> f;
  auto add = [&](std::string text, const char* hex) {
    Form x;
    x.text = std::move(text);
    x.bytes = ParseHex(hex);
    x.bytes.push_back(0xC3);
    x.resume = true;
    f.push_back(std::move(x));
  };
  add("jmp near at a resume site", "E9 0B 00 00 00");     // target +0x10
  add("call near at a resume site", "E8 1B 00 00 00");    // target +0x20
  add("jmp ebx at a resume site", "FF E3");
  return f;
}

// Every snippet in address order: the int forms, the refused ones, the
// resume sites.
inline std::vector<Form> AllForms() {
  std::vector<Form> all = IntForms();
  for (auto* more : {RefusedForms, ResumeForms})
    for (Form& x : more()) all.push_back(std::move(x));
  return all;
}

}  // namespace talvo::oracle::forms
