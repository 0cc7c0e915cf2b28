/* mmnodev.exe: what a game sees of wave output on a machine whose sound
 * cannot be used (no driver that works, a device that cannot be opened):
 * the number of devices, the answer of waveOutOpen, and that it goes on to
 * its normal end. */
#include "w32_guest.h"

int w32_main(void) {
  WAVEFORMATEX fmt = {0};
  fmt.wFormatTag = WAVE_FORMAT_PCM;
  fmt.nChannels = 2;
  fmt.nSamplesPerSec = 44100;
  fmt.wBitsPerSample = 16;
  fmt.nBlockAlign = 4;
  fmt.nAvgBytesPerSec = 44100 * 4;
  w32_kv("devices", waveOutGetNumDevs());
  HWAVEOUT device = 0;
  w32_kv("open", waveOutOpen(&device, WAVE_MAPPER, &fmt, 0, 0, CALLBACK_NULL));
  w32_kv("handle", device != 0);
  w32_puts("went on\n");
  return 0;
}
