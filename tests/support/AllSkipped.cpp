// Linked into test programs that CTest runs as one test (qw_test with COMMAND or NO_DISCOVER):
// when every case ran skipped and none failed, the program exits with status 77, which CTest
// reports as "skipped". A program with a failure keeps its failing status, so a failure
// beside skipped cases is never reported as a skip.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class AllSkippedExit : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.Passed() && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) {
      // End listeners run before the result printer's summary, so the status is set at exit,
      // after main has returned and the summary is written.
      std::atexit([] {
        std::fflush(nullptr);
        std::_Exit(77);
      });
    }
  }
};

[[maybe_unused]] const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new AllSkippedExit);
  return true;
}();

}  // namespace
