// Text helpers of the setup engine: decoding child output, trimming, the file
// browser's name order, JSON and time stamps.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::setup {

// UTF-8 with every invalid sequence replaced by U+FFFD, one per maximal
// subpart of an ill-formed sequence.
std::string decodeUtf8Lossy(std::string_view bytes);
// Whether bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);
// Removes Unicode white space and line breaks from both ends.
std::string trimWhitespace(std::string_view text);

// The order of a file browser: letters without regard to case, runs of digits
// by their value; ties broken by the plain bytes so the order is total.
bool naturalLess(std::string_view a, std::string_view b);

// text with every control character written as an escape ("\n", "\r",
// "\t", else "\x" and two hex digits; "\u0085" for the C1 controls), so that
// a name printed inside a line can neither end the line nor steer the
// terminal.
std::string escapeControls(std::string_view text);

// A JSON string literal.
std::string jsonQuote(std::string_view text);

// "2026-12-14T11:37:37Z" for t.
std::string isoUtc(std::time_t t);
// "20261214-113737" in local time for t.
std::string localStamp(std::time_t t);

// A new random version-4 UUID in its standard upper-case text form.
std::string newUuid();

// The file name extension as the platform reads it: the text after the last
// dot of the last component, none for names whose only dot is the first
// character or that end in a dot.
std::string pathExtension(std::string_view name);
// The name without its extension and its dot.
std::string deletingExtension(std::string_view name);

// A decimal integer of the whole text (optional sign), within 64 bits.
std::optional<int64_t> parseDecimal(std::string_view text);

}  // namespace talvo::setup
