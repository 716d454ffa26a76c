/*
 * Checks Log's per-package filter, its output target and its length limit on messages, reading
 * back what LogCapture collects.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Log.h"
#include "LogCapture.h"

namespace {

using testlog::LogCapture;

TEST(Log, PackageZeroAlwaysWrittenOthersOnlyWhenActive) {
  LogCapture cap;
  Log::log(0, "always %d\n", 1);
  Log::log(DEBUG_BirdFile, "hidden\n");
  // Packages are bit flags: activating two at once and then deactivating one leaves DEBUG_APP
  // active.
  Log::ActivatePackage(DEBUG_BirdFile | DEBUG_APP);
  Log::log(DEBUG_BirdFile, "shown\n");
  Log::DeactivatePackage(DEBUG_BirdFile);
  Log::log(DEBUG_BirdFile, "hidden again\n");
  Log::log(DEBUG_APP, "app\n");
  EXPECT_EQ(cap.text(), "always 1\nshown\napp\n");
}

TEST(Log, NothingWrittenWithoutOutput) {
  LogCapture cap;
  // With a null output, messages are dropped and not held back until output returns.
  Log::SetOutput(nullptr);
  Log::log(0, "lost\n");
  Log::SetOutput(cap.f);
  EXPECT_EQ(cap.text(), "");
}

TEST(Log, LongMessageCutTo2047Characters) {
  LogCapture cap;
  Log::log(0, "%s", std::string(5000, 'x').c_str());
  EXPECT_EQ(cap.text(), std::string(2047, 'x'));
}

}  // namespace
