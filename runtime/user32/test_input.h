// Scripted test input: timed input actions read from a script file and from
// lines appended to a second file while the game runs, turned into the SDL
// events a user would produce. The script is operator input: lines it cannot
// take are skipped with a warning, never acted on in part.
#pragma once

#include <SDL3/SDL.h>

#include <string>
#include <vector>

#include "runtime/contract/export.h"

namespace talvo {

struct TestEvent {
  double time;  // seconds on the script clock
  SDL_Event event;
};

class TALVO_RUNTIME_API TestScript {
 public:
  ~TestScript();
  // Lines longer than this, before their line feed, are skipped.
  static constexpr size_t kMaxLine = 254;
  // Pointer and relative-motion coordinates beyond this are refused.
  static constexpr double kMaxCoordinate = 1 << 20;

  // Adds the events of one script line, its times relative to base when it
  // starts with '+'. Blank and comment lines add nothing, silently.
  void ParseLine(const char* line, double base);
  // Reads a whole script file (lines relative to 0) and sorts the queue;
  // false when it cannot be opened.
  bool Load(const std::string& path);
  // Takes the complete lines appended to the follow file since the last
  // poll, relative to now; an unfinished last line waits for its line feed.
  void PollFollow(const std::string& path, double now);
  // The due events in order, at most one mouse motion. Shot requests are
  // user events holding a malloc'd name in data1, for the caller to free.
  std::vector<SDL_Event> TakeDue(double now);
  bool Pending() const { return next_ < q_.size(); }
  const std::vector<TestEvent>& queue() const { return q_; }
  size_t next() const { return next_; }

 private:
  void Add(double t, const SDL_Event& e);
  void SortPending();

  std::vector<TestEvent> q_;
  size_t next_ = 0;
  long long follow_at_ = 0;
};

}  // namespace talvo
