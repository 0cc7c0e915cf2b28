// winmm: wave output (waveOut*) on SDL3 audio. Each open device is an SDL
// audio stream bound to the default playback device; waveOutWrite appends a
// block's samples to it, and a playback thread per device reports a block
// done (WHDR_DONE, WOM_DONE) once the host has taken all but a small margin
// of it from the stream. Every device shares one mutex and condition
// variable; guest callbacks run without the mutex.
#include <SDL3/SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/lazy_mem.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/user32/user32.h"

namespace talvo {
namespace hle {
namespace {

constexpr uint32_t kNoError = 0, kBadDeviceId = 2, kAllocated = 4, kInvalHandle = 5, kNoDriver = 6, kNoMem = 7,
                   kInvalParam = 11;
constexpr uint32_t kBadFormat = 32, kStillPlaying = 33, kUnprepared = 34;
constexpr uint32_t kWomOpen = 0x3BB, kWomClose = 0x3BC, kWomDone = 0x3BD;
constexpr uint32_t kWaveFormatQuery = 0x1;
constexpr uint32_t kCallbackFunction = 0x30000, kCallbackEvent = 0x50000, kCallbackMask = 0x70000;
constexpr uint32_t kWaveMapper = 0xFFFFFFFFu;
constexpr uint32_t kWhdrDone = 0x1, kWhdrPrepared = 0x2, kWhdrBeginLoop = 0x4, kWhdrEndLoop = 0x8,
                   kWhdrInQueue = 0x10;
constexpr uint32_t kHdrData = 0, kHdrLength = 4, kHdrFlags = 16, kHdrMinSize = 32;
constexpr uint32_t kCapsSize = 52;

struct Block {
  uint32_t header;
  uint64_t end;  // bytes written up to and including this block
};

// One open device; never freed, so a waiting reset or a playback loop that
// has not yet seen the close can still read it.
struct Device {
  uint32_t handle;
  SDL_AudioStream* stream;
  uint32_t callback;
  uint32_t instance;
  uint32_t flags;
  std::deque<Block> queue;
  uint64_t written;
  uint32_t margin;  // bytes of a block that may still be queued when it is reported done
  bool resetting;
  bool closing;
  Thread* thread;
  std::thread::id host_id;
  int dump;  // AUDIO_DUMP descriptor, -1 for none
};

std::mutex& g_mu = *new std::mutex;
std::condition_variable& g_cv = *new std::condition_variable;
auto& g_devices = *new std::map<uint32_t, Device*>;
// The device of each playback thread, for the loop to find its own.
auto& g_by_thread = *new std::map<Thread*, Device*>;
uint32_t g_next_handle = 0x4D000010;

bool ValidDeviceId(uint32_t id) { return id == 0 || id == kWaveMapper; }

Device* Find(uint32_t handle) {
  auto it = g_devices.find(handle);
  return it == g_devices.end() ? nullptr : it->second;
}

// Exit handlers of the host (a test's process; the launcher ends with
// _exit) destroy what callbacks may use: registered with the audio start,
// this runs before them, ends every playback loop and waits for them (but
// for the exiting thread's own).
void StopAtExit() {
  std::unique_lock lock(g_mu);
  const std::thread::id self = std::this_thread::get_id();
  for (auto& [thread, d] : g_by_thread) d->closing = true;
  g_cv.notify_all();
  g_cv.wait_for(lock, std::chrono::seconds(10), [&] {
    for (auto& [thread, d] : g_by_thread)
      if (d->host_id != self) return false;
    return true;
  });
}

bool StartAudio() {
  static const bool ok = [] {
    std::atexit(StopAtExit);
    if (talvo::Background()) SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
    // The runtime keeps the process's signal dispositions.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
      WarnF("winmm: SDL audio init failed: %s; the game goes on without sound\n", SDL_GetError());
      return false;
    }
    return true;
  }();
  return ok;
}

// Set once the host's playback device has opened in this process.
std::atomic<bool> g_device_seen{false};

// Whether the host has a playback device that can be used: one that opens.
// (A driver may list a default device that is not there, as ALSA without a
// sound card does.)
bool HasPlaybackDevice() {
  if (!StartAudio()) return false;
  if (g_device_seen) return true;
  const SDL_AudioDeviceID id = SDL_OpenAudioDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, nullptr);
  if (id == 0) return false;
  SDL_CloseAudioDevice(id);
  g_device_seen = true;
  return true;
}

void Notify(Ctx& c, const Device& d, uint32_t message, uint32_t parameter) {
  switch (d.flags & kCallbackMask) {
    case kCallbackFunction:
      CallGuest(c, d.callback, {d.handle, message, d.instance, parameter, 0});
      break;
    case kCallbackEvent:
      SignalEventHandle(d.callback, false);
      break;
    default:
      break;
  }
}

// Unbuffered, so that nothing written is lost when the guest ends the
// process at once.
void DumpBytes(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

void PlaybackLoop(Thread* t) {
  std::unique_lock lock(g_mu);
  Device* d = g_by_thread.at(t);
  d->host_id = std::this_thread::get_id();
  for (;;) {
    if (d->closing) break;
    const int queued = SDL_GetAudioStreamQueued(d->stream);
    const uint64_t played = d->written - uint64_t(queued > 0 ? queued : 0);
    if (d->queue.empty() || !(d->resetting || played + d->margin >= d->queue.front().end)) {
      if (d->resetting && d->queue.empty()) {
        d->resetting = false;
        g_cv.notify_all();
      }
      g_cv.wait_for(lock, std::chrono::milliseconds(2));
      continue;
    }
    const uint32_t header = d->queue.front().header;
    d->queue.pop_front();
    Wr32(header + kHdrFlags, (Rd32(header + kHdrFlags) & ~kWhdrInQueue) | kWhdrDone);
    lock.unlock();
    {
      GuestSyncPoint sync;
      Notify(t->ctx, *d, kWomDone, header);
    }
    lock.lock();
  }
  // A reset still waiting must not wait for a loop that has ended.
  d->resetting = false;
  g_by_thread.erase(t);
  g_cv.notify_all();
  lock.unlock();
  ReleaseGuestThread(t);
}

// The emulated machine has one wave output device while the host has any.
uint32_t hle_waveOutGetNumDevs(Ctx&) { return HasPlaybackDevice() ? 1 : 0; }

uint32_t hle_waveOutGetDevCapsA(Ctx& c) {
  uint32_t id = Arg(c, 0);
  const uint32_t caps = Arg(c, 1), size = Arg(c, 2);
  {
    std::lock_guard lock(g_mu);
    if (Find(id)) id = 0;
  }
  if (!ValidDeviceId(id)) return kBadDeviceId;
  if (caps == 0) return kInvalParam;
  uint8_t out[kCapsSize] = {};
  const auto put16 = [&](uint32_t at, uint16_t v) { std::memcpy(out + at, &v, 2); };
  const auto put32 = [&](uint32_t at, uint32_t v) { std::memcpy(out + at, &v, 4); };
  put16(0, 1);                                // wMid
  put16(2, 2);                                // wPid
  put32(4, 1);                                // vDriverVersion
  std::memcpy(out + 8, "Speakers", 8);        // szPname, zero-padded to 32
  put32(40, 0xFFFFF);                         // dwFormats
  put16(44, 2);                               // wChannels
  std::memcpy(GPtr(caps), out, size < kCapsSize ? size : kCapsSize);
  return kNoError;
}

uint32_t hle_waveOutOpen(Ctx& c) {
  const uint32_t out = Arg(c, 0), id = Arg(c, 1), format = Arg(c, 2), callback = Arg(c, 3), instance = Arg(c, 4),
                 flags = Arg(c, 5);
  if (!ValidDeviceId(id)) return kBadDeviceId;
  if (flags & ~0x00070007u) FatalF("waveOutOpen: flags %08X are not implemented", flags);
  const uint32_t kind = flags & kCallbackMask;
  if (kind != 0 && kind != kCallbackFunction && kind != kCallbackEvent)
    FatalF("waveOutOpen: callback type %08X (window/thread) is not implemented", kind);
  if (format == 0) return kInvalParam;
  const uint16_t tag = Rd16(format + 0), channels = Rd16(format + 2), block_align = Rd16(format + 12),
                 bits = Rd16(format + 14);
  const uint32_t rate = Rd32(format + 4);
  if (tag != 1 || (channels != 1 && channels != 2) || (bits != 8 && bits != 16) || rate < 1000 || rate > 192000 ||
      block_align != channels * bits / 8)
    return kBadFormat;
  if (flags & kWaveFormatQuery) return kNoError;
  if (out == 0) return kInvalParam;
  // A machine without sound is no reason to end the game: Windows answers
  // MMSYSERR_NODRIVER, and the game goes on silent (waveOutOpen, Windows
  // docs).
  if (!StartAudio()) return kNoDriver;

  SDL_AudioSpec spec{};
  spec.format = bits == 8 ? SDL_AUDIO_U8 : SDL_AUDIO_S16LE;
  spec.channels = channels;
  spec.freq = int(rate);
  SDL_AudioStream* stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
  if (!stream) {
    // A device that opened before, or that says it is busy, is taken (by
    // another program); otherwise there is none to play on.
    const std::string error = SDL_GetError();
    WarnF("winmm: cannot open the playback device: %s; the game goes on without sound\n", error.c_str());
    return g_device_seen || error.find("busy") != std::string::npos ? kAllocated : kNoDriver;
  }
  g_device_seen = true;
  SDL_ResumeAudioStreamDevice(stream);

  auto* d = new Device{};
  d->stream = stream;
  d->margin = 16u * block_align;
  d->callback = callback;
  d->instance = instance;
  d->flags = flags;
  d->dump = -1;
  if (const char* path = Env("AUDIO_DUMP"); path && *path) {
    d->dump = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (d->dump >= 0)
      WarnF("winmm: dumping wave output (PCM %u Hz, %u ch, %u bit) to %s\n", rate, unsigned(channels),
            unsigned(bits), path);
  }
  d->thread = CreateGuestThread(0x40000);
  {
    std::lock_guard lock(g_mu);
    d->handle = g_next_handle;
    g_next_handle += 16;
    g_devices[d->handle] = d;
    g_by_thread[d->thread] = d;
  }
  if (!StartServiceThread(d->thread, PlaybackLoop)) {
    // No host thread to play on (`ulimit -u`, address space): the device
    // is not opened, as Windows answers when it has no memory for it.
    {
      std::lock_guard lock(g_mu);
      g_devices.erase(d->handle);
      g_by_thread.erase(d->thread);
    }
    WarnF("winmm: no thread to play on; the game goes on without sound\n");
    SDL_DestroyAudioStream(d->stream);
    if (d->dump >= 0) close(d->dump);
    ReleaseGuestThread(d->thread);
    delete d;
    return kNoMem;
  }
  const char* driver = SDL_GetCurrentAudioDriver();
  WarnF("winmm: wave output %u Hz, %u ch, %u bit on SDL driver '%s'\n", rate, unsigned(channels), unsigned(bits),
        driver ? driver : "");
  Wr32(out, d->handle);
  Notify(c, *d, kWomOpen, 0);
  return kNoError;
}

// The checks waveOutPrepareHeader, waveOutUnprepareHeader and waveOutWrite
// share; 0 when the header may be used.
uint32_t CheckHeader(Device* d, uint32_t header, uint32_t size) {
  if (!d) return kInvalHandle;
  if (header == 0 || size < kHdrMinSize) return kInvalParam;
  return kNoError;
}

uint32_t hle_waveOutPrepareHeader(Ctx& c) {
  const uint32_t header = Arg(c, 1);
  std::lock_guard lock(g_mu);
  if (uint32_t e = CheckHeader(Find(Arg(c, 0)), header, Arg(c, 2))) return e;
  Wr32(header + kHdrFlags, Rd32(header + kHdrFlags) | kWhdrPrepared);
  return kNoError;
}

uint32_t hle_waveOutUnprepareHeader(Ctx& c) {
  const uint32_t header = Arg(c, 1);
  std::lock_guard lock(g_mu);
  if (uint32_t e = CheckHeader(Find(Arg(c, 0)), header, Arg(c, 2))) return e;
  const uint32_t flags = Rd32(header + kHdrFlags);
  if (flags & kWhdrInQueue) return kStillPlaying;
  Wr32(header + kHdrFlags, flags & ~kWhdrPrepared);
  return kNoError;
}

uint32_t hle_waveOutWrite(Ctx& c) {
  GuestSyncPoint sync;
  const uint32_t header = Arg(c, 1);
  std::lock_guard lock(g_mu);
  Device* d = Find(Arg(c, 0));
  if (uint32_t e = CheckHeader(d, header, Arg(c, 2))) return e;
  const uint32_t flags = Rd32(header + kHdrFlags);
  if (!(flags & kWhdrPrepared)) return kUnprepared;
  if (flags & kWhdrInQueue) return kStillPlaying;
  if (flags & (kWhdrBeginLoop | kWhdrEndLoop))
    FatalF("waveOutWrite: looping blocks (WHDR_BEGINLOOP/ENDLOOP) are not implemented");
  Wr32(header + kHdrFlags, (flags & ~kWhdrDone) | kWhdrInQueue);
  const uint32_t data = Rd32(header + kHdrData), length = Rd32(header + kHdrLength);
  if (length != 0) {
    lazy::Touch(data, length);
    SDL_PutAudioStreamData(d->stream, GPtr(data), int(length));
    if (d->dump >= 0) DumpBytes(d->dump, GPtr(data), length);
  }
  d->written += length;
  d->queue.push_back({header, d->written});
  g_cv.notify_all();
  return kNoError;
}

uint32_t hle_waveOutReset(Ctx& c) {
  GuestSyncPoint sync;
  std::unique_lock lock(g_mu);
  Device* d = Find(Arg(c, 0));
  if (!d) return kInvalHandle;
  SDL_ClearAudioStream(d->stream);
  d->resetting = true;
  g_cv.notify_all();
  // The playback thread resetting from a WOM_DONE callback cannot wait for
  // itself; anyone else waits until every queued block was returned, or
  // until the device was closed meanwhile.
  if (std::this_thread::get_id() != d->host_id)
    g_cv.wait(lock, [d] { return !d->resetting || d->closing; });
  return kNoError;
}

uint32_t hle_waveOutGetID(Ctx& c) {
  const uint32_t out = Arg(c, 1);
  std::lock_guard lock(g_mu);
  if (!Find(Arg(c, 0))) return kInvalHandle;
  if (out == 0) return kInvalParam;
  Wr32(out, 0);
  return kNoError;
}

uint32_t hle_waveOutClose(Ctx& c) {
  GuestSyncPoint sync;
  Device* d;
  {
    std::lock_guard lock(g_mu);
    d = Find(Arg(c, 0));
    if (!d) return kInvalHandle;
    if (!d->queue.empty()) return kStillPlaying;
    g_devices.erase(d->handle);
    d->closing = true;
    g_cv.notify_all();
  }
  SDL_DestroyAudioStream(d->stream);
  if (d->dump >= 0) close(d->dump);
  Notify(c, *d, kWomClose, 0);
  return kNoError;
}

Registrar r_waveOutGetNumDevs("winmm.dll", "waveOutGetNumDevs", 0, hle_waveOutGetNumDevs);
Registrar r_waveOutGetDevCapsA("winmm.dll", "waveOutGetDevCapsA", 3, hle_waveOutGetDevCapsA);
Registrar r_waveOutOpen("winmm.dll", "waveOutOpen", 6, hle_waveOutOpen);
Registrar r_waveOutPrepareHeader("winmm.dll", "waveOutPrepareHeader", 3, hle_waveOutPrepareHeader);
Registrar r_waveOutUnprepareHeader("winmm.dll", "waveOutUnprepareHeader", 3, hle_waveOutUnprepareHeader);
Registrar r_waveOutWrite("winmm.dll", "waveOutWrite", 3, hle_waveOutWrite);
Registrar r_waveOutReset("winmm.dll", "waveOutReset", 1, hle_waveOutReset);
Registrar r_waveOutGetID("winmm.dll", "waveOutGetID", 2, hle_waveOutGetID);
Registrar r_waveOutClose("winmm.dll", "waveOutClose", 1, hle_waveOutClose);

}  // namespace
}  // namespace hle
}  // namespace talvo
