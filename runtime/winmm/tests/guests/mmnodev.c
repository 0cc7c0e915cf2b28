/* mmnodev.exe: what a game sees of wave output on a machine whose sound
 * cannot be used (no driver that works, a device that cannot be opened):
 * the number of devices, the answer of waveOutOpen, and that it goes on to
 * its normal end. With the argument "busy", a device that opened once and
 * then cannot be opened again (run_mmbusy.sh: SDL's disk driver, whose
 * file's folder C:\sound the game removes between the opens): taken by
 * another program, MMSYSERR_ALLOCATED (4). */
#include "w32_guest.h"

static void busy(const WAVEFORMATEX *fmt) {
  HWAVEOUT device = 0;
  w32_kv("open", waveOutOpen(&device, WAVE_MAPPER, fmt, 0, 0, CALLBACK_NULL));
  w32_kv("close", waveOutClose(device));
  w32_kv("file removed", DeleteFileA("C:\\sound\\device.raw") && RemoveDirectoryA("C:\\sound"));
  device = 0;
  w32_kv("open again", waveOutOpen(&device, WAVE_MAPPER, fmt, 0, 0, CALLBACK_NULL));
  w32_kv("handle", device != 0);
  w32_puts("went on\n");
}

int w32_main(void) {
  char mode[8];
  WAVEFORMATEX fmt = {0};
  fmt.wFormatTag = WAVE_FORMAT_PCM;
  fmt.nChannels = 2;
  fmt.nSamplesPerSec = 44100;
  fmt.wBitsPerSample = 16;
  fmt.nBlockAlign = 4;
  fmt.nAvgBytesPerSec = 44100 * 4;
  if (w32_streq(w32_arg(0, mode, sizeof mode), "busy")) {
    busy(&fmt);
    return 0;
  }
  w32_kv("devices", waveOutGetNumDevs());
  HWAVEOUT device = 0;
  w32_kv("open", waveOutOpen(&device, WAVE_MAPPER, &fmt, 0, 0, CALLBACK_NULL));
  w32_kv("handle", device != 0);
  w32_puts("went on\n");
  return 0;
}
