// The display interface's message routing: levels, the length cut, muting.
#include <gtest/gtest.h>

#include <string>

#include "UpdaterDisplayInterface.h"

namespace {

// Records each info and error message with a "|" after it, so the tests can see every message's
// text and where it ends, and ignores progress and spinner calls.
struct RecordingDisplay : UpdaterDisplayInterface {
  std::string info, error;
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char* t) override { info += std::string(t) + "|"; }
  void error_message(const char* t) override { error += std::string(t) + "|"; }
};

TEST(Display, MessageRoutesByLevelCutsAndMutes) {
  RecordingDisplay d;
  d.message(UpdaterDisplayInterface::LEVEL_INFO, "a %d", 1);
  d.message(UpdaterDisplayInterface::LEVEL_ERROR, "b %s", "x");
  // An unknown level goes to the info channel, as the expected "c|" in info shows.
  d.message(static_cast<UpdaterDisplayInterface::Level>(7), "c");
  // The 3000-character text arrives cut to 2047 characters.
  d.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", std::string(3000, 'y').c_str());
  EXPECT_EQ(d.error, "b x|");
  EXPECT_EQ(d.info, "a 1|c|" + std::string(2047, 'y') + "|");
  // Once muted, messages of either level leave the error record as it was.
  d.mute_messages(true);
  d.message(UpdaterDisplayInterface::LEVEL_ERROR, "muted");
  d.message(UpdaterDisplayInterface::LEVEL_INFO, "muted");
  EXPECT_EQ(d.error, "b x|");
}

}  // namespace
