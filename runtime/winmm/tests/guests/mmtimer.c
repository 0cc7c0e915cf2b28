/* mmtimer.exe: a game loop paced by a periodic multimedia timer that sets an
 * auto-reset event, a periodic callback timer beside it, one-shot timers
 * whose callbacks log their order, synchronous kills and a callback that
 * kills its own timer. Prints only what does not depend on scheduling. */
#include "w32_guest.h"

static volatile LONG ticks, log_len, self_kill_result = -1, self_calls, bad_msg;
static volatile DWORD log_users[8];
static volatile UINT log_ids[8];
/* A slot is taken (log_len) before it is written: main reads a slot only
 * once its own flag says the callback has filled it in. */
static volatile LONG log_written[8];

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
    InterlockedExchange(&log_written[i], 1);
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

  /* One-shot timers fire once each, in the order they come due. A call may
   * be held up on a loaded machine, so each due time is known only between
   * the clock read before the call and the one after it (plus the delay);
   * the order is checked for every pair whose spans do not overlap. */
  static const DWORD delays[3] = {60, 20, 40};
  DWORD lo[3], hi[3];
  UINT ids[3];
  for (int k = 0; k < 3; k++) {
    lo[k] = timeGetTime();
    ids[k] = timeSetEvent(delays[k], 1, record, delays[k], TIME_ONESHOT);
    hi[k] = timeGetTime();
  }
  UINT a = ids[0];
  w32_kv("bad delay", timeSetEvent(0, 1, record, 0, TIME_ONESHOT));
  w32_kv("no callback", timeSetEvent(5, 1, 0, 0, TIME_ONESHOT));
  w32_kv("one-shot ids in order", ids[0] == pace + 2 && ids[1] == ids[0] + 1 && ids[2] == ids[1] + 1);
  for (int i = 0; i < 500 && !(log_written[0] && log_written[1] && log_written[2]); i++) w32_pause(10);
  w32_pause(80);
  w32_kv("one-shots fired", log_len);
  int pos[3] = {-1, -1, -1}, ids_match = 1;
  for (int i = 0; i < 3 && log_written[i]; i++)
    for (int k = 0; k < 3; k++)
      if (log_users[i] == delays[k]) {
        if (pos[k] >= 0) pos[k] = 99; /* fired twice */
        else pos[k] = i;
        if (log_ids[i] != ids[k]) ids_match = 0;
      }
  w32_kv("each fired once", pos[0] >= 0 && pos[0] < 3 && pos[1] >= 0 && pos[1] < 3 && pos[2] >= 0 && pos[2] < 3);
  w32_kv("with the id returned", ids_match);
  int in_order = 1, checked = 0;
  for (int j = 0; j < 3; j++)
    for (int k = 0; k < 3; k++)
      if (hi[j] + delays[j] + 1 < lo[k] + delays[k]) {
        checked++;
        if (pos[j] > pos[k]) in_order = 0;
      }
  w32_kv("in due order", in_order);
  w32_kv("some order known", checked > 0);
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
