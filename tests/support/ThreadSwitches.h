#pragma once
// Wake-ups of a process's other threads, for tests and benchmarks of idle behaviour: the
// context switches of every thread of this process but the calling one, read from /proc.

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace threadswitches {

inline long otherThreads() {
  long total = 0;
  const long self = syscall(SYS_gettid);
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || atol(e->d_name) == self) continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += atol(line.c_str() + line.find(':') + 1);
    }
  }
  closedir(d);
  return total;
}

// Wake-ups of the other threads while the calling thread sleeps for ms milliseconds, after
// settleMs for what is under way to finish.
inline long whileIdle(unsigned ms, unsigned settleMs = 300) {
  usleep(settleMs * 1000);
  const long before = otherThreads();
  usleep(ms * 1000);
  return otherThreads() - before;
}

}  // namespace threadswitches
