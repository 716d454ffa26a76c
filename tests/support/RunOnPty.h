#pragma once
// Runs a program with a raw-mode pseudo terminal as its standard input and output (standard
// error goes to a pipe), with a deadline, so tests can see what a user at a terminal sees.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RunProcess.h"

namespace qwtest {

inline ProcessResult RunOnPty(const std::vector<std::string>& programArgs, int timeoutMs = 20000) {
  const std::vector<std::string> args = TargetArgs(programArgs);
  ProcessResult r;
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return r;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  termios raw{};
  cfmakeraw(&raw);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid == 0) {
    dup2(errPipe[1], STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(errPipe[1]);
  if (pid < 0) {
    close(errPipe[0]);
    return r;
  }

  CollectAndReap(pid, master, errPipe[0], timeoutMs, r);
  return r;
}

}  // namespace qwtest
