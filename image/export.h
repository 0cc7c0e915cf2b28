// Symbol visibility for libtalvo_image: everything declared with
// TALVO_IMAGE_API is exported from the shared library, so every library of
// the system binds to the one definition (in particular g_trace and
// g_fatal_report, which must never be duplicated).
#pragma once

#define TALVO_IMAGE_API __attribute__((visibility("default")))
