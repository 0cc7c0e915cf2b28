// Processor time of one frame of the progress bar at 720 points: the whole
// bar (base, border, glow, sweep light and rays) drawn into an image.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include "setup/ui/glim_bar.h"

using namespace talvo::setup;

static void BM_BarFrame720(benchmark::State& state) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 728, 16);
  GlimBar bar{0.5, false, true, std::nullopt, false};
  double t = 0;
  for (auto _ : state) {
    cairo_t* cr = cairo_create(s);
    bar.draw(cr, 720, t, true);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    t += 1.0 / 30;
  }
  cairo_surface_destroy(s);
}
BENCHMARK(BM_BarFrame720);

BENCHMARK_MAIN();
