// The three installer inputs, their known releases and their verification.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace talvo::setup {

// The engine's one error record: a sentence for the user.
class SetupError : public std::runtime_error {
 public:
  explicit SetupError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

enum class Input { ambt, vspr, patch };
inline constexpr std::array<Input, 3> kAllInputs = {Input::ambt, Input::vspr, Input::patch};

// "ambt", "vspr", "patch", and back (exact match only).
const char* inputText(Input input);
std::optional<Input> parseInput(const std::string& text);
// The wording of an input inside messages.
std::string inputName(Input input);

struct KnownInput {
  std::string label;
  std::optional<std::string> file;  // the file a folder input must hold
  int64_t size = -1;                // of the file that is hashed
  std::string sha256;               // 64 lower-case hex digits
};

// The table of accepted inputs, indexed by Input. It is linked in: the
// application links the game's table, a kit for another game links its own.
const std::array<KnownInput, 3>& knownInputTable();
inline const KnownInput& knownInput(Input input) { return knownInputTable()[static_cast<size_t>(input)]; }

// Thrown by sha256 when its stop flag was set.
struct CheckStopped : std::runtime_error {
  CheckStopped() : std::runtime_error("stopped") {}
};

// The SHA-256 of a file as 64 lower-case hex digits, read in 8 MiB chunks;
// progress gets done/size after each chunk when the size is at least 1.
// Throws std::system_error when the file cannot be opened or read, and
// CheckStopped before the next chunk once *stop is set.
std::string sha256(const std::string& path, const std::function<void(double)>& progress = {},
                   const std::atomic<bool>* stop = nullptr);

// The input's label when path holds its known release, else the sentence
// that tells the user what is wrong. A file whose size is none of the known
// inputs' is refused unread; setting *stop ends a check that is hashing.
using Verified = std::variant<std::string, SetupError>;
Verified verifyInput(Input input, const std::string& path, const std::function<void(double)>& progress = {},
                     const std::atomic<bool>* stop = nullptr);

}  // namespace talvo::setup
