// The keyboard the guest sees: key state by virtual key (written by the host
// event handling, read on any thread), and the table of the US English PC
// keyboard with its scan codes, extended flags, characters and key names,
// behind GetKeyState, GetAsyncKeyState, MapVirtualKeyA, VkKeyScanA,
// GetKeyNameTextA and GetKeyboardLayout.
#include "runtime/core/hle.h"
#include "runtime/user32/user32.h"

namespace talvo {

// Each array has one byte per virtual key. SetKey writes 0 or 1 and, only as a key goes from up to
// down, flips its toggle and marks it pressed, so auto-repeat does neither. Shift, Ctrl and Alt
// are kept under both their left or right code and the generic one (0xA0 and 0x10). The bytes are
// atomic one by one, not as a set: another thread may see the toggle change before the down state.
std::array<std::atomic<uint8_t>, 256> g_key_down{}, g_key_toggled{}, g_key_pressed_since{};

namespace {

using hle::Arg;

// ext is 1 for keys sent with the extended flag, which tells apart two keys sharing a scan code.
// plain and shifted are the characters without and with Shift, 0 where the key types none.
struct Key {
  uint8_t vk, scan, ext, plain, shifted;
  const char* name;
};

// In this order: lookups take the first row that fits.
constexpr Key kKeys[] = {
    {0x1B, 0x01, 0, 0, 0, "Esc"},          {0x31, 0x02, 0, '1', '!', "1"},
    {0x32, 0x03, 0, '2', '@', "2"},        {0x33, 0x04, 0, '3', '#', "3"},
    {0x34, 0x05, 0, '4', '$', "4"},        {0x35, 0x06, 0, '5', '%', "5"},
    {0x36, 0x07, 0, '6', '^', "6"},        {0x37, 0x08, 0, '7', '&', "7"},
    {0x38, 0x09, 0, '8', '*', "8"},        {0x39, 0x0A, 0, '9', '(', "9"},
    {0x30, 0x0B, 0, '0', ')', "0"},        {0xBD, 0x0C, 0, '-', '_', "-"},
    {0xBB, 0x0D, 0, '=', '+', "="},        {0x08, 0x0E, 0, 0x08, 0x08, "Backspace"},
    {0x09, 0x0F, 0, 0x09, 0x09, "Tab"},    {0x51, 0x10, 0, 'q', 'Q', "Q"},
    {0x57, 0x11, 0, 'w', 'W', "W"},        {0x45, 0x12, 0, 'e', 'E', "E"},
    {0x52, 0x13, 0, 'r', 'R', "R"},        {0x54, 0x14, 0, 't', 'T', "T"},
    {0x59, 0x15, 0, 'y', 'Y', "Y"},        {0x55, 0x16, 0, 'u', 'U', "U"},
    {0x49, 0x17, 0, 'i', 'I', "I"},        {0x4F, 0x18, 0, 'o', 'O', "O"},
    {0x50, 0x19, 0, 'p', 'P', "P"},        {0xDB, 0x1A, 0, '[', '{', "["},
    {0xDD, 0x1B, 0, ']', '}', "]"},        {0x0D, 0x1C, 0, 0x0D, 0x0D, "Enter"},
    {0x11, 0x1D, 0, 0, 0, "Ctrl"},         {0x41, 0x1E, 0, 'a', 'A', "A"},
    {0x53, 0x1F, 0, 's', 'S', "S"},        {0x44, 0x20, 0, 'd', 'D', "D"},
    {0x46, 0x21, 0, 'f', 'F', "F"},        {0x47, 0x22, 0, 'g', 'G', "G"},
    {0x48, 0x23, 0, 'h', 'H', "H"},        {0x4A, 0x24, 0, 'j', 'J', "J"},
    {0x4B, 0x25, 0, 'k', 'K', "K"},        {0x4C, 0x26, 0, 'l', 'L', "L"},
    {0xBA, 0x27, 0, ';', ':', ";"},        {0xDE, 0x28, 0, '\'', '"', "'"},
    {0xC0, 0x29, 0, '`', '~', "`"},        {0x10, 0x2A, 0, 0, 0, "Shift"},
    {0xDC, 0x2B, 0, '\\', '|', "\\"},      {0x5A, 0x2C, 0, 'z', 'Z', "Z"},
    {0x58, 0x2D, 0, 'x', 'X', "X"},        {0x43, 0x2E, 0, 'c', 'C', "C"},
    {0x56, 0x2F, 0, 'v', 'V', "V"},        {0x42, 0x30, 0, 'b', 'B', "B"},
    {0x4E, 0x31, 0, 'n', 'N', "N"},        {0x4D, 0x32, 0, 'm', 'M', "M"},
    {0xBC, 0x33, 0, ',', '<', ","},        {0xBE, 0x34, 0, '.', '>', "."},
    {0xBF, 0x35, 0, '/', '?', "/"},        {0x10, 0x36, 0, 0, 0, "Right Shift"},
    {0x6A, 0x37, 0, '*', '*', "Num *"},    {0x12, 0x38, 0, 0, 0, "Alt"},
    {0x20, 0x39, 0, ' ', ' ', "Space"},    {0x14, 0x3A, 0, 0, 0, "Caps Lock"},
    {0x70, 0x3B, 0, 0, 0, "F1"},           {0x71, 0x3C, 0, 0, 0, "F2"},
    {0x72, 0x3D, 0, 0, 0, "F3"},           {0x73, 0x3E, 0, 0, 0, "F4"},
    {0x74, 0x3F, 0, 0, 0, "F5"},           {0x75, 0x40, 0, 0, 0, "F6"},
    {0x76, 0x41, 0, 0, 0, "F7"},           {0x77, 0x42, 0, 0, 0, "F8"},
    {0x78, 0x43, 0, 0, 0, "F9"},           {0x79, 0x44, 0, 0, 0, "F10"},
    {0x90, 0x45, 0, 0, 0, "Num Lock"},     {0x91, 0x46, 0, 0, 0, "Scroll Lock"},
    {0x24, 0x47, 0, 0, 0, "Num 7"},        {0x26, 0x48, 0, 0, 0, "Num 8"},
    {0x21, 0x49, 0, 0, 0, "Num 9"},        {0x6D, 0x4A, 0, '-', '-', "Num -"},
    {0x25, 0x4B, 0, 0, 0, "Num 4"},        {0x0C, 0x4C, 0, 0, 0, "Num 5"},
    {0x27, 0x4D, 0, 0, 0, "Num 6"},        {0x6B, 0x4E, 0, '+', '+', "Num +"},
    {0x23, 0x4F, 0, 0, 0, "Num 1"},        {0x28, 0x50, 0, 0, 0, "Num 2"},
    {0x22, 0x51, 0, 0, 0, "Num 3"},        {0x2D, 0x52, 0, 0, 0, "Num 0"},
    {0x2E, 0x53, 0, 0, 0, "Num Del"},      {0x7A, 0x57, 0, 0, 0, "F11"},
    {0x7B, 0x58, 0, 0, 0, "F12"},          {0x0D, 0x1C, 1, 0x0D, 0x0D, "Num Enter"},
    {0x11, 0x1D, 1, 0, 0, "Right Ctrl"},   {0x6F, 0x35, 1, '/', '/', "Num /"},
    {0x2C, 0x37, 1, 0, 0, "Prnt Scrn"},    {0x12, 0x38, 1, 0, 0, "Right Alt"},
    {0x13, 0x45, 1, 0, 0, "Pause"},        {0x24, 0x47, 1, 0, 0, "Home"},
    {0x26, 0x48, 1, 0, 0, "Up"},           {0x21, 0x49, 1, 0, 0, "Page Up"},
    {0x25, 0x4B, 1, 0, 0, "Left"},         {0x27, 0x4D, 1, 0, 0, "Right"},
    {0x23, 0x4F, 1, 0, 0, "End"},          {0x28, 0x50, 1, 0, 0, "Down"},
    {0x22, 0x51, 1, 0, 0, "Page Down"},    {0x2D, 0x52, 1, 0, 0, "Insert"},
    {0x2E, 0x53, 1, 0, 0, "Delete"},       {0x5B, 0x5B, 1, 0, 0, "Left Windows"},
    {0x5C, 0x5C, 1, 0, 0, "Right Windows"}, {0x5D, 0x5D, 1, 0, 0, "Application"},
};
static_assert(sizeof kKeys / sizeof kKeys[0] == 104);

// The numeric keypad with num lock on: {vk, scan}.
constexpr uint8_t kNumpadVk[11][2] = {{0x67, 0x47}, {0x68, 0x48}, {0x69, 0x49}, {0x64, 0x4B},
                                      {0x65, 0x4C}, {0x66, 0x4D}, {0x61, 0x4F}, {0x62, 0x50},
                                      {0x63, 0x51}, {0x60, 0x52}, {0x6E, 0x53}};

// Several codes have two rows and the earlier wins: 0x0D finds Enter, not Num Enter, and 0x25
// finds "Num 4", not "Left".
const Key* ByVk(uint8_t vk) {
  for (const Key& k : kKeys)
    if (k.vk == vk) return &k;
  return nullptr;
}

const Key* BySc(uint8_t scan, bool ext) {
  for (const Key& k : kKeys)
    if (k.scan == scan && bool(k.ext) == ext) return &k;
  return nullptr;
}

}  // namespace

// Writes *ext on every path, so the pointer must not be null. An unknown key gives 0 with the flag
// clear.
uint8_t ScanCodeForVk(uint8_t vk, bool* ext) {
  *ext = false;
  // The table holds modifiers only under their generic codes, so the left and right ones are
  // answered here.
  switch (vk) {
    case 0xA0: return 0x2A;
    case 0xA1: return 0x36;
    case 0xA2: return 0x1D;
    case 0xA3: *ext = true; return 0x1D;
    case 0xA4: return 0x38;
    case 0xA5: *ext = true; return 0x38;
    default: break;
  }
  for (const auto& p : kNumpadVk)
    if (p[0] == vk) return p[1];
  // These codes, Page Up (0x21) to Delete (0x2E), must be tried before ByVk, which would return
  // the keypad's row: 0x25 has to give 0x4B with the flag set, not clear.
  if (vk >= 33 && vk <= 46)
    for (const Key& k : kKeys)
      if (k.vk == vk && k.ext) {
        *ext = true;
        return k.scan;
      }
  if (const Key* k = ByVk(vk)) {
    *ext = k->ext != 0;
    return k->scan;
  }
  return 0;
}

namespace {

uint32_t hle_GetKeyState(Ctx& c) {
  const uint8_t vk = uint8_t(Arg(c, 0));
  // The top bit makes the guest's 16-bit result negative while the key is down; a key both down
  // and toggled gives 0xFF81.
  return (g_key_down[vk] ? 0xFF80u : 0) + (g_key_toggled[vk] ? 1u : 0);
}

uint32_t hle_GetAsyncKeyState(Ctx& c) {
  const uint8_t vk = uint8_t(Arg(c, 0));
  // The exchange reads and clears the mark in one step, so each press is reported to one caller
  // only. A key tapped between two polls still gives 1; one held gives 0x8001, then 0x8000.
  return (g_key_down[vk] ? 0x8000u : 0) + (g_key_pressed_since[vk].exchange(0) ? 1u : 0);
}

uint32_t hle_MapVirtualKeyA(Ctx& c) {
  const uint32_t code = Arg(c, 0), type = Arg(c, 1);
  switch (type) {
    case 0: {
      bool ext;
      // The extended flag is dropped, so Left (0x25) and keypad 4 (0x64) both give 0x4B.
      return code <= 0xFF ? ScanCodeForVk(uint8_t(code), &ext) : 0;
    }
    case 1:
    case 3: {
      // Without this check the narrowing below would turn 0x11E into 0x1E, the A key.
      if (code > 0xFF) return 0;
      // Type 3 tells left from right: 0x1D gives 0xA2 here, but 0x11 from the table for type 1.
      if (type == 3) switch (code) {
          case 0x1D: return 0xA2;
          case 0x2A: return 0xA0;
          case 0x36: return 0xA1;
          case 0x38: return 0xA4;
          default: break;
        }
      const Key* k = BySc(uint8_t(code), false);
      return k ? k->vk : 0;
    }
    case 2: {
      // The table would give the lower-case letter.
      if (code >= 'A' && code <= 'Z') return code;
      // Keypad digits have no rows under these codes; 0x67 - 48 is 0x37, '7'.
      for (const auto& p : kNumpadVk)
        if (p[0] == code) return code == 0x6E ? 0x2E : code - 48;
      const Key* k = code <= 0xFF ? ByVk(uint8_t(code)) : nullptr;
      return k ? k->plain : 0;
    }
    default:
      return 0;
  }
}

uint32_t hle_VkKeyScanA(Ctx& c) {
  const uint8_t ch = uint8_t(Arg(c, 0));
  // The main keys' rows come before the keypad's, so '*' gives 0x138 (Shift and 8), not 0x6A. Zero
  // is refused because it marks a key without a character and would match Esc.
  for (const Key& k : kKeys) {
    if (k.ext) continue;
    if (k.plain == ch && ch != 0) return k.vk;
    if (k.shifted == ch && ch != 0) return k.vk + 0x100u;
  }
  return 0xFFFF;
}

uint32_t hle_GetKeyNameTextA(Ctx& c) {
  const uint32_t lparam = Arg(c, 0), buffer = Arg(c, 1), size = Arg(c, 2);
  // Takes lParam as key messages carry it, scan code in bits 16 to 23 and extended flag in bit 24:
  // 0x014B0000 names "Left", 0x004B0000 "Num 4".
  const Key* k = BySc(uint8_t(lparam >> 16), (lparam >> 24) & 1);
  if (!k) return 0;
  return CopyTextOut(buffer, size, k->name);
}

// US English (0x0409) in both halves, whichever thread is asked about.
uint32_t hle_GetKeyboardLayout(Ctx&) { return 0x04090409; }

// The number is the API's parameter count, given even where the handler reads none, as for
// GetKeyboardLayout.
hle::Registrar r1("user32.dll", "GetKeyState", 1, hle_GetKeyState);
hle::Registrar r2("user32.dll", "GetAsyncKeyState", 1, hle_GetAsyncKeyState);
hle::Registrar r3("user32.dll", "MapVirtualKeyA", 2, hle_MapVirtualKeyA);
hle::Registrar r4("user32.dll", "VkKeyScanA", 1, hle_VkKeyScanA);
hle::Registrar r5("user32.dll", "GetKeyNameTextA", 3, hle_GetKeyNameTextA);
hle::Registrar r6("user32.dll", "GetKeyboardLayout", 1, hle_GetKeyboardLayout);

}  // namespace
}  // namespace talvo
