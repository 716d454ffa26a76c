#pragma once
// Runs a program with its standard output and standard error captured separately, with a
// deadline: a program still running at the deadline is killed and reported as timed out.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Emulation.h"

namespace qwtest {

struct ProcessResult {
  int exitStatus = -1;  // -1 when killed by a signal or timed out
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Reads the program's standard output and standard error until both close (a pty reports
// EIO once the program has gone), closes both descriptors, then waits for the program; a
// program still running at the deadline is killed and reported as timed out.
inline void CollectAndReap(pid_t pid, int outFd, int errFd, int timeoutMs, ProcessResult& r) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  // The program may close its outputs before it ends: wait for it up to the same deadline.
  int status = 0;
  while (!r.timedOut && waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timedOut = true;
      break;
    }
    usleep(2000);
  }
  if (r.timedOut) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (!r.timedOut && WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
}

// A program of the project runs through the emulator in a cross build (Emulation.h).
inline ProcessResult RunProcess(const std::vector<std::string>& programArgs, int timeoutMs = 10000) {
  const std::vector<std::string> args = TargetArgs(programArgs);
  ProcessResult r;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return r;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return r;
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return r;
  }

  CollectAndReap(pid, outPipe[0], errPipe[0], timeoutMs, r);
  return r;
}

}  // namespace qwtest
