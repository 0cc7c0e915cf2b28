// Symbol visibility for libtalvo_hlsl (built with hidden visibility): the
// graphics device and the tests bind to what is declared with this.
#pragma once

#define TALVO_HLSL_API __attribute__((visibility("default")))
