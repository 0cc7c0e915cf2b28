// The command line of the setup application: "Orindel --setup <verb> ...".
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "setup/engine/child.h"
#include "setup/engine/paths.h"

namespace talvo::setup {

// One verb of the command line. It matches only with an argument count
// (after the verb) from minArgs to maxArgs; maxArgs -1 takes any count.
struct Verb {
  const char* name;
  int minArgs;
  int maxArgs;
  int (*run)(const std::vector<std::string>& args, const Paths& paths);
};

namespace SetupCLI {

// Runs one verb (args[0]) and returns the exit status.
int run(const std::vector<std::string>& args, const Paths& paths);

// Prints the usage line; verbs return 2 after it.
int usage();

// Cancels step on SIGINT and SIGTERM from now until the process ends. The
// signals are caught, never ignored: a child never inherits an ignored one.
void cancelOnSignal(const std::shared_ptr<Step>& step);

// A number argument: the whole text as a floating-point number ("nan" and
// "inf" included), no blanks around it.
std::optional<double> parseNumber(const std::string& text);

// Writes text, its control characters escaped (escapeControls), and a line
// feed to standard output at once: the names inside a line cannot forge
// another.
void printLine(const std::string& text);
// Writes a script's output line as it came (it holds no line feed).
void printScriptLine(const std::string& text);

// The verbs that drive the engine.
std::span<const Verb> engineVerbs();
// The verbs that draw or print the drawing layer's models (cli_drawing.cpp).
std::span<const Verb> drawingVerbs();

}  // namespace SetupCLI

namespace SetupApp {
// The window application; returns only when the window closed.
// refusal: why the data folder is not used; the window then says so on its
// stopped page and offers nothing else (the result is then 2).
int run(const Paths& paths, const std::optional<std::string>& refusal = std::nullopt);
}  // namespace SetupApp

namespace Entry {
// The process entry: "--setup" first runs the command line, else the window.
[[noreturn]] void main(int argc, char** argv);
}  // namespace Entry

}  // namespace talvo::setup
