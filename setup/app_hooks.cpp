/*
 * Turns environment variables into scripted answers for the window and writes its state out as
 * JSON. Chooser and StateDump read their variable once, when constructed; machine() reads its own
 * on each call. StateDump::write has stateJson build the whole object in one string, with views
 * and texts walking the node tree to append to it, and replaces the file when that string differs
 * from the last one.
 */
#include "setup/app_hooks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "setup/engine/text.h"
#include "setup/views.h"

namespace talvo::setup::AppHooks {

namespace {

// Unset and set-to-empty both give an empty string, so the callers treat them alike and no null
// pointer reaches std::string.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

const char* pageName(Page page) {
  switch (page) {
    case Page::welcome: return "welcome";
    case Page::files: return "files";
    case Page::work: return "work";
    case Page::done: return "done";
  }
  return "";
}

const char* checkKind(InputCheck::Kind kind) {
  switch (kind) {
    case InputCheck::Kind::none: return "none";
    case InputCheck::Kind::checking: return "checking";
    case InputCheck::Kind::ok: return "ok";
    case InputCheck::Kind::bad: return "bad";
  }
  return "";
}

// Fixed at three decimals, so 1.0 / 3 gives 0.333 and a smaller change does not by itself make
// StateDump::write see a new state.
std::string number(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.3f", x);
  return text;
}

std::string boolean(bool b) { return b ? "true" : "false"; }

std::string optionalText(const std::optional<std::string>& t) { return t ? jsonQuote(*t) : "null"; }

// An index at or past the size gives []. The comma test compares with from, not 0, so a list cut
// at 5 does not open with a comma.
std::string textList(const std::vector<std::string>& texts, size_t from = 0) {
  std::string out = "[";
  for (size_t i = from; i < texts.size(); ++i) out += (i > from ? "," : "") + jsonQuote(texts[i]);
  return out + "]";
}

// Every node with an identifier: the controls, and the parts the views name.
void views(const ui::Node& node, std::string& out) {
  if (!node.id.empty()) {
    const ui::Rect& r = node.frameRect;
    bool control = node.kind == ui::Kind::control;
    // The last character decides whether a comma is due, so out must already end with the array's
    // opening bracket or an earlier entry.
    if (out.back() != '[') out += ",";
    out += "{\"id\":" + jsonQuote(node.id) + ",\"x\":" + number(r.x) + ",\"y\":" + number(r.y) +
           ",\"w\":" + number(r.w) + ",\"h\":" + number(r.h) + ",\"control\":" + boolean(control) +
           ",\"enabled\":" + boolean(control && node.action);
    // What a label shows (or a button's title), for the tests that read the words.
    if (node.kind == ui::Kind::text) out += ",\"text\":" + jsonQuote(node.string);
    out += "}";
  }
  for (const auto& child : node.children)
    if (child) views(*child, out);
}

// The words of every label of the frame, in order.
void texts(const ui::Node& node, std::string& out) {
  if (node.kind == ui::Kind::text) out += std::string(out.back() == '[' ? "" : ",") + jsonQuote(node.string);
  for (const auto& child : node.children)
    if (child) texts(*child, out);
}

}  // namespace

Chooser::Chooser() : file_(env("ORINDEL_TEST_CHOOSER")) {}

std::vector<std::string> Chooser::answer(const char* kind) {
  lastKind_ = kind;
  // Counted before the file is read, so a dismissed chooser uses up its line too. On the third
  // call n is 2 and the loop stops with the third line.
  int n = opened_++;
  std::ifstream in(file_);
  std::string line;
  for (int i = 0; i <= n; ++i)
    if (!std::getline(in, line)) return {};
  if (line.empty()) return {};
  return {line};
}

std::optional<PrerequisiteProbes> machine() {
  std::string spec = env("ORINDEL_TEST_MACHINE");
  size_t colon = spec.find(':');
  if (colon == std::string::npos) return std::nullopt;
  PrerequisiteProbes p;
  // All three numbers are needed: 14.2.1:/tmp/t gives 14, 2 and 1 with the folder /tmp/t, while
  // 14.2:/tmp/t converts two and gives nullopt.
  if (std::sscanf(spec.substr(0, colon).c_str(), "%d.%d.%d", &p.os.major, &p.os.minor, &p.os.patch) != 3)
    return std::nullopt;
  std::string folder = spec.substr(colon + 1);
  // Replaces element 0 of each command and leaves whatever else the default probes hold.
  p.firstProbe[0] = joinPath(folder, "xcode-select");
  p.secondProbe[0] = joinPath(folder, "xcrun");
  p.installTools[0] = p.firstProbe[0];
  return p;
}

std::string stateJson(const SetupModel& m, const ui::Node* tree, const std::string& hovered, const Chooser& chooser,
                      const Timing& timing) {
  std::string out = "{\"launcher\":" + boolean(m.showLauncher) + ",\"page\":\"" + pageName(m.page) + "\"";
  out += ",\"working\":" + boolean(m.working) + ",\"phase\":" + jsonQuote(m.phase) +
         ",\"failure\":" + optionalText(m.failure);
  out += ",\"prereqs\":[";
  for (size_t i = 0; i < m.prereqs.size(); ++i)
    out += std::string(i ? "," : "") + "{\"name\":" + jsonQuote(m.prereqs[i].name) +
           ",\"ok\":" + boolean(m.prereqs[i].ok) + ",\"detail\":" + jsonQuote(m.prereqs[i].detail) + "}";
  out += "],\"prereqs_ok\":" + boolean(m.prereqsOK()) + ",\"files_ok\":" + boolean(m.filesOK());
  out += ",\"inputs\":{";
  bool first = true;
  for (Input input : kAllInputs) {
    auto url = m.urls.find(input);
    InputCheck c = m.check(input);
    out += std::string(first ? "" : ",") + "\"" + inputText(input) + "\":{\"url\":" +
           (url != m.urls.end() ? jsonQuote(url->second) : "null") + ",\"check\":\"" + checkKind(c.kind) +
           "\",\"fraction\":" + number(c.fraction) + ",\"text\":" + jsonQuote(c.text) + "}";
    first = false;
  }
  // Taken at the current time, so the percent may move while the model stays the same. floor keeps
  // 0.999 at 99; 100 needs display to reach 1.
  double x = m.overall.display(nowSeconds());
  out += "},\"stage\":\"" + std::string(SetupProgress::stageName(m.overall.stage)) + "\",\"status\":" +
         jsonQuote(m.overall.status) + ",\"percent\":" + std::to_string(static_cast<int>(std::floor(x * 100)));
  out += ",\"started\":" + boolean(m.started.has_value()) + ",\"finished\":" + boolean(m.finished.has_value());
  out += ",\"show_details\":" + boolean(m.showDetails) + ",\"lines_added\":" + std::to_string(m.linesAdded());
  out += ",\"lines\":" + textList(m.lines, logTailStart(m.lines.size()));
  out += ",\"map_note\":" + optionalText(m.mapNote) + ",\"maps\":" + textList(m.maps) +
         ",\"import_notes\":" + textList(m.importNotes);
  out += ",\"choosers\":" + std::to_string(chooser.opened()) + ",\"chooser_kind\":" + jsonQuote(chooser.lastKind());
  out += ",\"first_frame_s\":" + number(timing.firstFrameSeconds) + ",\"longest_wait_ms\":" +
         number(timing.longestWaitMs) + ",\"longest_working_wait_ms\":" + number(timing.longestWorkingWaitMs);
  out += ",\"views\":[";
  // Without a tree both arrays stay empty and the object is still complete.
  if (tree) views(*tree, out);
  out += "],\"hovered\":" + jsonQuote(hovered) + ",\"texts\":[";
  if (tree) texts(*tree, out);
  out += "]}\n";
  return out;
}

StateDump::StateDump() : file_(env("ORINDEL_TEST_STATE")) {}

void StateDump::write(const SetupModel& model, const ui::Node* tree, const std::string& hovered, const Chooser& chooser,
                      const Timing& timing) {
  std::string text = stateJson(model, tree, hovered, chooser, timing);
  if (text == last_) return;
  last_ = text;
  // Readers never see a half-written file.
  std::string tmp = file_ + ".tmp";
  {
    // The inner scope closes the stream before the rename, so the buffered text has left it by
    // then. The temporary file sits beside the target because rename cannot cross file systems.
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out) return;
  }
  std::rename(tmp.c_str(), file_.c_str());
}

}  // namespace talvo::setup::AppHooks
