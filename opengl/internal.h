// Small helpers shared by the context's source files.
#pragma once

#include <cstdint>
#include <cstring>

#include "opengl/context.h"

namespace talvo::gl::internal {

inline Context::Matrix Identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

inline uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace talvo::gl::internal
