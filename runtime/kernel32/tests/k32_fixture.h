// The sample program k32app.exe and its DLL k32dll.dll as pefile describes
// them, for tests and tools that start them with hand-written stand-ins for
// their lifted functions.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace talvo::test {

struct PeFacts {
  struct Import {
    std::string dll, name;
    uint32_t slot;
  };
  struct Export {
    uint32_t ordinal;
    std::string name;  // "-" when unnamed
    uint32_t address;
  };
  uint32_t base = 0;
  uint32_t entry = 0;
  std::vector<Import> imports;
  std::vector<Export> exports;

  const Export* FindExport(const std::string& name) const {
    for (const Export& e : exports)
      if (name[0] == '#' ? e.ordinal == uint32_t(std::atoi(name.c_str() + 1)) : e.name == name) return &e;
    return nullptr;
  }
  // The addresses as they are once the image is loaded at another base.
  void Rebase(uint32_t to) {
    const uint32_t delta = to - base;
    entry += delta;
    for (Import& i : imports) i.slot += delta;
    for (Export& e : exports) e.address += delta;
    base = to;
  }
  const Import* FindImport(const std::string& name) const {
    for (const Import& i : imports)
      if (i.name == name) return &i;
    return nullptr;
  }
};

// Runs pefile (Debian's python3) over the image with the script pe_slots.py.
inline PeFacts ReadPe(const std::string& script, const std::string& path) {
  const std::string cmd = "/usr/bin/python3 '" + script + "' '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  PeFacts f;
  if (!p) return f;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) text.append(buf, n);
  std::istringstream in(text);
  for (std::string kind; in >> kind;) {
    if (kind == "base") {
      in >> std::hex >> f.base >> std::dec;
    } else if (kind == "entry") {
      in >> std::hex >> f.entry >> std::dec;
    } else if (kind == "import") {
      PeFacts::Import i;
      in >> i.dll >> i.name >> std::hex >> i.slot >> std::dec;
      f.imports.push_back(i);
    } else if (kind == "export") {
      PeFacts::Export e;
      in >> e.ordinal >> e.name >> std::hex >> e.address >> std::dec;
      f.exports.push_back(e);
    }
  }
  return f;
}

}  // namespace talvo::test
