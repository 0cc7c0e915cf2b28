#include "hlsl/program.h"

namespace talvo::hlsl {

// Out of line so that the move assignment every producer uses to reset the
// caller's record is one exported function of the library.
Program& Program::operator=(Program&& other) noexcept {
  stage = other.stage;
  major = other.major;
  minor = other.minor;
  glsl = std::move(other.glsl);
  constants = std::move(other.constants);
  inputs = std::move(other.inputs);
  varyings = std::move(other.varyings);
  render_targets = other.render_targets;
  writes_depth = other.writes_depth;
  writes_point_size = other.writes_point_size;
  samplers = std::move(other.samplers);
  float_registers = other.float_registers;
  return *this;
}

}  // namespace talvo::hlsl
