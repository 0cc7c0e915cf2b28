#include "image/pe_image.h"

namespace talvo {

bool PeImage::Load(const std::string& path, GuestMemory& mem, std::string* error, uint32_t base,
                   const ImportResolver& resolver) {
  *this = PeImage();
  *error = "not implemented yet";
  return false;
}

bool PeImage::CodeSpan(uint32_t& lo, uint32_t& hi) const { return false; }

}  // namespace talvo
