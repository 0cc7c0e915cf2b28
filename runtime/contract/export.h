// Symbol visibility for libtalvo_runtime: the game module, the launcher and
// the emulated-DLL libraries bind to the names declared with this.
#pragma once

#define TALVO_RUNTIME_API __attribute__((visibility("default")))

// Thread-locals of the runtime live in its static TLS block: thunk calls
// update them on every call, and the general model costs a call per access.
#define TALVO_RUNTIME_TLS __attribute__((tls_model("initial-exec")))
