// Runs talvo_lift as a child process, the way a build script does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lifter/text.h"

namespace lifter::test {

struct RunResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out, err;
};

// How the child is run: under a command (such as setpriv) and with a file
// size limit standing for a full disk (SIGXFSZ ignored, so writes fail with
// EFBIG as they would with ENOSPC).
struct RunHow {
  std::vector<std::string> under;
  long file_size_limit = -1;
};

inline RunResult RunLift(const std::vector<std::string>& args, const std::string& cwd, const RunHow& how = {}) {
  char out_path[] = "/tmp/lifter_out_XXXXXX";
  char err_path[] = "/tmp/lifter_err_XXXXXX";
  int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
  RunResult r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    if (how.file_size_limit >= 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{rlim_t(how.file_size_limit), rlim_t(how.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<std::string> copy = how.under;
    copy.push_back(TALVO_LIFT);
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(121);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  ReadFile(out_path, r.out);
  ReadFile(err_path, r.err);
  close(out_fd);
  close(err_fd);
  unlink(out_path);
  unlink(err_path);
  return r;
}

}  // namespace lifter::test
