// winmm: wave output (waveOut*) on SDL3 audio. Each open device is an SDL
// audio stream bound to the default playback device; waveOutWrite appends a
// block's samples to it, and a playback thread per device reports a block
// done (WHDR_DONE, WOM_DONE) once the host has taken all but a small margin
// of it from the stream. Every device shares one mutex and condition
// variable; guest callbacks run without the mutex.
//
// A host device can stop taking data (a stalled output, a headset that
// hangs) while SDL's device thread holds the device's lock: any SDL call
// that takes that lock (opening, closing a stream) then waits for as long
// as the device does; and its open can itself never return (a sound daemon
// that hangs, a device file whose open blocks), as can SDL's audio start.
// So every SDL call that can wait for the host's device (the start, the
// look for a device, a stream's open and close) runs on a thread of its own
// that the game waits for only a bounded time (a stuck one is left
// behind), and a device that has not pulled from its stream for a while is
// taken as stalled: its queued sound is dropped and its blocks complete on
// the clock, at the stream's own rate, until it pulls again.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/host_threads.h"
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

// How long a device may go without pulling from its stream before it counts
// as stalled; far above any device period, so that a busy machine that is
// merely late drops nothing.
constexpr int64_t kStallNs = 500'000'000;
// How long the game waits for SDL to start, to open or to close a stream;
// past that the call goes on without it (an open attaches its stream when
// it comes). Once an SDL call is known to be stuck, or a device stalled,
// every later wait is only a moment the game does not feel.
constexpr auto kSdlWait = std::chrono::seconds(2);
constexpr auto kStuckWait = std::chrono::milliseconds(50);

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
  uint32_t byte_rate;
  // What counts as played: the bytes the device took from the stream, plus
  // dropped bytes (debt) paid off at byte_rate from pay_ns on.
  uint64_t played;
  uint64_t debt;
  int64_t pay_ns;
  // Bytes put into the stream, and removed from it by clears, since it was
  // attached; taken: what the device had taken at the last look.
  uint64_t fed, cleared, taken;
  std::atomic<int64_t> pulled_ns;  // when the device last asked the stream for data
  bool stalled;
  bool opening;  // the stream's open has not come back
  bool open_failed;
  std::string open_error;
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

// SDL calls still running past their bound (a stuck device).
std::atomic<int> g_sdl_stuck{0};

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

// Called by SDL's device thread each time it asks the stream for data.
void SDLCALL OnPull(void* userdata, SDL_AudioStream*, int, int) {
  static_cast<Device*>(userdata)->pulled_ns.store(NowNs(), std::memory_order_relaxed);
}

// Empties the device's stream; what was in it is not counted as taken.
void ClearStream(Device* d) {
  if (!d->stream) return;
  SDL_ClearAudioStream(d->stream);
  const int queued = SDL_GetAudioStreamQueued(d->stream);
  d->cleared = d->fed - d->taken - uint64_t(queued > 0 ? queued : 0);
}

// Brings d->played up to date: what the device took since the last look,
// and the dropped bytes' time that has passed. A device that has not pulled
// for kStallNs is stalled: its stream is emptied into the debt and the
// game's writes go to the debt too, until it pulls again.
void Advance(Device* d, int64_t now) {
  if (d->stream) {
    const int queued = SDL_GetAudioStreamQueued(d->stream);
    const uint64_t taken = d->fed - d->cleared - uint64_t(queued > 0 ? queued : 0);
    if (taken > d->taken) {
      d->played += taken - d->taken;
      d->taken = taken;
    }
  }
  const int64_t pulled = d->pulled_ns.load(std::memory_order_relaxed);
  if (d->stalled && d->stream && now - pulled < kStallNs) {
    d->stalled = false;
    WarnF("winmm: the playback device takes sound again\n");
  } else if (!d->stalled && (!d->stream || now - pulled >= kStallNs)) {
    if (d->stream)
      WarnF("winmm: the playback device has taken no sound for %d ms; its sound is dropped and blocks complete "
            "on time until it takes sound again\n",
            int((now - pulled) / 1000000));
    d->stalled = true;
    const uint64_t before = d->fed - d->cleared - d->taken;
    ClearStream(d);
    if (d->debt == 0) d->pay_ns = d->stream ? pulled : now;
    d->debt += before;
  }
  if (d->debt == 0) {
    d->pay_ns = now;
    return;
  }
  const uint64_t due = now > d->pay_ns ? uint64_t(now - d->pay_ns) * d->byte_rate / 1000000000u : 0;
  if (due >= d->debt) {
    d->played += d->debt;
    d->debt = 0;
    d->pay_ns = now;
  } else if (due > 0) {
    d->played += due;
    d->debt -= due;
    d->pay_ns += int64_t(due * 1000000000u / d->byte_rate);
  }
}

