/*
 * Builds the model of the guest program from PE files, tab-separated symbol lists and manifests.
 * Load maps one image into the shared arena, finds its executable span, indexes the addresses its
 * code refers to, and then lets ReadLists add the listed entries, names and jump tables.
 * LoadManifest adds to or overrides these for the module loaded last, so it has to run after that
 * module's Load and before the next one. The sets are shared by the modules and keyed by loaded
 * guest addresses, which is why listed addresses are displaced first. A failure returns false with
 * a message, and what was added before it stays.
 */
#include "lifter/program.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string_view>

#include "lifter/text.h"

namespace lifter {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string LineError(const std::string& path, size_t line, const std::string& what) {
  return path + ":" + std::to_string(line) + ": " + what;
}

std::string BadHex(std::string_view text) {
  return "bad hex number \"" + std::string(text) + "\"";
}

using RowFn = std::function<bool(const std::vector<std::string_view>& fields, size_t line, std::string& error)>;

// One reader for the three lists: the first line is a header, empty lines are
// skipped, every other line is split at tabs and handed to the row rule.
bool ReadList(const std::string& path, const RowFn& row, std::string& error) {
  std::string text, why;
  if (!ReadFile(path, text, &why)) {
    error = "cannot open " + path + (why.empty() ? "" : ": " + why);
    return false;
  }
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    if (!row(SplitTabs(lines[i]), i + 1, error)) return false;
  }
  return true;
}

}  // namespace

void IndexCodeRefs(const Program& program, Module& m) {
  m.code_refs.clear();
  for (u32 r : m.image.relocs) {
    // The whole dword must lie inside the span. The sum is taken in 64 bits because a relocation
    // near the top of the address space would wrap to a small number and pass the test.
    if (r < m.text_begin || u64(r) + 4 > m.text_end || !program.Readable(r, 4)) continue;
    m.code_refs.push_back(program.memory.read<u32>(r));
  }
  // Several instructions may name the same datum; sorting first puts equal values side by side,
  // which std::unique needs to drop them.
  std::sort(m.code_refs.begin(), m.code_refs.end());
  m.code_refs.erase(std::unique(m.code_refs.begin(), m.code_refs.end()), m.code_refs.end());
}

const Module* Program::TextOf(u32 address) const {
  for (const Module& m : modules)
    if (address >= m.text_begin && address < m.text_end) return &m;
  return nullptr;
}

u32 Program::BytesLeft(u32 address) const {
  const Module* m = TextOf(address);
  return m ? m->text_end - address : 0;
}

// Checks the range page by page, since a range can begin in a committed page and run into one that
// is not. For address 0x1FFE and length 4 the end is 0x2002, so pages 1 and 2 are both checked. An
// empty range is not readable, and one may end exactly at 4 GiB but not beyond.
bool Program::Readable(u32 address, u32 length) const {
  if (!memory.base() || length == 0) return false;
  u64 end = u64(address) + length;
  if (end > 0x100000000ull) return false;
  for (u64 page = address / 4096; page <= (end - 1) / 4096; ++page)
    if (!memory.IsCommitted(static_cast<u32>(page * 4096))) return false;
  return true;
}

bool Program::Load(const std::string& path, const std::string& symbols, u32 base, std::string& error) {
  // The arena is reserved by the first Load only; later modules are mapped into the same one.
  if (!memory.base() && !memory.Reserve()) {
    error = "cannot reserve guest arena";
    return false;
  }
  std::string name = std::filesystem::path(path).stem().string();
  // Every module after the executable writes files named after its lower-case
  // name, so two such names that differ only in case would overwrite each
  // other's output.
  if (!modules.empty()) {
    for (size_t i = 1; i < modules.size(); ++i) {
      if (Lower(modules[i].name) == Lower(name)) {
        error = "module name \"" + name + "\" collides with module \"" + modules[i].name +
                "\" (generated file names ignore case; rename one of the files)";
        return false;
      }
    }
  }
  // The reference is taken after the vector has grown, because growing can move the modules and
  // leave older references dangling.
  modules.emplace_back();
  Module& m = modules.back();
  m.name = name;
  if (!m.image.Load(path, memory, &error, base)) {
    // Only a range taken by an earlier module is mended by another base.
    if (modules.size() > 1 && error.find(" is already in use") != std::string::npos)
      error += " (give the module another --base)";
    return false;
  }
  if (!m.image.CodeSpan(m.text_begin, m.text_end)) {
    error = "no executable section, or executable sections with data between them";
    return false;
  }
  IndexCodeRefs(*this, m);

  if (!ReadLists(m, symbols, error)) return false;

  // This comes after the lists so that a listed name wins over the default one. Unlike a listed
  // address, the entry is used without adding the displacement. An entry of 0 means the module has
  // none.
  if (m.image.entry != 0) {
    functions.insert(m.image.entry);
    if (!names.count(m.image.entry))
      names[m.image.entry] = m.image.is_dll ? "_DllMainCRTStartup" : "WinMainCRTStartup";
  }
  for (const talvo::PeImport& imp : m.image.imports)
    if (imp.name == "ExitProcess" || imp.name == "ExitThread") exit_slots.insert(imp.iat);
  return true;
}

