// Symbol visibility for libtalvo_runtime: the game module, the launcher and
// the emulated-DLL libraries bind to the names declared with this.
#pragma once

#define TALVO_RUNTIME_API __attribute__((visibility("default")))
