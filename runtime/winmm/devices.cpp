// winmm: joysticks and MIDI input, of which the emulated machine has none.
#include "runtime/core/hle.h"

namespace talvo::hle {
namespace {

// Each handler returns a constant and never looks at its context, so a caller's output buffers are
// left unwritten.
uint32_t hle_Zero(Ctx&) { return 0; }
uint32_t hle_NoDriver(Ctx&) { return 6; }   // MMSYSERR_NODRIVER
uint32_t hle_BadDevice(Ctx&) { return 2; }  // MMSYSERR_BADDEVICEID
uint32_t hle_BadHandle(Ctx&) { return 5; }  // MMSYSERR_INVALHANDLE

// The number after each name matches that function's Win32 parameter count, such as 5 for
// midiInOpen, even though the handlers read none.
Registrar r_joyGetNumDevs("winmm.dll", "joyGetNumDevs", 0, hle_Zero);
Registrar r_joyGetDevCapsA("winmm.dll", "joyGetDevCapsA", 3, hle_NoDriver);
Registrar r_joyGetPosEx("winmm.dll", "joyGetPosEx", 2, hle_NoDriver);
Registrar r_midiInGetNumDevs("winmm.dll", "midiInGetNumDevs", 0, hle_Zero);
Registrar r_midiInGetDevCapsA("winmm.dll", "midiInGetDevCapsA", 3, hle_BadDevice);
Registrar r_midiInOpen("winmm.dll", "midiInOpen", 5, hle_BadDevice);
// midiInOpen always fails, so no handle passed to these three can be valid.
Registrar r_midiInStart("winmm.dll", "midiInStart", 1, hle_BadHandle);
Registrar r_midiInStop("winmm.dll", "midiInStop", 1, hle_BadHandle);
Registrar r_midiInClose("winmm.dll", "midiInClose", 1, hle_BadHandle);

}  // namespace
}  // namespace talvo::hle