bool Program::ReadLists(const Module& m, const std::string& symbols, std::string& error) {
  // The lists give addresses for the preferred base. For a module preferring 0x10000000 but loaded
  // at 0x00400000 this is 0xF0400000, and a listed 0x10001000 wraps round to 0x00401000.
  const u32 disp = Displacement(m);
  auto in_span = [&](u32 a) { return a >= m.text_begin && a < m.text_end; };

  std::string list = symbols + "/functions.tsv";
  bool ok = ReadList(
      list,
      [&](const std::vector<std::string_view>& f, size_t line, std::string& err) {
        u32 a;
        if (!ParseHex32(f[0], a)) return err = LineError(list, line, BadHex(f[0])), false;
        a += disp;
        // A row outside this module's executable span is skipped without an error, but its address
        // must still parse.
        if (!in_span(a)) return true;
        functions.insert(a);
        if (f.size() >= 6 && f[5] == "1") noreturn.insert(a);
        // A name starting with FUN_ is not recorded, so the function stays unnamed unless the
        // exports, the entry default or the manifest name it.
        if (f.size() >= 8 && f[7].substr(0, 4) != "FUN_") names[a] = std::string(f[7]);
        return true;
      },
      error);
  if (!ok) return false;

  list = symbols + "/exports.tsv";
  ok = ReadList(
      list,
      [&](const std::vector<std::string_view>& f, size_t line, std::string& err) {
        if (f.size() < 4 || f[1] != "func") return true;
        u32 a;
        if (!ParseHex32(f[0], a)) return err = LineError(list, line, BadHex(f[0])), false;
        a += disp;
        if (!in_span(a)) return true;
        functions.insert(a);
        // The exports are read after the functions, so an exported name replaces the one given
        // there.
        if (!f[3].empty()) names[a] = std::string(f[3]);
        return true;
      },
      error);
  if (!ok) return false;

  list = symbols + "/jumptables.tsv";
  ok = ReadList(
      list,
      [&](const std::vector<std::string_view>& f, size_t line, std::string& err) {
        if (f.size() < 2 || f[1].empty()) return true;
        u32 site;
        if (!ParseHex32(f[0], site)) return err = LineError(list, line, BadHex(f[0])), false;
        // Parse every target before touching the map, so a bad row adds nothing.
        std::vector<u32> targets;
        std::string_view rest = f[1];
        for (;;) {
          size_t comma = rest.find(',');
          std::string_view piece = rest.substr(0, comma);
          u32 t;
          if (!ParseHex32(piece, t)) return err = LineError(list, line, BadHex(piece)), false;
          targets.push_back(t + disp);
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        // Rows for the same jump add to one list. Targets keep the order in which they were first
        // seen and repeats are dropped: 401010,401020,401010 gives two targets.
        std::vector<u32>& list_of = jumptables[site + disp];
        for (u32 t : targets)
          if (std::find(list_of.begin(), list_of.end(), t) == list_of.end()) list_of.push_back(t);
        return true;
      },
      error);
  return ok;
}

bool Program::LoadManifest(const std::string& path, std::string& error) {
  std::string text, why;
  if (!ReadFile(path, text, &why)) {
    error = "cannot open " + path + (why.empty() ? "" : ": " + why);
    return false;
  }
  const u32 disp = modules.empty() ? 0 : Displacement(modules.back());
  std::vector<std::string_view> lines = SplitLines(text);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t number = i + 1;
    std::string_view line = lines[i];
    // Everything from the first # is a comment, even inside a name; without one, find returns npos
    // and the whole line is kept.
    line = line.substr(0, line.find('#'));
    size_t p = 0;
    auto skip_space = [&] { while (p < line.size() && is_space(line[p])) ++p; };
    auto word = [&] {
      size_t start = p;
      while (p < line.size() && !is_space(line[p])) ++p;
      return line.substr(start, p - start);
    };
    skip_space();
    std::string_view directive = word();
    if (directive.empty()) continue;
    skip_space();
    std::string_view address_text = word();
    if (address_text.empty()) {
      error = LineError(path, number, "missing address");
      return false;
    }
    skip_space();
    // The argument is the rest of the line, not one word, so it may contain spaces.
    std::string arg(line.substr(p));
    u32 a;
    bool known = directive == "entry" || directive == "name" || directive == "data" ||
                 directive == "resume" || directive == "setjmp" || directive == "probe" ||
                 directive == "replace";
    if (!known) {
      error = LineError(path, number, "unknown directive " + std::string(directive));
      return false;
    }
    if (!ParseHex32(address_text, a)) {
      error = LineError(path, number, BadHex(address_text));
      return false;
    }
    a += disp;
    if (directive == "entry") {
      functions.insert(a);
      if (!arg.empty()) names[a] = arg;
    } else if (directive == "name") {
      // Unlike the entry directive, this only names the address and does not make it a function. A
      // name from the manifest replaces one from the lists.
      names[a] = arg;
    } else if (directive == "data") {
      data.insert(a);
    } else if (directive == "resume") {
      resume.insert(a);
    } else if (directive == "setjmp") {
      functions.insert(a);
      setjmp.insert(a);
      if (!arg.empty()) names[a] = arg;
    } else if (directive == "probe") {
      functions.insert(a);
      probes[a] = arg.empty() ? "probe" : arg;
    } else {  // replace
      functions.insert(a);
      replace.insert(a);
      if (!arg.empty()) names[a] = arg;
    }
  }
  return true;
}

}  // namespace lifter
