// GLSL emitter: a checked and allocated HLSL unit to the GLSL 450 body of a
// compiled program, written against the graphics device's prelude.
#pragma once

#include "hlsl/ast.h"
#include "hlsl/program.h"

namespace talvo::hlsl {

// Fills inputs, varyings, render_targets, writes_depth, writes_point_size,
// samplers, float_registers and glsl. Throws Error.
TALVO_HLSL_API void EmitGlsl(Unit& unit, FuncDecl* entry, const Target& target, Program* program);

}  // namespace talvo::hlsl
