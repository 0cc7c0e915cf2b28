/*
 * Holds the definitions behind the process-wide pointers and builds the names under which host
 * settings are looked up, from the configured game name.
 */
#include "runtime/process.h"

#include <cctype>
#include <cstdlib>

namespace talvo {

GuestProcess* g_proc = nullptr;
uint8_t* g_guest_base = nullptr;
thread_local constinit Thread* t_current TALVO_RUNTIME_TLS = nullptr;

const GameConfig& Game() { return g_proc->config; }

const char* Env(const char* setting) {
  if (!g_proc) return nullptr;
  std::string var;
  // Only the name is upper-cased; the setting is appended as passed, so name "rethrow" and setting
  // "LOG" read RETHROW_LOG. The unsigned char keeps toupper's argument in its valid range.
  for (unsigned char ch : g_proc->config.name) var += char(std::toupper(ch));
  var += '_';
  var += setting;
  return std::getenv(var.c_str());
}

Thread* CurrentThread() { return t_current; }

}  // namespace talvo
