// Arbitrary bytes must be read as a record or refused, never read out of
// bounds; a record read back writes and reads again to the same fields.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hlsl/program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Half the inputs get a valid head, so the reader gets past the magic.
  std::vector<uint8_t> bytes;
  if (size > 0 && (data[0] & 1)) {
    bytes = {'Z', 'H', 'L', 'S', 1, 0, 0, 0};
    bytes.insert(bytes.end(), data + 1, data + size);
  } else {
    bytes.assign(data, data + size);
  }
  talvo::hlsl::Program p;
  if (!talvo::hlsl::Deserialize(bytes.data(), bytes.size(), &p)) return 0;
  std::vector<uint8_t> again = talvo::hlsl::Serialize(p);
  talvo::hlsl::Program q;
  if (!talvo::hlsl::Deserialize(again.data(), again.size(), &q)) std::abort();
  if (talvo::hlsl::Serialize(q) != again) std::abort();
  return 0;
}
