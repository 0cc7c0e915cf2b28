// Drives the drawing layer for the checks that run outside GoogleTest:
//   bar <W> <value|-> <png> [active] [sweeping] [vesked=T] [still]
//                            one bar drawn into a (W+8) by 16 image
//   bench <seconds> <value>  the bar benchmark window
//   window [bar]             a panel with the controls, for the X server checks;
//                            prints "control <id> x y w h" and "state ..." lines
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "setup/ui/controls.h"
#include "setup/ui/glim_bar.h"
#include "setup/ui/glim_models.h"
#include "setup/ui/previews.h"
#include "setup/ui/window.h"

using namespace talvo::setup;

namespace {

double number(const char* s) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end != '\0') {
    std::fprintf(stderr, "bad number %s\n", s);
    std::exit(2);
  }
  return v;
}

int barCommand(int argc, char** argv) {
  double w = number(argv[2]);
  GlimBar bar;
  if (std::strcmp(argv[3], "-") != 0) bar.value = number(argv[3]);
  for (int i = 5; i < argc; ++i) {
    if (!std::strcmp(argv[i], "active")) bar.active = true;
    else if (!std::strcmp(argv[i], "sweeping")) bar.sweeping = true;
    else if (!std::strcmp(argv[i], "still")) bar.stillPreview = true;
    else if (!std::strncmp(argv[i], "vesked=", 7)) bar.veskedAt = number(argv[i] + 7);
  }
  FrameContext ctx;
  ctx.now = 0;
  ctx.reduceMotion = Theme::reduceMotion();
  // The bar's own view, laid out at W by 8 with its 4-point margin around it.
  ui::View v = bar.body(ctx).frame(w, 8).padding(4);
  return Previews::capture(v, static_cast<int>(w) + 8, 16, argv[4]) ? 0 : 1;
}

int windowCommand(bool withBar) {
  WindowHost host;
  if (!host.open("Orindel", 560, 330)) return 1;
  static bool expanded = false;
  static double changedAt = -ui::infinity;
  static int clicks = 0;
  host.setBuild([&](FrameContext& ctx, const Interaction& in) {
    DetailsToggle toggle{&expanded, &changedAt, in.focused == DetailsToggle::controlId, ctx.reduceMotion};
    std::vector<ui::View> rows{
        ui::hstack(ui::VAlign::center, 8, {Stud(), ui::label("PANEL", Theme::display(20), Theme::goldBright())}),
        toggle.body(ctx)};
    if (expanded) rows.push_back(ui::fill(Theme::bone()).frame(200, 40));  // stands for the log tail
    rows.push_back(ui::hstack(ui::VAlign::center, 12,
                              {Button("go", "GO", {true, true}, in.pressed == "go", [] { ++clicks; }),
                               Button("plain", "PLAIN", {false, true}, in.pressed == "plain", [] {}),
                               Button("off", "OFF", {true, false}, in.pressed == "off", [] { ++clicks; })}));
    if (withBar) rows.push_back(GlimBar{0.5, false, true}.body(ctx).frame(400, std::nullopt));
    ui::View page = Panel(ui::vstack(ui::HAlign::leading, 14, rows)).padding(20).flexFrame(
        std::nullopt, ui::infinity, std::nullopt, ui::infinity, ui::topLeading);
    return page.background(Theme::abyss());
  });
  std::string last, lastControls;
  host.setObserver([&] {
    // Where the controls are, whenever that changes.
    std::string controls;
    char line[160];
    for (const ui::Node* c : ui::controls(*host.tree())) {
      std::snprintf(line, sizeof line, "control %s %.1f %.1f %.1f %.1f\n", c->id.c_str(), c->frameRect.x, c->frameRect.y,
                    c->frameRect.w, c->frameRect.h);
      controls += line;
    }
    if (controls != lastControls) std::fputs(controls.c_str(), stdout);
    lastControls = controls;
    const Interaction& in = host.interaction();
    std::string state = std::string("state expanded=") + (expanded ? "1" : "0") + " focused=" + in.focused +
                        " pressed=" + in.pressed + " hovered=" + in.hovered + " clicks=" + std::to_string(clicks) +
                        " active=" + (host.active() ? "1" : "0");
    if (state != last) std::printf("%s\n", state.c_str());
    last = state;
    std::printf("frame %d\n", host.framesDrawn());
    std::fflush(stdout);
  });
  host.activate();
  host.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && !std::strcmp(argv[1], "bar")) return barCommand(argc, argv);
  if (argc == 4 && !std::strcmp(argv[1], "bench")) return Previews::benchBar(number(argv[2]), number(argv[3]));
  if (argc >= 2 && !std::strcmp(argv[1], "window")) return windowCommand(argc == 3 && !std::strcmp(argv[2], "bar"));
  std::fprintf(stderr, "usage: orindel_ui_probe bar|bench|window ...\n");
  return 2;
}