void PlaybackLoop(Thread* t) {
  std::unique_lock lock(g_mu);
  Device* d = g_by_thread.at(t);
  d->host_id = std::this_thread::get_id();
  for (;;) {
    if (d->closing) break;
    Advance(d, NowNs());
    if (d->queue.empty() || !(d->resetting || d->played + d->margin >= d->queue.front().end)) {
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

// Runs fn on a thread of its own and waits for it at most kSdlWait (only
// kStuckWait when the device is known to be stuck: an SDL call already is,
// or stuck is true); false when it has not finished by then. Without a
// thread to spare, fn runs here, unless the device is known to be stuck (it
// is then not run).
template <typename Fn>
bool RunBounded(bool stuck, Fn fn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  stuck = stuck || g_sdl_stuck.load() > 0;
  const std::chrono::milliseconds wait = stuck ? kStuckWait : kSdlWait;
  const int r = TryStartRuntimeThread(512 * 1024, [st, fn]() mutable {
    fn();
    std::lock_guard lock(st->mu);
    if (!st->done) {
      st->done = true;
      st->cv.notify_all();
    } else {
      g_sdl_stuck--;  // it was given up on, and has now come back
    }
  });
  if (r != 0) {
    if (stuck) return false;
    fn();
    return true;
  }
  std::unique_lock lock(st->mu);
  st->cv.wait_for(lock, wait, [&] { return st->done; });
  if (st->done) return true;
  st->done = true;  // the thread, when it ends, counts itself off
  g_sdl_stuck++;
  return false;
}

// Whether the host's device is known not to answer: an SDL call is stuck,
// or a device that has a stream stopped pulling from it (every device is
// bound to the same host device). Called with g_mu held.
bool HostStuck() {
  if (g_sdl_stuck.load() > 0) return true;
  for (auto& [handle, d] : g_devices)
    if (d->stalled && d->stream) return true;
  return false;
}

enum AudioState { kAudioStarting, kAudioOn, kAudioOff };
int g_audio = kAudioStarting;  // under g_mu

// Starts SDL's audio, once, and waits for it a bounded time: kAudioStarting
// while it has not come back (a driver whose start hangs), and no other SDL
// audio call may be made until it has.
int StartAudio() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(StopAtExit);
    if (talvo::Background()) SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
    // The runtime keeps the process's signal dispositions.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (!RunBounded(false, [] {
          const bool ok = SDL_InitSubSystem(SDL_INIT_AUDIO);
          if (!ok) WarnF("winmm: SDL audio init failed: %s; the game goes on without sound\n", SDL_GetError());
          std::lock_guard lock(g_mu);
          g_audio = ok ? kAudioOn : kAudioOff;
          g_cv.notify_all();
        }))
      WarnF("winmm: SDL's audio does not start; the game plays on without sound until it does\n");
  });
  std::unique_lock lock(g_mu);
  g_cv.wait_for(lock, kStuckWait, [] { return g_audio != kAudioStarting; });
  return g_audio;
}

// On a thread that may wait: whether SDL's audio started, once it has come
// back.
bool AudioStarted() {
  std::unique_lock lock(g_mu);
  g_cv.wait(lock, [] { return g_audio != kAudioStarting; });
  return g_audio == kAudioOn;
}

// Set once the host's playback device has opened in this process.
std::atomic<bool> g_device_seen{false};

// The look for the host's playback device (whether it opens), one at a time.
enum Probe { kNotLooked, kLooking, kPresent, kAbsent };
int g_probe = kNotLooked;  // under g_mu

// Whether the host has a playback device that can be used: one that opens.
// (A driver may list a default device that is not there, as ALSA without a
// sound card does.) A device not known within the bound (SDL's start or
// the device's open has not come back: a sound daemon that hangs) counts as
// present: the game opens it, and it plays silently, with its blocks
// completing on the clock, until it answers and then plays with sound. Told
// it had none, a game would stay silent for good (most ask once) or take
// another way than the one it takes with sound.
bool HasPlaybackDevice() {
  const int audio = StartAudio();
  if (audio == kAudioOff) return false;
  if (g_device_seen) return true;
  if (audio == kAudioOn) {
    bool look;
    {
      std::unique_lock lock(g_mu);
      look = g_probe != kLooking;
      if (look) {
        g_probe = kLooking;
      } else {
        g_cv.wait_for(lock, kStuckWait, [] { return g_probe != kLooking; });
      }
    }
    if (look)
      RunBounded(false, [] {
        const SDL_AudioDeviceID id = SDL_OpenAudioDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, nullptr);
        if (id != 0) g_device_seen = true;
        {
          std::lock_guard lock(g_mu);
          g_probe = id != 0 ? kPresent : kAbsent;
          g_cv.notify_all();
        }
        if (id != 0) SDL_CloseAudioDevice(id);
      });
    std::lock_guard lock(g_mu);
    if (g_probe != kLooking) return g_probe == kPresent;
  }
  static std::once_flag said;
  std::call_once(said, [] {
    WarnF("winmm: the playback device does not answer; the game is told it has one, silent until it answers\n");
  });
  return true;
}

