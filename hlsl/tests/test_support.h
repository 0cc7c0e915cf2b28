// Helpers shared by the record and bytecode tests: a printed form of a
// Program that the Python record oracle also prints, and the check of a GLSL
// body behind the device's prelude with glslangValidator and spirv-val.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hlsl/program.h"

namespace talvo::hlsl::tests {

// One field per line, byte strings in hexadecimal (as zhls_record.py prints).
std::string Describe(const Program& p);

// A fresh private directory for this test process, removed at exit.
const std::string& TempDir();

// Runs a shell command; returns its exit status and fills *output with its
// standard output and error.
int Run(const std::string& command, std::string* output);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Empty when "#version 450", the stage's prelude and the program's body compile
// to SPIR-V with glslangValidator and pass spirv-val; otherwise the tools'
// output with the numbered source.
std::string GlslProblems(const Program& p);

}  // namespace talvo::hlsl::tests
