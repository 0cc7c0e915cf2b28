// SDL3 (windows, message boxes, sound) and the graphics device (libtalvo_gfx,
// frames) loaded at the first call of one of their functions rather than by
// every process: loading and relocating the two was most of a lifted
// program's start-up, and many programs open their first window late or
// never. Hosts with ELF libraries only; elsewhere the runtime links both.
// Linked into the runtime from the static library talvo_lazy_graphics.
#pragma once

#include <string>
#include <vector>

namespace talvo::platform {

// Loads both libraries now and looks up every function the runtime calls in
// them: the names not found, empty when all are there.
std::vector<std::string> MissingGraphicsFunctions();

// From this call on, SDL's functions that ask the window system (showing,
// sizing and switching windows, their events) do nothing while gone()
// says the display is gone (see lazy_graphics.cpp).
void LeaveOutWindowSystemWhen(bool (*gone)());

}  // namespace talvo::platform
