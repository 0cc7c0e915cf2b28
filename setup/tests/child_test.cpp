// Child steps: the line protocol, the clean environment, signals and
// cancellation, against real bash, python3, env and cat children.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "setup/engine/child.h"
#include "setup/engine/paths.h"
#include "setup/engine/text.h"
#include "setup/tests/test_util.h"

namespace talvo::setup {
namespace {

using test::TempDir;

struct Collected {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(l);
    };
  }
};

std::vector<std::string> runLines(const std::string& script, int* status = nullptr) {
  Step step("/bin/bash", {"-c", script});
  Collected c;
  int s = step.run(c.sink());
  if (status) *status = s;
  return c.lines;
}

// step.run(sink), ended when it has not ended after a bound far past what
// it needs (cancelled, and the processes whose ids pidFiles hold killed),
// with hung set: a break then fails the test at once, saying what did not
// end, rather than hanging it to the suite's timeout.
int runOrEnd(Step& step, const std::function<void(const std::string&)>& sink, bool* hung,
             const std::vector<std::string>& pidFiles = {}) {
  std::promise<int> result;
  std::future<int> done = result.get_future();
  std::thread runner([&] {
    try {
      result.set_value(step.run(sink));
    } catch (...) {
      result.set_exception(std::current_exception());
    }
  });
  *hung = done.wait_for(std::chrono::seconds(15)) != std::future_status::ready;
  if (*hung) {
    step.cancel();
    for (const std::string& pidFile : pidFiles)
      if (test::exists(pidFile)) ::kill(std::stoi(test::readFile(pidFile)), SIGKILL);
  }
  runner.join();
  return done.get();
}

TEST(OrindelStepTest, OutputBecomesLines) {
  struct Case {
    const char* script;
    std::vector<std::string> lines;
  } cases[] = {
      {"printf 'a\\nb'", {"a", "b"}},
      {"true", {}},
      {"printf '\\n\\n'", {"", ""}},
      {"printf 'x\\r\\ny\\r'", {"x\r", "y\r"}},
      {"echo 1; echo 2 >&2; echo 3", {"1", "2", "3"}},
      {"printf 'ok\\xff\\xc3(end\\n'", {"ok\xEF\xBF\xBD\xEF\xBF\xBD(end"}},
  };
  for (const Case& c : cases) EXPECT_EQ(runLines(c.script), c.lines) << c.script;
}

TEST(OrindelStepTest, ChildReadsEndOfFileAtOnce) {
  Step step("/bin/cat", {});
  Collected c;
  bool hung = false;
  int status = runOrEnd(step, c.sink(), &hung);
  ASSERT_FALSE(hung) << "cat read no end of its input: a writing end of its input pipe stayed open in it "
                        "(a descriptor the child inherited that is not close-on-exec)";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(c.lines.empty());
}

TEST(OrindelStepTest, MissingToolFailsWithoutLines) {
  Step step("/no/such/tool", {"x"});
  Collected c;
  EXPECT_THROW(step.run(c.sink()), std::system_error);
  EXPECT_TRUE(c.lines.empty());
}

TEST(OrindelStepTest, ChildSeesOnlyHomeFromPasswordDatabaseAndPath) {
  setenv("HOME", "/inherited/home", 1);
  setenv("ORINDEL_EXTRA", "1", 1);
  std::string home = test::firstLine(
      test::shell("/usr/bin/python3 -c 'import os, pwd; print(pwd.getpwuid(os.getuid()).pw_dir)'"));
  ASSERT_FALSE(home.empty());
  Step step("/usr/bin/env", {});
  Collected c;
  ASSERT_EQ(step.run(c.sink()), 0);
  std::sort(c.lines.begin(), c.lines.end());
  EXPECT_EQ(c.lines, (std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));
}

TEST(OrindelStepTest, SignalledChildReads128PlusSignal) {
  int status = 0;
  runLines("kill -KILL $$", &status);
  EXPECT_EQ(status, 137);
  runLines("kill -TERM $$", &status);
  EXPECT_EQ(status, 143);
  runLines("exit 3", &status);
  EXPECT_EQ(status, 3);
}

