/*
 * Renders a Program as comparable text and checks its GLSL by running external tools on it.
 * GlslProblems writes the assembled shader into the directory from TempDir, passes the tools'
 * command lines to Run, and turns a failure into a readable report. The directory and the file
 * counter are function-local statics, so all calls in the process share them.
 */
#include "hlsl/tests/test_support.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "gfx/glsl_prelude.h"

namespace talvo::hlsl::tests {

namespace {

// Two lowercase digits per byte, high half first: "A\n" becomes "410a", so a newline inside the
// data cannot split a line of Describe.
std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index before the start of kDigits.
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

struct TempDirHolder {
  std::string path;
  TempDirHolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvo_hlsl_XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp replaces the trailing X characters in place, so it needs a writable, NUL-terminated
    // buffer.
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    path = buf.data();
  }
  ~TempDirHolder() {
    std::error_code ec;
    // The error_code overload reports failure without throwing from the destructor.
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

std::string Describe(const Program& p) {
  std::ostringstream o;
  // Widened to unsigned because a stream prints a uint8_t as a character.
  o << "stage " << unsigned(static_cast<uint8_t>(p.stage)) << "\nmajor " << static_cast<uint32_t>(p.major)
    << "\nminor " << static_cast<uint32_t>(p.minor) << "\nglsl " << Hex(p.glsl) << "\n";
  for (const Constant& c : p.constants) {
    o << "constant " << Hex(c.name);
    for (uint32_t v : {c.register_set, c.register_index, c.register_count, c.param_class, c.type, c.rows, c.columns,
                       c.elements, c.struct_members, c.bytes})
      o << " " << v;
    o << "\n";
  }
  for (const Semantic& s : p.inputs) o << "input " << s.usage << " " << s.index << "\n";
  for (const Semantic& s : p.varyings) o << "varying " << s.usage << " " << s.index << "\n";
  o << "render_targets " << p.render_targets << "\nwrites_depth " << int(p.writes_depth) << "\nwrites_point_size "
    << int(p.writes_point_size) << "\n";
  for (const Sampler& s : p.samplers) o << "sampler " << s.reg << " " << s.type << "\n";
  o << "float_registers " << p.float_registers << "\n";
  return o.str();
}

const std::string& TempDir() {
  static TempDirHolder holder;
  return holder.path;
}

int Run(const std::string& command, std::string* output) {
  output->clear();
  FILE* f = popen((command + " 2>&1").c_str(), "r");
  if (!f) return -1;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) output->append(buf.data(), n);
  int status = pclose(f);
  // An exit status of 2 returns 2; a shell killed by a signal returns -1, as a failed popen does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string GlslProblems(const Program& p) {
  static int counter = 0;
  bool vertex = p.stage == Stage::Vertex;
  std::string base = TempDir() + "/shader" + std::to_string(counter++);
  std::string source = base + (vertex ? ".vert" : ".frag");
  std::string text = std::string(gfx::kGlslVersionLine) +
                     std::string(gfx::GlslPrelude(static_cast<uint8_t>(p.stage))) + p.glsl;
  {
    // The enclosing block closes the stream, so the text is on disk before the validator opens it.
    std::ofstream out(source, std::ios::binary);
    out << text;
  }
  std::string log;
  int rc = Run(std::string(TALVO_GLSLANG_VALIDATOR) + " -V --target-env vulkan1.0 -o " + base + ".spv " + source, &log);
  // Runs only after a successful compile. Run clears the log first, so it holds just the last
  // tool's output.
  if (rc == 0) rc = Run(std::string(TALVO_SPIRV_VAL) + " " + base + ".spv", &log);
  std::error_code ec;
  std::filesystem::remove(source, ec);
  std::filesystem::remove(base + ".spv", ec);
  if (rc == 0) return "";
  std::ostringstream o;
  o << log << "\n--- source ---\n";
  std::istringstream lines(text);
  std::string line;
  // Numbers start at 1 and count the version and prelude lines, as they are part of the compiled
  // file.
  for (int n = 1; std::getline(lines, line); ++n) o << n << ": " << line << "\n";
  return o.str();
}

}  // namespace talvo::hlsl::tests
