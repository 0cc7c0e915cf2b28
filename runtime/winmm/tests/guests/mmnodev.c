/* mmnodev.exe: what a game sees of wave output on a machine whose sound
 * cannot be used (no driver that works, a device that cannot be opened):
 * the number of devices, the answer of waveOutOpen, and that it goes on to
 * its normal end. With the argument "busy", a device that opened once and
 * then cannot be opened again (run_mmbusy.sh: SDL's disk driver, whose
 * file's folder C:\sound the game removes between the opens): taken by
 * another program, MMSYSERR_ALLOCATED (4). With "stuck", a host device
 * whose open never returns (run_mmstuck.sh: its FIFO has no reader): every
 * call returns, the first within 4 s (SDL's bound of 2 s, with room for a
 * loaded machine) and each after it within half a second, which a game
 * does not feel as a hang (a call over its bound is printed); the device
 * counts as present, its blocks come back on the clock, and the game goes
 * on. */
#include "w32_guest.h"

static DWORD call_start;
static int calls;

static void timed(void) { call_start = GetTickCount(); }

/* Ends the call timed() began: prints it when it took too long. */
static void took(const char *what) {
  DWORD ms = GetTickCount() - call_start;
  if (ms >= (calls++ == 0 ? 4000u : 500u)) {
    w32_puts("slow ");
    w32_kv(what, (long)ms);
  }
}

#define TIMED(what, expr) (timed(), tmp = (expr), took(what), tmp)

static void stuck(const WAVEFORMATEX *fmt) {
  long tmp;
  static short samples[4][2205 * 2]; /* 50 ms each */
  static WAVEHDR hdr[4];
  WAVEOUTCAPSA caps;
  HWAVEOUT device = 0;
  w32_kv("devices", TIMED("waveOutGetNumDevs", waveOutGetNumDevs()));
  w32_kv("devices again", TIMED("waveOutGetNumDevs again", waveOutGetNumDevs()));
  w32_kv("caps", TIMED("waveOutGetDevCapsA", waveOutGetDevCapsA(WAVE_MAPPER, &caps, sizeof caps)));
  w32_kv("open", TIMED("waveOutOpen", waveOutOpen(&device, WAVE_MAPPER, fmt, 0, 0, CALLBACK_NULL)));
  w32_kv("handle", device != 0);
  int failed = 0;
  for (int k = 0; k < 4; k++) {
    hdr[k].lpData = (LPSTR)samples[k];
    hdr[k].dwBufferLength = sizeof samples[k];
    failed |= TIMED("waveOutPrepareHeader", waveOutPrepareHeader(device, &hdr[k], sizeof hdr[k]));
    failed |= TIMED("waveOutWrite", waveOutWrite(device, &hdr[k], sizeof hdr[k]));
  }
  w32_kv("written", !failed);
  /* waveOutWrite's documentation: the device sets WHDR_DONE once it has
   * finished with the block; a game waits for it. */
  int waits = 0;
  for (int k = 0; k < 4; k++)
    while (!(hdr[k].dwFlags & WHDR_DONE) && waits < 1000) {
      Sleep(10);
      waits++;
    }
  w32_kv("blocks done", waits < 1000);
  for (int k = 0; k < 4; k++) failed |= waveOutUnprepareHeader(device, &hdr[k], sizeof hdr[k]);
  w32_kv("unprepared", !failed);
  w32_kv("reset", TIMED("waveOutReset", waveOutReset(device)));
  w32_kv("close", TIMED("waveOutClose", waveOutClose(device)));
  device = 0;
  w32_kv("open again", TIMED("waveOutOpen again", waveOutOpen(&device, WAVE_MAPPER, fmt, 0, 0, CALLBACK_NULL)));
  w32_kv("close again", TIMED("waveOutClose again", waveOutClose(device)));
  w32_kv("devices at the end", TIMED("waveOutGetNumDevs at the end", waveOutGetNumDevs()));
  w32_puts("went on\n");
}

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
  w32_arg(0, mode, sizeof mode);
  if (w32_streq(mode, "busy")) {
    busy(&fmt);
    return 0;
  }
  if (w32_streq(mode, "stuck")) {
    stuck(&fmt);
    return 0;
  }
  w32_kv("devices", waveOutGetNumDevs());
  HWAVEOUT device = 0;
  w32_kv("open", waveOutOpen(&device, WAVE_MAPPER, &fmt, 0, 0, CALLBACK_NULL));
  w32_kv("handle", device != 0);
  w32_puts("went on\n");
  return 0;
}