// A parent that ignores or blocks SIGINT and SIGTERM (as a shell's
// background job does) must not hand that on: cancel would do nothing.
TEST(OrindelStepTest, ChildGetsDefaultSignalsWhateverTheParentHas) {
  struct sigaction ignore {}, oldTerm {}, oldInt {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &oldTerm);
  sigaction(SIGINT, &ignore, &oldInt);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  int status = 0;
  EXPECT_EQ(runLines("kill -TERM $$; echo survived", &status), std::vector<std::string>{});
  EXPECT_EQ(status, 143);
  Step step("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  Collected c;
  step.run(c.sink());
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0], "SigBlk:\t0000000000000000");
  unsigned long long ignored = std::stoull(c.lines[1].substr(c.lines[1].find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & ((1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1))), 0u);

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
}

// The script's trap ends it but not its background job, which still holds
// the output pipe: run returns once the script has ended, while that job is
// still alive.
TEST(OrindelStepTest, CancelTerminatesTheRunningChild) {
  TempDir dir;
  std::string marker = dir / "marker", orphan = dir / "orphan";
  std::string self = dir / "pid";
  auto step = std::make_shared<Step>(
      "/bin/bash", std::vector<std::string>{"-c", "echo $$ > " + test::quote(self) + "; trap 'echo got > " +
                                                      test::quote(marker) + "; exit 143' TERM; sleep 300 & echo $! > " +
                                                      test::quote(orphan) + "; echo started; wait"});
  std::thread canceller;
  bool hung = false;
  int status = runOrEnd(
      *step,
      [&](const std::string& line) {
        if (line == "started") canceller = std::thread([step] { step->cancel(); });
      },
      &hung, {self, orphan});
  if (canceller.joinable()) canceller.join();
  EXPECT_FALSE(hung) << "the cancelled step ran on: no SIGTERM reached its child, or a descriptor leaked into "
                        "the child (one not close-on-exec) kept the step waiting";
  EXPECT_EQ(status, hung ? 137 : 143);
  EXPECT_TRUE(step->cancelled());
  EXPECT_EQ(test::readFile(marker), "got\n");
  pid_t pid = std::stoi(test::readFile(orphan));
  if (!hung) EXPECT_EQ(kill(pid, SIGKILL), 0);
  // A late cancel of the ended child signals nobody and keeps the flag.
  step->cancel();
  EXPECT_TRUE(step->cancelled());
}

TEST(OrindelStepTest, CancelBeforeTheStartIsNotLost) {
  TempDir dir;
  Step step("/bin/bash", {"-c", "echo ran; touch " + test::quote(dir / "started")});
  step.cancel();
  Collected c;
  EXPECT_EQ(step.run(c.sink()), 143);
  EXPECT_TRUE(step.cancelled());
  EXPECT_TRUE(c.lines.empty());
  EXPECT_FALSE(test::exists(dir / "started"));
}