// Opens d's stream on SDL's default playback device. False when SDL refused
// (d->open_error says why); true when the stream is there, or when the
// device did not answer in time: d then plays on without a stream (its
// blocks complete on the clock) until the open comes back and attaches it.
bool OpenStream(Device* d, SDL_AudioSpec spec) {
  bool stuck;
  {
    std::lock_guard lock(g_mu);
    stuck = HostStuck();
  }
  RunBounded(stuck, [d, spec] {
    // An open made while SDL's audio was still starting waits for it here.
    const bool started = AudioStarted();
    SDL_AudioStream* stream =
        started ? SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr) : nullptr;
    const std::string error = stream ? "" : started ? SDL_GetError() : "SDL's audio did not start";
    if (stream) {
      g_device_seen = true;
      SDL_SetAudioStreamGetCallback(stream, OnPull, d);
      SDL_ResumeAudioStreamDevice(stream);
    }
    std::unique_lock lock(g_mu);
    d->opening = false;
    if (!stream) {
      d->open_failed = true;
      d->open_error = error;
    } else if (d->closing) {
      // Closed while the open was under way.
      lock.unlock();
      SDL_DestroyAudioStream(stream);
      return;
    } else {
      d->pulled_ns = NowNs();
      d->fed = d->cleared = d->taken = 0;
      d->stream = stream;
    }
    g_cv.notify_all();
  });
  std::lock_guard lock(g_mu);
  if (d->opening) {
    WarnF("winmm: the playback device does not answer; the game plays on without sound until it does\n");
    return true;
  }
  return !d->open_failed;
}

// Destroys d's stream (d is closing), waiting a bounded time for SDL: a
// stuck device's stream is left to it.
void DestroyStream(Device* d) {
  SDL_AudioStream* stream;
  bool stuck;
  {
    std::lock_guard lock(g_mu);
    stream = d->stream;
    stuck = d->stalled || HostStuck();  // d is no longer among the devices
    d->stream = nullptr;
  }
  if (!stream) return;
  if (!RunBounded(stuck, [stream] { SDL_DestroyAudioStream(stream); }))
    WarnF("winmm: the playback device does not answer; its stream is left to it\n");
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
  const int audio = StartAudio();
  if (audio == kAudioOff) return kNoDriver;

  SDL_AudioSpec spec{};
  spec.format = bits == 8 ? SDL_AUDIO_U8 : SDL_AUDIO_S16LE;
  spec.channels = channels;
  spec.freq = int(rate);
  auto* d = new Device{};
  d->margin = 16u * block_align;
  d->byte_rate = rate * block_align;
  d->opening = true;
  if (!OpenStream(d, spec)) {
    // A device that opened before, or that says it is busy, is taken (by
    // another program); otherwise there is none to play on.
    const std::string error = d->open_error;
    delete d;
    WarnF("winmm: cannot open the playback device: %s; the game goes on without sound\n", error.c_str());
    return g_device_seen || error.find("busy") != std::string::npos ? kAllocated : kNoDriver;
  }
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
      d->closing = true;  // an open still under way destroys its stream
    }
    WarnF("winmm: no thread to play on; the game goes on without sound\n");
    DestroyStream(d);
    if (d->dump >= 0) close(d->dump);
    ReleaseGuestThread(d->thread);
    return kNoMem;
  }
  const char* driver = audio == kAudioOn ? SDL_GetCurrentAudioDriver() : "(not started)";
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
    if (d->stream && !d->stalled) {
      SDL_PutAudioStreamData(d->stream, GPtr(data), int(length));
      d->fed += length;
    } else {
      // Dropped: a stalled device plays nothing, but the block takes its time.
      if (d->debt == 0) d->pay_ns = NowNs();
      d->debt += length;
    }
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
  ClearStream(d);
  d->debt = 0;
  d->played = d->written;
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
  DestroyStream(d);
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
