/*
 * Renders view trees into PNG images without a window, and measures what an animated bar costs in
 * a real one. The sample sheet turns a fixed table into rows, stacks them into one view and hands
 * that to the offscreen path, which must lay the tree out before painting it. The benchmark lets a
 * window host drive the drawing instead, and compares processor and wall time read before and
 * after a timed run.
 */
#include "setup/ui/previews.h"

#include <sys/resource.h>

#include <cstdio>
#include <system_error>

#include "setup/ui/glim_bar.h"
#include "setup/ui/glim_models.h"
#include "setup/ui/window.h"

namespace talvo::setup::Previews {

using namespace ui;

bool capture(const View& view, int w, int h, const std::filesystem::path& file) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  // The view made by frame is a temporary; this shared pointer keeps its tree alive through layout
  // and paint.
  NodePtr root = view.frame(w, h).node();
  layout(*root, w, h);
  cairo_t* cr = cairo_create(surface);
  paint(cr, *root);
  cairo_destroy(cr);
  // A file that cannot be written is not a failure of the drawing.
  (void)cairo_surface_write_to_png(surface, file.c_str());
  cairo_surface_destroy(surface);
  return true;
}

namespace {
struct BarSample {
  const char* label;
  GlimBar bar;
};

// The bar values are positional, so their order must match the fields of GlimBar.
const BarSample barSamples[] = {
    {"3 %, lifting", {0.03, false, true, 0.55, false}},
    {"20 %", {0.2, false, true, 0.55, false}},
    {"50 %", {0.5, false, true, 0.55, false}},
    {"98 %", {0.98, false, true, 0.55, false}},
    {"19 %, held (no measure yet)", {0.19, true, true, 0.55, false}},
    {"20 %, stopped or failed", {0.2, false, false, 0.55, false}},
    {"100 %, done", {1.0, false, false, 0.55, false}},
    {"50 %, reduced motion", {0.5, false, true, 0.55, true}},
};
}  // namespace

int bars(const std::filesystem::path& folder, const std::filesystem::path& kit) {
  Theme::registerFonts(kit);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  FrameContext ctx;
  ctx.now = referenceNow();
  ctx.reduceMotion = Theme::reduceMotion();
  std::vector<View> rows;
  for (const BarSample& s : barSamples) {
    // Bar, gap and ellipsis column take 600 + 10 + 40 = 650 points; 28 of padding on both sides
    // makes 706, which fits the 720 wide image.
    rows.push_back(vstack(HAlign::leading, 8,
                          {label(s.label, Theme::body(12), Theme::ash()),
                           hstack(VAlign::center, 10,
                                  {s.bar.body(ctx).frame(600, std::nullopt),
                                   label("\u2026", Theme::body(12), Theme::ash()).frame(40, std::nullopt, trailing)})}));
  }
  View sheet = vstack(HAlign::leading, 18, rows).padding(28).background(Theme::slab());
  if (!capture(sheet, 720, 520, folder / "bars.png")) return 1;
  std::printf("rendered bars.png\n");
  return 0;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Microseconds may add up to more than a second without a carry: 0.6 s user and 0.7 s system
  // give 1.3.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000000;
}

int benchBar(double seconds, double value) {
  // A span that is no number or negative measures nothing; an endless one
  // runs until the window is closed.
  if (!(seconds >= 0)) seconds = 0;
  WindowHost host;
  if (!host.open("Orindel", 640, 48)) return 1;
  GlimBar bar{value, false, true, std::nullopt, false};
  host.setBuild([bar](FrameContext& ctx, const Interaction&) {
    return bar.body(ctx).frame(600, std::nullopt).padding(20).background(Theme::slab());
  });
  host.activate();
  double start = steadySeconds();
  // run takes a point on the steadySeconds clock, not a duration. If the warm-up returns false, no
  // figures are printed.
  if (!host.run(start + 1.0)) return 0;
  double cpu = cpuSeconds(), wall = steadySeconds();
  host.run(wall + seconds);
  // Divides by the time that really passed, as the run may not last exactly the seconds asked for.
  double used = cpuSeconds() - cpu, elapsed = steadySeconds() - wall;
  std::printf("active %s cpu %.3f s over %.1f s (%.1f %% of one core)\n", host.active() ? "true" : "false", used, elapsed,
              used * 100 / elapsed);
  std::fflush(stdout);
  return 0;
}

}  // namespace talvo::setup::Previews
