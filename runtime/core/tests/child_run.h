// Runs a program (the launcher with a lifted guest, mostly) as a child
// process of a test: its own environment and folder, standard output and
// error read through pipes, and a time-out so a hang ends the child instead
// of stalling the suite.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace talvo::tests {

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The names in a folder, hidden ones left out; none for a missing folder.
inline std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// This process's environment less the variables whose text starts with one
// of the prefixes ("NAME_" or "NAME=").
inline std::vector<std::string> EnvironWithout(const std::vector<std::string>& prefixes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool drop = false;
    for (const std::string& p : prefixes) drop = drop || std::strncmp(*e, p.c_str(), p.size()) == 0;
    if (!drop) env.push_back(*e);
  }
  return env;
}

inline std::string ReadFd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) out.append(buf, size_t(n));
  close(fd);
  return out;
}

struct ChildRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
};

// Runs args[0] with args and env, in cwd when one is given. With full_disk
// every write to a file fails as on a full disk (file size limit 0, SIGXFSZ
// ignored); the pipes are not touched by the limit. A child still running
// after time_limit seconds ends with SIGALRM (status 142); should it not (a
// signal it ignores or blocks), it is killed a few seconds later (status
// 137).
inline ChildRun RunChild(std::vector<std::string> args, std::vector<std::string> env, const std::string& cwd = "",
                         bool full_disk = false, unsigned time_limit = 600) {
  ChildRun r;
  int o[2], e[2];
  if (pipe(o) != 0) return r;
  if (pipe(e) != 0) {
    close(o[0]);
    close(o[1]);
    return r;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    for (int fd : {o[0], o[1], e[0], e[1]}) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    alarm(time_limit);
    if (full_disk) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit none{0, 0};
      setrlimit(RLIMIT_FSIZE, &none);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(o[1]);
  close(e[1]);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread killer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(time_limit + 5), [&] { return done; })) kill(pid, SIGKILL);
  });
  std::thread out_reader([&] { r.out = ReadFd(o[0]); });
  r.err = ReadFd(e[0]);
  out_reader.join();
  // Waited for without reaping first: the killer never signals a process
  // id that may have been reused.
  siginfo_t ended;
  while (waitid(P_PID, id_t(pid), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  killer.join();
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace talvo::tests
