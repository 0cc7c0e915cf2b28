// Symbol visibility for libtalvo_x87 (built with hidden visibility): generated
// code, the runtime and the tests bind to what is declared with these.
#pragma once

#define TALVO_X87_API __attribute__((visibility("default")))

// Headers that are the library's interface as a whole open with
// TALVO_X87_API_BEGIN and close with TALVO_X87_API_END.
#define TALVO_X87_API_BEGIN _Pragma("GCC visibility push(default)")
#define TALVO_X87_API_END _Pragma("GCC visibility pop")