// 10 MB in lines of varying length, written in odd-sized pieces, arrives
// whole and in order.
TEST(OrindelStepTest, FloodOfOutputArrivesWhole) {
  const char* program =
      "import sys\n"
      "out = sys.stdout.buffer\n"
      "data = b''.join(b'%d:' % i + b'x' * (i % 97) + b'\\n' for i in range(200000))\n"
      "for k in range(0, len(data), 4093): out.write(data[k:k + 4093]); out.flush()\n";
  Step step("/usr/bin/python3", {"-c", program});
  size_t count = 0;
  bool inOrder = true;
  int status = step.run([&](const std::string& line) {
    std::string expect = std::to_string(count) + ":" + std::string(count % 97, 'x');
    inOrder = inOrder && line == expect;
    ++count;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 200000u);
  EXPECT_TRUE(inOrder);
}

// A step that prints a long line without line feeds: only its start is
// kept, marked as cut, and the lines after it arrive as usual; a last line
// without a line feed is cut the same way, and a line of exactly the kept
// length arrives whole. The step's last line is the last one with more than
// white space in it.
TEST(OrindelStepTest, OverlongLinesAreCut) {
  auto cut = [](char c) { return std::string(kMaxLineBytes, c) + "\u2026"; };
  const std::string whole(kMaxLineBytes, 'a');
  struct Case {
    const char* script;
    std::vector<std::string> lines;
    std::string last;
  } cases[] = {
      {"head -c 20000000 /dev/zero | tr '\\0' x; echo; echo end; echo '  '", {cut('x'), "end", "  "}, "end"},
      {"echo start; head -c 20000000 /dev/zero | tr '\\0' y", {"start", cut('y')}, cut('y')},
      {"head -c 65536 /dev/zero | tr '\\0' a; echo", {whole}, whole},
  };
  for (const Case& c : cases) {
    Step step("/bin/bash", {"-c", c.script});
    Collected lines;
    ASSERT_EQ(step.run(lines.sink()), 0) << c.script;
    EXPECT_TRUE(lines.lines == c.lines) << c.script;  // not printed: megabytes on a failure
    EXPECT_TRUE(step.lastLine() == c.last) << c.script;
  }
}

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(OrindelStepTest, StepsLeaveNoDescriptorsBehind) {
  int before = openDescriptors();
  for (int i = 0; i < 200; ++i) {
    Step step(i % 10 == 9 ? "/no/such/tool" : "/bin/true", {});
    if (i % 10 == 5) step.cancel();
    try {
      step.run([](const std::string&) {});
    } catch (const std::system_error&) {
    }
  }
  for (int i = 0; i < 20; ++i) run("/bin/true", {});
  EXPECT_EQ(openDescriptors(), before);
}

TEST(OrindelRunTest, ReturnsStatusAndMergedOutput) {
  auto [status, out] = run("/bin/bash", {"-c", "echo one; echo two >&2; exit 4"});
  EXPECT_EQ(status, 4);
  EXPECT_EQ(out, "one\ntwo\n");
  auto [missing, text] = run("/no/such/tool", {});
  EXPECT_EQ(missing, -1);
  EXPECT_FALSE(text.empty());
}

// Python's decode with errors='replace' substitutes one replacement
// character per maximal subpart, as the line decoder must.
TEST(OrindelTextTest, LossyDecodeMatchesPython) {
  std::vector<std::string> samples = {
      "plain", "\xff", "\xc3(", "\xe2\x82", "\xe2\x82(", "\xf0\x9f\x98", "\xf0\x9f\x98\x80", "\xed\xa0\x80",
      "\xe0\x80\xaf", "\xf4\x90\x80\x80", "\xc0\xaf", "\x80\x80", "a\xf8\x88\x80\x80\x80z", "\xef\xbf\xbd",
  };
  unsigned seed = 12345;
  for (int i = 0; i < 300; ++i) {
    std::string s;
    int len = 1 + (seed >> 16) % 12;
    for (int k = 0; k < len; ++k) {
      seed = seed * 1103515245 + 12345;
      static const unsigned char pool[] = {'a', 0x80, 0xbf, 0xc2, 0xc3, 0xdf, 0xe0, 0xe1, 0xed, 0xee,
                                           0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff, 0x90, 0xa0, 0x9f, 0x8f};
      s += static_cast<char>(pool[(seed >> 16) % sizeof pool]);
    }
    samples.push_back(s);
  }
  std::string hex;
  for (const std::string& s : samples) {
    for (unsigned char c : s) {
      char b[3];
      snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    hex += ' ';
  }
  std::string python = test::shell(
      "/usr/bin/python3 -c 'import sys\nfor h in sys.argv[1].split():\n"
      " sys.stdout.buffer.write(bytes.fromhex(h).decode(\"utf-8\", \"replace\").encode() + b\"\\n\")' " + test::quote(hex));
  std::vector<std::string> expected;
  for (size_t start = 0, nl; (nl = python.find('\n', start)) != std::string::npos; start = nl + 1)
    expected.push_back(python.substr(start, nl - start));
  ASSERT_EQ(expected.size(), samples.size());
  int shown = 0;
  for (size_t i = 0; i < samples.size() && shown < 5; ++i) {
    if (decodeUtf8Lossy(samples[i]) != expected[i]) {
      ADD_FAILURE() << "sample " << i << " of " << samples[i].size() << " bytes differs";
      ++shown;
    }
  }
}

}  // namespace
}  // namespace talvo::setup
