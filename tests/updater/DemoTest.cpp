// The README's main-job command, run as a user runs it.

#include <gtest/gtest.h>

#include <string>

#include "RunProcess.h"

TEST(Demo, DiscoversDownloadsUpdatesAndShowsTheNewVersion) {
  qwtest::ProcessResult r =
      qwtest::RunProcess({QW_SOURCE_DIR "/scripts/demo", "--build-dir", QW_BINARY_DIR}, 280000);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  // Every command is shown before it runs, and the module reports the new build at the end.
  size_t at = 0;
  for (const char* step : {"+ updater -D\n", "2.12.3 (      1234)", "+ updater -G -d 40F5849A\n", "Build 1300 is valid\n",
                           "+ updater -U -d 40F5849A\n", "Update time: ", "+ updater -D\n", "2.13.0 (      1300)",
                           "demo: the module's flash holds build 1300 byte for byte\n"}) {
    const size_t found = r.out.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << step << "\n" << r.out;
    at = found;
  }
}
