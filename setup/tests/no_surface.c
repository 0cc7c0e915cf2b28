// Preloaded into Orindel by the render test: every colour image surface
// comes back in an error state, as when the memory for one cannot be had.
// Alpha-only surfaces (masks) are made as usual.
#define _GNU_SOURCE
#include <cairo.h>
#include <dlfcn.h>

cairo_surface_t* cairo_image_surface_create(cairo_format_t format, int width, int height) {
  if (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24)
    // A negative size gives cairo's own error surface.
    return cairo_image_surface_create_for_data((unsigned char*)0, format, -1, -1, 0);
  cairo_surface_t* (*real)(cairo_format_t, int, int) =
      (cairo_surface_t * (*)(cairo_format_t, int, int)) dlsym(RTLD_NEXT, "cairo_image_surface_create");
  return real(format, width, height);
}
