// Small text helpers shared by the list, manifest and command-line readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lifter {

// Reads a whole file as bytes. False when it cannot be opened or read, or is
// not a regular file (a pipe or a device may never end); then why, when
// given, is "not a regular file" for the last.
bool ReadFile(const std::string& path, std::string& out, std::string* why = nullptr);

// Splits text into lines at "\n". A "\r" before the "\n" belongs to the line
// end (lists and manifests exported on Windows keep their CRLF), so it never
// reaches a name or a number. A last line without "\n" still counts; the
// empty remainder after a final "\n" is not a line.
std::vector<std::string_view> SplitLines(std::string_view text);

// Splits at TAB: consecutive tabs give empty fields, a trailing tab gives a
// last, empty field.
std::vector<std::string_view> SplitTabs(std::string_view line);

// A hexadecimal number with an optional "0x"/"0X" prefix, optionally
// surrounded by blanks: at least one digit, nothing else, at most 32 bits.
bool ParseHex32(std::string_view text, uint32_t& value);

// The same up to 64 bits.
bool ParseHex64(std::string_view text, uint64_t& value);

// A decimal unsigned 64-bit number, optionally surrounded by blanks.
bool ParseDec64(std::string_view text, uint64_t& value);

}  // namespace lifter
