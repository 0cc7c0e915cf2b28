/* mmwave.exe: plays a generated tone (44100 Hz, stereo, 16-bit) through
 * waveOut with two headers in turn (double buffering): each WOM_DONE
 * callback logs its header and sets an event, and the main loop refills the
 * header that came back. One block of silence follows the tone. Prints the
 * device's answers and the callback log, which does not depend on
 * scheduling. The test checks the bytes that reached the device. */
#include "w32_guest.h"

#define FRAMES 2205 /* 50 ms per block */
#define TONE_BLOCKS 20
#define BLOCKS (TONE_BLOCKS + 1)

static short samples[2][FRAMES * 2];
static WAVEHDR hdr[2];
static HWAVEOUT device;
static HANDLE done_event;
static unsigned phase;

/* The callback log: 'o' open, 'c' close, '0'/'1' the header of a WOM_DONE,
 * 'x' anything unexpected. */
static volatile char log_text[BLOCKS + 8];
static volatile LONG log_len;

static void log_put(char ch) {
  LONG i = InterlockedIncrement(&log_len) - 1;
  if (i < (LONG)sizeof log_text - 1) log_text[i] = ch;
}

static void CALLBACK wave_proc(HWAVEOUT hwo, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
  if (instance != 0x5EED || p2 != 0 || (device && hwo != device)) {
    log_put('x');
    return;
  }
  if (msg == WOM_OPEN) {
    log_put(p1 == 0 ? 'o' : 'x');
  } else if (msg == WOM_CLOSE) {
    log_put(p1 == 0 ? 'c' : 'x');
  } else if (msg == WOM_DONE) {
    WAVEHDR *h = (WAVEHDR *)p1;
    log_put(h == &hdr[0] ? '0' : h == &hdr[1] ? '1' : 'x');
    SetEvent(done_event);
  } else {
    log_put('x');
  }
}

/* One block of the tone: a parabolic sine, left channel offset so that no
 * frame is silent; the last block is silence. */
static void fill(int block, short *out) {
  for (int i = 0; i < FRAMES; i++) {
    if (block >= TONE_BLOCKS) {
      out[2 * i] = out[2 * i + 1] = 0;
      continue;
    }
    phase = (phase + 655) & 0xFFFF;
    int t = phase & 0x7FFF;
    int y = (t * (0x8000 - t)) >> 15;
    int s = (phase & 0x8000) ? -y : y;
    out[2 * i] = (short)(12000 + s);
    out[2 * i + 1] = (short)s;
  }
}

static void submit(int block) {
  int k = block % 2;
  fill(block, samples[k]);
  hdr[k].lpData = (LPSTR)samples[k];
  hdr[k].dwBufferLength = sizeof samples[k];
  hdr[k].dwFlags = 0;
  MMRESULT r = waveOutPrepareHeader(device, &hdr[k], sizeof hdr[k]);
  if (r != MMSYSERR_NOERROR) w32_kv("prepare failed", r);
  r = waveOutWrite(device, &hdr[k], sizeof hdr[k]);
  if (r != MMSYSERR_NOERROR) w32_kv("write failed", r);
}

int w32_main(void) {
  WAVEFORMATEX fmt = {0};
  WAVEOUTCAPSA caps;
  fmt.wFormatTag = WAVE_FORMAT_PCM;
  fmt.nChannels = 2;
  fmt.nSamplesPerSec = 44100;
  fmt.wBitsPerSample = 16;
  fmt.nBlockAlign = 4;
  fmt.nAvgBytesPerSec = 44100 * 4;
  done_event = CreateEventA(0, FALSE, FALSE, 0);

  w32_kv("caps", waveOutGetDevCapsA(WAVE_MAPPER, &caps, sizeof caps));
  w32_puts("name=");
  w32_puts(caps.szPname);
  w32_puts("\n");
  w32_kv("channels", caps.wChannels);
  w32_kv("query", waveOutOpen(0, WAVE_MAPPER, &fmt, 0, 0, WAVE_FORMAT_QUERY));
  fmt.wBitsPerSample = 24;
  w32_kv("query 24 bit", waveOutOpen(0, WAVE_MAPPER, &fmt, 0, 0, WAVE_FORMAT_QUERY));
  fmt.wBitsPerSample = 16;
  w32_kv("device 1", waveOutOpen(&device, 1, &fmt, 0, 0, 0));

  w32_kv("open", waveOutOpen(&device, WAVE_MAPPER, &fmt, (DWORD_PTR)wave_proc, 0x5EED, CALLBACK_FUNCTION));
  w32_kv("handle step", ((DWORD)(DWORD_PTR)device & 0xF) == 0);
  UINT id = 99;
  w32_kv("get id", waveOutGetID(device, &id));
  w32_kv("id", id);
  WAVEHDR loose = {0};
  loose.lpData = (LPSTR)samples[0];
  loose.dwBufferLength = 4;
  w32_kv("write unprepared", waveOutWrite(device, &loose, sizeof loose));

  submit(0);
  submit(1);
  w32_kv("close while playing", waveOutClose(device));
  int waits = 0;
  for (int block = 2; block < BLOCKS; block++) {
    while (!(hdr[block % 2].dwFlags & WHDR_DONE) && waits < 2000) {
      WaitForSingleObject(done_event, 50);
      waits++;
    }
    submit(block);
  }
  for (int k = 0; k < 2; k++)
    while (!(hdr[k].dwFlags & WHDR_DONE) && waits < 2000) {
      WaitForSingleObject(done_event, 50);
      waits++;
    }
  w32_kv("finished in time", waits < 2000);
  for (int k = 0; k < 2; k++) w32_kv("unprepare", waveOutUnprepareHeader(device, &hdr[k], sizeof hdr[k]));
  w32_kv("close", waveOutClose(device));
  w32_kv("close again", waveOutClose(device));
  log_text[log_len < (LONG)sizeof log_text ? log_len : (LONG)sizeof log_text - 1] = 0;
  w32_puts("callbacks=");
  w32_puts((const char *)log_text);
  w32_puts("\n");
  return 0;
}
