/*
 * Places the snippets in the int3-filled code region of a synthetic module, runs discovery over
 * them, emits each function found and wraps the bodies into one source text. All snippets have to
 * be in memory before Discover runs; the p.functions it leaves then drives the bodies, the
 * declarations and the table alike.
 */
#include "lifter/oracle/lift_snippets.h"

#include <algorithm>
#include <cstdlib>

#include "lifter/discovery.h"
#include "lifter/emitter.h"
#include "lifter/output.h"
#include "lifter/oracle/native_proto.h"

namespace talvo::oracle {

bool LiftSnippets(const std::vector<Snippet>& snippets, const std::string& table, std::string& source,
                  std::string& unimplemented, std::string& error) {
  using namespace lifter;
  Program p;
  // The code region of the native runner, less the last page (its sentinel).
  const u32 text = N32_CODE_BASE + 0x1000, end = N32_CODE_BASE + N32_CODE_SIZE - 0x1000;
  if (!p.memory.Reserve() || !p.memory.Commit(N32_CODE_BASE, N32_CODE_SIZE, talvo::Prot::ReadWrite)) {
    error = "cannot reserve the snippet arena";
    return false;
  }
  Module m;
  m.name = "snippets";
  m.image.base = m.image.preferred_base = N32_CODE_BASE;
  m.image.size = N32_CODE_SIZE;
  m.image.sections = {{".text", text, end - text, 0x60000020}};
  m.text_begin = text;
  m.text_end = end;
  p.modules.push_back(std::move(m));
  // Bytes that no snippet covers stay int3, as in the native runner's region, so code running past
  // its snippet meets a trap in both.
  for (u32 a = text; a < end; ++a) p.memory.write<u8>(a, 0xCC);

  std::set<u32> entries;
  for (const Snippet& s : snippets) {
    if (s.address < text || s.address + s.bytes.size() > end) {
      error = "snippet outside the code region";
      return false;
    }
    for (size_t i = 0; i < s.bytes.size(); ++i) p.memory.write<u8>(s.address + u32(i), s.bytes[i]);
    entries.insert(s.address);
    entries.insert(s.entries.begin(), s.entries.end());
    if (s.resume) p.resume.insert(s.address);
  }
  Decoder decoder;
  DiscoveryStats stats;
  if (!Discover(p, decoder, entries, stats, error)) return false;

  std::string bodies;
  std::set<u32> referenced;
  EmitStats emit;
  Emitter emitter(p, decoder);
  for (u32 entry : p.functions) {
    Function fn;
    BuildFunction(p, decoder, entry, fn);
    emitter.EmitFunction(fn, bodies, referenced, emit);
  }
  emitter.ResolveHostFlags(bodies);
  Shorten(bodies);
  source = kPrologue;
  // Declared ahead of the bodies, so a function can call one that is emitted after it.
  for (u32 entry : p.functions) source += "void " + FnName(entry) + "(::talvo::Ctx& c);\n";
  // The first brace closes talvo::gen, which kPrologue has to leave open.
  source += "\n" + bodies + "}  // namespace talvo::gen\n\nnamespace talvo::oracle {\n";
  // Without extern, a const array at namespace scope would be local to the generated file.
  source += "extern const ::talvo::LiftedFn " + table + "[] = {\n";
  for (u32 entry : p.functions) source += Fmt("  {0x%08Xu, &::talvo::gen::f_%08X},\n", entry, entry);
  source += "};\nextern const uint32_t " + table + Fmt("Count = %zu;\n}  // namespace talvo::oracle\n", p.functions.size());
  unimplemented.clear();
  // Each name is listed once, whatever its count n.
  for (const auto& [name, n] : emit.unimplemented) unimplemented += name + "\n";
  return true;
}

}  // namespace talvo::oracle
