/* mmtimer.exe: a game loop paced by a periodic multimedia timer that sets an
 * auto-reset event, a periodic callback timer beside it, one-shot timers
 * whose callbacks log their order, synchronous kills and a callback that
 * kills its own timer. Prints only what does not depend on scheduling. */
#include "w32_guest.h"

static volatile LONG ticks, log_len, self_kill_result = -1, self_calls, bad_msg;
static volatile DWORD log_users[8];
static volatile UINT log_ids[8];

static void CALLBACK tick(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2) {
  (void)id;
  if (msg != 0 || user != 0x7711 || dw1 != 0 || dw2 != 0) bad_msg++;
  InterlockedIncrement(&ticks);
}

static void CALLBACK record(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2) {
  (void)msg, (void)dw1, (void)dw2;
  LONG i = InterlockedIncrement(&log_len) - 1;
  if (i < 8) {
    log_users[i] = (DWORD)user;
    log_ids[i] = id;
  }
}

static void CALLBACK kill_self(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2) {
  (void)msg, (void)user, (void)dw1, (void)dw2;
  InterlockedIncrement(&self_calls);
  self_kill_result = (LONG)timeKillEvent(id);
}

int w32_main(void) {
  HANDLE frame = CreateEventA(0, FALSE, FALSE, 0);

  /* The game loop: one frame per expiry of a 10 ms timer. */
  UINT pace = timeSetEvent(10, 1, (LPTIMECALLBACK)frame, 0, TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  UINT clock = timeSetEvent(16, 1, tick, 0x7711, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
  w32_kv("pace id", pace);
  w32_kv("clock id", clock);
  int frames = 0, missed = 0;
  LONG position = 0;
  while (frames < 30) {
    if (WaitForSingleObject(frame, 5000) != WAIT_OBJECT_0) {
      missed++;
      break;
    }
    position += 3;  /* the game's update */
    frames++;
  }
  w32_kv("frames", frames);
  w32_kv("missed", missed);
  w32_kv("position", position);

  /* A synchronous kill: once it returns the callback never runs again. */
  w32_kv("kill clock", timeKillEvent(clock));
  LONG after = ticks;
  w32_pause(60);
  w32_kv("clock ticked", after > 0);
  w32_kv("ticks after kill", ticks - after);
  w32_kv("bad callback arguments", bad_msg);
  w32_kv("kill pace", timeKillEvent(pace));
  w32_kv("kill pace again", timeKillEvent(pace));

  /* One-shot timers fire in the order they come due, once each. */
  UINT a = timeSetEvent(60, 1, record, 60, TIME_ONESHOT);
  UINT b = timeSetEvent(20, 1, record, 20, TIME_ONESHOT);
  UINT c = timeSetEvent(40, 1, record, 40, TIME_ONESHOT);
  w32_kv("bad delay", timeSetEvent(0, 1, record, 0, TIME_ONESHOT));
  w32_kv("no callback", timeSetEvent(5, 1, 0, 0, TIME_ONESHOT));
  w32_kv("one-shot ids in order", a == pace + 2 && b == a + 1 && c == b + 1);
  for (int i = 0; i < 500 && log_len < 3; i++) w32_pause(10);
  w32_pause(80);
  w32_kv("one-shots fired", log_len);
  for (int i = 0; i < 3; i++) {
    w32_kv("fired user", (long)log_users[i]);
    w32_kv("its id is the one returned", log_ids[i] == (log_users[i] == 60 ? a : log_users[i] == 20 ? b : c));
  }
  w32_kv("kill fired one-shot", timeKillEvent(a));
  w32_kv("kill zero", timeKillEvent(0));

  /* A periodic callback that kills its own timer runs once. */
  timeSetEvent(5, 1, kill_self, 0, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
  for (int i = 0; i < 500 && self_kill_result < 0; i++) w32_pause(10);
  w32_pause(50);
  w32_kv("self kill", self_kill_result);
  w32_kv("self calls", self_calls);
  CloseHandle(frame);
  return 0;
}
