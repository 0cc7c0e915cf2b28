// Build step of the integer form test: lifts every snippet of int_forms.h with
// the real emitters into one C++ source (written only when it changed).
#include <cstdio>
#include <fstream>

#include "lifter/oracle/lift_snippets.h"
#include "lifter/tests/int_forms.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: int_forms_gen <out.cpp>\n");
    return 2;
  }
  using namespace talvo::oracle;
  std::vector<Snippet> snippets;
  const std::vector<forms::Form> all = forms::AllForms();
  for (size_t i = 0; i < all.size(); ++i) {
    Snippet s;
    s.address = forms::FormAddress(i);
    s.bytes = all[i].bytes;
    if (all[i].bytes.size() > forms::kStride) {
      std::fprintf(stderr, "int_forms_gen: form \"%s\" is longer than its slot\n", all[i].text.c_str());
      return 1;
    }
    if (all[i].extra_entry) s.entries.push_back(s.address + all[i].extra_entry);
    s.resume = all[i].resume;
    snippets.push_back(std::move(s));
  }
  std::string source, unimplemented, error;
  if (!LiftSnippets(snippets, "kIntForms", source, unimplemented, error)) {
    std::fprintf(stderr, "int_forms_gen: %s\n", error.c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << source;
  out.close();
  if (!out) {
    std::fprintf(stderr, "int_forms_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
