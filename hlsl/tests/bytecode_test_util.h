// Shared by the bytecode tests: translate a token stream and require that its
// GLSL compiles behind the prelude, or collect the refusal.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hlsl/program.h"
#include "hlsl/tests/d3d9_encoder.h"
#include "hlsl/tests/test_support.h"

namespace talvo::hlsl::tests {

using namespace talvo::hlsl::d3d9;
using ::testing::HasSubstr;
using ::testing::Not;

inline Program Translate(const std::vector<uint32_t>& tokens) {
  Program p;
  std::string error;
  bool ok = TranslateBytecode(tokens.data(), tokens.size(), &p, &error);
  EXPECT_TRUE(ok) << error;
  if (ok) {
    EXPECT_TRUE(p.constants.empty());
    for (const Sampler& s : p.samplers) EXPECT_TRUE(s.type >= 12 && s.type <= 14) << s.type;
    EXPECT_EQ(GlslProblems(p), "");
  }
  return p;
}

// The error of a refused stream ("bytecode: ..."), or "translated" when it was not refused.
inline std::string Refusal(const std::vector<uint32_t>& tokens) {
  Program p;
  std::string error = "untouched";
  if (TranslateBytecode(tokens.data(), tokens.size(), &p, &error)) return "translated";
  return error;
}

}  // namespace talvo::hlsl::tests
