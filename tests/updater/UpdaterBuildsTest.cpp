// The Updater's build retrieval in-process: a stalled server is abandoned within the
// client's bound while the spinner turns, and opening the BIRD file to install.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "HTTPRequest.h"
#include "HTTPRequest_internal.h"
#include "RecordingDisplay.h"
#include "TempDir.h"
#include "UpdateServerProcess.h"
#include "Updater.h"
#include "UpdaterTestSupport.h"

namespace {

using qwtest::RecordingDisplay;
using qwtest::TempDir;
using namespace updtest;

class UpdaterBuilds : public ::testing::Test {
 protected:
  void SetUp() override {
    builds_.WriteTo(srv_);
    srv_.start();
  }
  void TearDown() override { HTTPRequest_SetTimeoutsForTesting(0, 0); }

  std::string Store() const { return dir_.path() + "/updater"; }

  ServerBuilds builds_;
  UpdateServerProcess srv_;
  TempDir dir_;
};

TEST_F(UpdaterBuilds, StalledServerIsAbandoned) {
  HTTPRequest_SetTimeoutsForTesting(2, 2);
  struct Row {
    std::string fault;
    std::function<bool(Updater&)> run;  // true when the call reported success
    std::string error;
  };
  const std::vector<Row> rows = {
      {"qu:stall", [](Updater& u) { return u.Download_Firmware(kSerial, "", false, false) != 0; },
       "No build information for device"},
      {"bird:stall", [](Updater& u) { return u.Download_Firmware(kSerial, "", false, false) != 0; },
       "Download failed"},
      {"builds:stall",
       [](Updater& u) {
         bool ok = true;
         u.Get_BuildList(kSerial, &ok);
         return ok;
       },
       "Failed to retrieve builds for 40F5849A"},
      {"ent_jwt:stall", [](Updater& u) { return !u.Get_JWT(kSerial).empty(); }, "Failed to retrieve jwt for 40F5849A"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault);
    srv_.setFaults(r.fault + "\n");
    RecordingDisplay display;
    Updater updater(srv_.url(), Store(), display);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(r.run(updater));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The line, then the cause as the HTTP client gave it: the transfer was too slow.
    ASSERT_EQ(display.errors.size(), 2u);
    EXPECT_EQ(display.errors[0], r.error);
    EXPECT_EQ(display.errors[1].rfind("  cause: Timeout was reached", 0), 0u) << display.errors[1];
    if (r.fault == "bird:stall") {
      // Frames were drawn while the worker waited, and the spinner was cleared at the end.
      ASSERT_GE(display.progress.size(), 3u);
      EXPECT_EQ(display.progress.front(), "spin Downloading");
      EXPECT_EQ(display.progress[1], "spin Downloading");
      EXPECT_EQ(display.progress.back(), "stop Downloading");
    }
  }
  EXPECT_EQ(Snapshot(Store() + "/" + kSerialText).count("1234.bird"), 0u);
}

TEST_F(UpdaterBuilds, LoadBird) {
  RecordingDisplay display;
  Updater updater(srv_.url(), Store(), display);

  // A given file is opened as it is; the store is not consulted.
  WriteFile(dir_.path() + "/given.bird", builds_.build1233);
  EXPECT_EQ(updater.load_bird("Updating", dir_.path() + "/given.bird", kSerial, 1234, false).GetBuild(), 1233u);
  EXPECT_THROW(updater.load_bird("Updating", dir_.path() + "/missing.bird", kSerial, 0, false), std::runtime_error);

  // Without a download, a build that is not stored (or no build at all) cannot be had.
  for (uint32_t build : {1234u, 0u}) {
    try {
      updater.load_bird("Updating", "", kSerial, build, false);
      ADD_FAILURE() << "build " << build << " loaded from an empty store";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Error reading birdfile");
    }
  }
  EXPECT_TRUE(display.errors.empty());

  // With it, no stored build means the server's latest one.
  BirdFile latest = updater.load_bird("Recovering", "", kSerial, 0, true);
  EXPECT_EQ(latest.GetBuild(), 1234u);
  EXPECT_EQ(ReadFile(Store() + "/" + kSerialText + "/1234.bird"), builds_.build1234);
  // And a stored build is read without asking the server again.
  const size_t requests = srv_.requests().size();
  EXPECT_EQ(updater.load_bird("Updating", "", kSerial, 1234, false).GetBuild(), 1234u);
  EXPECT_EQ(srv_.requests().size(), requests);
  EXPECT_EQ(display.infos.front(), "Updating from Birdfile: " + dir_.path() + "/given.bird");
  EXPECT_EQ(display.infos.back(), "Updating firmware with build: 1234");
}

// A history file that cannot be replaced (here a folder stands in its place) is reported;
// the downloaded build is still stored and returned.
TEST_F(UpdaterBuilds, UnwritableHistoryIsReported) {
  const std::string folder = Store() + "/" + kSerialText;
  std::filesystem::create_directories(folder + "/.settings");
  RecordingDisplay display;
  Updater updater(srv_.url(), Store(), display);
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 1234u);
  EXPECT_EQ(ReadFile(folder + "/1234.bird"), builds_.build1234);
  EXPECT_EQ(display.errors, std::vector<std::string>{"Failed to save the history in " + folder + "/.settings"});
}

TEST(UpdaterHistory, LatestDownload) {
  struct Row {
    const char* settings;
    uint32_t build;
  };
  const Row rows[] = {
      {"", 0},
      {"LATEST_DOWNLOAD=\n", 0},
      {"LATEST_DOWNLOAD=1234.bird\n", 1234},
      {"LATEST_DOWNLOAD=77\n", 77},
      {"LATEST_DOWNLOAD=build.bird\n", 0},
      {"LATEST_DOWNLOAD=99999999999.bird\n", 0},
  };
  for (const Row& r : rows) {
    TempDir dir;
    WriteFile(dir.path() + "/40F5849A/.settings", r.settings);
    UpdaterStoreItem item(dir.path().c_str(), "40F5849A", STORE_ITEM_DIRECTORY);
    EXPECT_EQ(_latest_download(item), r.build) << r.settings;
  }
}

}  // namespace
