#pragma once
// For test programs that run as a process of their own (started by the module simulator
// or by a test): CHECK prints what failed on stderr and counts it; the program exits 1
// when childcheck::failures is not zero.

#include <atomic>
#include <cstdio>

namespace childcheck {
inline std::atomic<int> failures{0};
}  // namespace childcheck

#define CHECK(cond, ...)                 \
  do {                                   \
    if (!(cond)) {                       \
      std::fprintf(stderr, __VA_ARGS__); \
      std::fputc('\n', stderr);          \
      ++childcheck::failures;            \
    }                                    \
  } while (0)
