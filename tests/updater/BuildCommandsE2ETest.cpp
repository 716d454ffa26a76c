// The build commands of the updater executable (-G, -B, -L, -J) against the update-server
// fixture: exact output, exit status, and what the store holds afterwards.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "JsonSchemaCheck.h"
#include "RunOnPty.h"
#include "RunProcess.h"
#include "TempDir.h"
#include "UpdateServerProcess.h"
#include "UpdaterTestSupport.h"

namespace {

using qwtest::ProcessResult;
using qwtest::RunProcess;
using qwtest::TempDir;
using namespace updtest;

const std::string kUpdater = QW_BINARY_DIR "/updater";
const std::string kVersionLine = "Updater (Version: 2.12.3 May 19 2026)\n";

// A failed server request prints its line and then the cause the HTTP client gave, on lines
// of their own ("  cause: ...").
std::string WithoutCauses(const std::string& err) {
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    const size_t end = err.find('\n', at);
    const std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    if (line.rfind("  cause: ", 0) != 0) kept += line;
    at = end == std::string::npos ? err.size() : end + 1;
  }
  return kept;
}

class BuildCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    builds_.WriteTo(srv_);
    srv_.start();
  }

  std::vector<std::string> Args(const std::string& storeParent, std::vector<std::string> extra) const {
    std::vector<std::string> args = {kUpdater, "-i", storeParent, "-u", srv_.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  ProcessResult Run(const std::string& storeParent, std::vector<std::string> extra) const {
    return RunProcess(Args(storeParent, std::move(extra)), 30000);
  }
  // A store holding an earlier good download of build 1233, as -G leaves it.
  static void SeedStore(const std::string& storeParent, const ServerBuilds& b) {
    const std::string folder = storeParent + "/updater/" + kSerialText;
    WriteFile(folder + "/1233.bird", b.build1233);
    WriteFile(folder + "/.settings", "LATEST_DOWNLOAD=1233.bird\nLAST_DOWNLOAD_DATE=Mon Dec  7 10:00:00 2026\n");
  }

  ServerBuilds builds_;
  UpdateServerProcess srv_;
};

TEST_F(BuildCommands, DownloadsTheLatestOrAGivenBuild) {
  TempDir dir;
  const std::string folder = dir.path() + "/updater/" + kSerialText;

  ProcessResult latest = Run(dir.path(), {"-G", "-d", kSerialText});
  EXPECT_EQ(latest.exitStatus, 0) << latest.err;
  EXPECT_EQ(latest.err, "");
  EXPECT_EQ(latest.out, kVersionLine +
                            "Retrieving firmware for device with serial number 40F5849A\n"
                            "No build specified\n"
                            "Using Latest build\n"
                            "Retrieving build 1234\n"
                            "Validating build 1234 with server\n"
                            "Build 1234 is valid\n");
  EXPECT_EQ(ReadFile(folder + "/1234.bird"), builds_.build1234);
  const std::string history = ReadFile(folder + "/.settings");
  EXPECT_NE(history.find("LATEST_DOWNLOAD=1234.bird\n"), std::string::npos) << history;
  EXPECT_NE(history.find("LAST_DOWNLOAD_DATE="), std::string::npos) << history;
  bool askedForTheBuild = false;
  for (const std::string& line : srv_.requests())
    if (line.find("op=bird") != std::string::npos) {
      EXPECT_NE(line.find("bld=1234&fw=FW&no_cal=false&"), std::string::npos) << line;
      askedForTheBuild = true;
    }
  EXPECT_TRUE(askedForTheBuild);

  ProcessResult given = Run(dir.path(), {"-G", "-b", "1233", "-d", kSerialText});
  EXPECT_EQ(given.exitStatus, 0) << given.err;
  EXPECT_NE(given.out.find("Retrieving firmware build 1233\nRetrieving build 1233\n"), std::string::npos);
  EXPECT_EQ(ReadFile(folder + "/1233.bird"), builds_.build1233);
  EXPECT_EQ(ReadFile(folder + "/1234.bird"), builds_.build1234);
  EXPECT_NE(ReadFile(folder + "/.settings").find("LATEST_DOWNLOAD=1233.bird\n"), std::string::npos);

  // A build the server does not list is refused, unless overridden; then the server's
  // refusal to send it is the failure.
  const auto before = Snapshot(dir.path());
  ProcessResult unlisted = Run(dir.path(), {"-G", "-b", "999", "-d", kSerialText});
  EXPECT_EQ(unlisted.exitStatus, 1);
  EXPECT_EQ(unlisted.err, "No valid build 999\n");
  ProcessResult overridden = Run(dir.path(), {"-G", "-b", "999", "-OVERRIDE", "-d", kSerialText});
  EXPECT_EQ(overridden.exitStatus, 1);
  EXPECT_NE(overridden.out.find("Override specified, skipping validation of build 999\n"), std::string::npos);
  EXPECT_EQ(WithoutCauses(overridden.err), "Download failed\n");
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST_F(BuildCommands, ServerFaultsDuringDownloadWriteNothing) {
  const std::string urlLine = "Server request failed for " + srv_.url();
  struct Row {
    std::string fault;
    std::string error;  // the one error line; "" for success; "~text" when it contains text
  };
  const std::vector<Row> rows = {
      {"hi:500", urlLine},
      {"hi:404", urlLine},
      {"hi:notok", urlLine},
      {"hi:empty", urlLine},
      {"hi:trunc", urlLine},
      {"hi:cut", urlLine},
      {"hi:missing", ""},  // "ok" is the whole answer to a ping
      {"hi:drip", ""},
      {"qu:500", "No build information for device"},
      {"qu:404", "No build information for device"},
      {"qu:notok", "No build information for device"},
      {"qu:empty", "No build information for device"},
      {"qu:missing", "No build information for device"},
      {"qu:cut", "No build information for device"},
      {"qu:trunc", "No valid build 12"},  // half the answer holds half the build number
      {"qu:drip", ""},
      {"builds:500", "Failed to retrieve builds for 40F5849A"},
      {"builds:404", "Failed to retrieve builds for 40F5849A"},
      {"builds:notok", "Failed to retrieve builds for 40F5849A"},
      {"builds:empty", "Failed to retrieve builds for 40F5849A"},
      {"builds:cut", "Failed to retrieve builds for 40F5849A"},
      {"builds:missing", "No valid build 1234"},
      {"builds:trunc", "No valid build 1234"},
      {"builds:drip", ""},
      {"bird:500", "Download failed"},
      {"bird:404", "Download failed"},
      {"bird:notok", "Download failed"},
      {"bird:empty", "Download failed"},
      {"bird:cut", "Download failed"},
      {"bird:missing", "Failed to retrieve a valid BIRD file"},
      {"bird:trunc", "~BIRD file"},  // not Base64 any more, or a cut image
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault);
    TempDir dir;
    SeedStore(dir.path(), builds_);
    const auto before = Snapshot(dir.path());
    srv_.setFaults(r.fault + "\n");
    ProcessResult res = Run(dir.path(), {"-G", "-d", kSerialText});
    EXPECT_FALSE(res.timedOut);
    if (r.error.empty()) {
      EXPECT_EQ(res.exitStatus, 0) << res.err;
      EXPECT_EQ(ReadFile(dir.path() + "/updater/" + kSerialText + "/1234.bird"), builds_.build1234);
      continue;
    }
    EXPECT_EQ(res.exitStatus, 1);
    if (r.error[0] == '~') {
      EXPECT_NE(res.err.find(r.error.substr(1)), std::string::npos) << res.err;
      EXPECT_EQ(WithoutCauses(res.err).find('\n'), WithoutCauses(res.err).size() - 1) << "one line: " << res.err;
    } else {
      EXPECT_EQ(WithoutCauses(res.err), r.error + "\n");
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

TEST_F(BuildCommands, FailedFileWriteLeavesTheHistory) {
  TempDir dir;
  SeedStore(dir.path(), builds_);
  // A folder where the file should go cannot be replaced by it.
  WriteFile(dir.path() + "/updater/" + kSerialText + "/1234.bird/keep", "x");
  const auto before = Snapshot(dir.path());
  ProcessResult res = Run(dir.path(), {"-G", "-d", kSerialText});
  EXPECT_EQ(res.exitStatus, 1);
  EXPECT_EQ(res.err, "Failed to write file with 6\n");
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST_F(BuildCommands, ServerAnswersWithCarriageReturns) {
  srv_.stop();
  srv_.start({"--crlf"});
  TempDir dir;
  ProcessResult res = Run(dir.path(), {"-G", "-d", kSerialText});
  EXPECT_EQ(res.exitStatus, 0) << res.err;
  EXPECT_EQ(ReadFile(dir.path() + "/updater/" + kSerialText + "/1234.bird"), builds_.build1234);
  ProcessResult jwt = Run(dir.path(), {"-J", "-d", kSerialText});
  EXPECT_EQ(jwt.exitStatus, 0) << jwt.err;
  EXPECT_EQ(jwt.out, kVersionLine + builds_.token + "\n");
}

TEST_F(BuildCommands, ListsTheServersBuildsAndTheToken) {
  TempDir dir;
  ProcessResult list = Run(dir.path(), {"-B", "-d", kSerialText});
  EXPECT_EQ(list.exitStatus, 0) << list.err;
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.out, kVersionLine +
                          "Build List for device [40F5849A]:\n\n"
                          "Build          \tVersion        \n"
                          "1234           \t2.12.3         \n"
                          "1233           \t2.12.2         \n");
  ProcessResult none = Run(dir.path(), {"-B", "-d", "0BADBEEF"});  // a module the server does not know
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(WithoutCauses(none.err), "Failed to retrieve builds for 0BADBEEF\n");

  ProcessResult jwt = Run(dir.path(), {"-J", "-d", kSerialText});
  EXPECT_EQ(jwt.exitStatus, 0) << jwt.err;
  EXPECT_EQ(jwt.out, kVersionLine + builds_.token + "\n");
  EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{{"updater/", ""}}));
}

TEST_F(BuildCommands, ServerFaultsDuringListingAndToken) {
  const std::string urlLine = "Server request failed for " + srv_.url();
  struct Row {
    std::string command;
    std::string fault;
    int exitStatus;
    std::string error;
    std::string outTail;  // what standard output ends with
  };
  const std::string noBuilds = "No builds found for device [40F5849A]\n";
  const std::vector<Row> rows = {
      {"-B", "hi:500", 1, urlLine, kVersionLine},
      {"-B", "hi:cut", 1, urlLine, kVersionLine},
      {"-B", "builds:500", 1, "Failed to retrieve builds for 40F5849A", kVersionLine},
      {"-B", "builds:404", 1, "Failed to retrieve builds for 40F5849A", kVersionLine},
      {"-B", "builds:notok", 1, "Failed to retrieve builds for 40F5849A", kVersionLine},
      {"-B", "builds:empty", 1, "Failed to retrieve builds for 40F5849A", kVersionLine},
      {"-B", "builds:cut", 1, "Failed to retrieve builds for 40F5849A", kVersionLine},
      // An "ok" alone is a server listing no builds, and half a list cannot be told from a
      // shorter one: both are listed as the server gave them.
      {"-B", "builds:missing", 0, "", noBuilds},
      {"-B", "builds:trunc", 0, "", "1233           \t2.12.          \n"},
      {"-B", "builds:drip", 0, "", "1233           \t2.12.2         \n"},
      {"-J", "hi:notok", 1, urlLine, kVersionLine},
      {"-J", "hi:empty", 1, urlLine, kVersionLine},
      {"-J", "ent_jwt:500", 1, "Failed to retrieve jwt for 40F5849A", kVersionLine},
      {"-J", "ent_jwt:404", 1, "Failed to retrieve jwt for 40F5849A", kVersionLine},
      {"-J", "ent_jwt:notok", 1, "Failed to retrieve jwt for 40F5849A", kVersionLine},
      {"-J", "ent_jwt:empty", 1, "Failed to retrieve jwt for 40F5849A", kVersionLine},
      {"-J", "ent_jwt:missing", 1, "Failed to retrieve jwt for 40F5849A", kVersionLine},
      {"-J", "ent_jwt:trunc", 1, "Failed to retrieve jwt for 40F5849A", kVersionLine},
      {"-J", "ent_jwt:cut", 1, "Failed to retrieve jwt for 40F5849A", kVersionLine},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command + " " + r.fault);
    TempDir dir;
    srv_.setFaults(r.fault + "\n");
    ProcessResult res = Run(dir.path(), {r.command, "-d", kSerialText});
    EXPECT_EQ(res.exitStatus, r.exitStatus);
    EXPECT_EQ(WithoutCauses(res.err), r.error.empty() ? "" : r.error + "\n");
    ASSERT_GE(res.out.size(), r.outTail.size());
    EXPECT_EQ(res.out.substr(res.out.size() - r.outTail.size()), r.outTail);
    EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{{"updater/", ""}}));
  }
}

// The update asks the server for its latest build only to prefer it when it is stored: a
// server that fails to answer leaves the choice to the history, and with no history there
// is nothing to install. The module is never contacted in the first case, and nothing is
// written in either.
TEST_F(BuildCommands, ServerFaultsDuringTheUpdatesBuildQuery) {
  for (const char* fault : {"qu:500", "qu:404", "qu:notok", "qu:empty", "qu:missing", "qu:trunc", "qu:cut"}) {
    SCOPED_TRACE(fault);
    srv_.setFaults(std::string(fault) + "\n");
    TempDir empty;
    ProcessResult none = Run(empty.path(), {"-U", "-d", kSerialText});
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_EQ(none.err,
              "Could not find valid build for this device.\n"
              "no stored build for 40F5849A: run updater -G -d 40F5849A first\n");
    // Only the module's folder with its new attribute file.
    const std::string folder = empty.path() + "/updater/" + kSerialText;
    EXPECT_EQ(Snapshot(folder),
              (std::map<std::string, std::string>{{".settings", ReadFile(folder + "/.settings")}}));

    TempDir stored;
    SeedStore(stored.path(), builds_);
    const auto before = Snapshot(stored.path());
    ProcessResult local = Run(stored.path(), {"-U", "-d", kSerialText});
    EXPECT_NE(local.out.find("Updating with the Latest Download\nUpdating firmware with build: 1233\n"),
              std::string::npos)
        << local.out;
    // No module is attached here: the run ends at the connection.
    EXPECT_EQ(local.exitStatus, 1);
    EXPECT_EQ(local.err, "Failed to connect to module [40F5849A]\n");
    EXPECT_EQ(Snapshot(stored.path()), before);
  }
}

TEST_F(BuildCommands, ListsLocalBuilds) {
  TempDir dir;
  const std::string folder = dir.path() + "/updater/" + kSerialText;
  WriteFile(folder + "/1234.bird", builds_.build1234);
  // A good header over content that does not load: listed without a version.
  WriteFile(folder + "/1300.bird", std::string("bird\x01\x01", 6) + "not a zlib stream");
  WriteFile(folder + "/notes.txt", "hello");
  WriteFile(folder + "/.hidden", "x");

  ProcessResult res = Run(dir.path(), {"-L", "-d", kSerialText});
  EXPECT_EQ(res.exitStatus, 0) << res.err;
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.out, kVersionLine +
                         "Build List for device [40F5849A]:\n\n"
                         "Build          \tVersion        \n"
                         "1234           \t2.12.3         \n"
                         "1300           \t               \n"
                         "notes.txt      \t               \n");

  ProcessResult none = Run(dir.path(), {"-L", "-d", "0BADBEEF"});
  EXPECT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_EQ(none.out, kVersionLine + "No builds found for device [0BADBEEF]\n");
}

// The spinner is drawn while a slow download runs, on a terminal only.
TEST_F(BuildCommands, SpinnerOnlyOnATerminal) {
  // A small image keeps the slow answer (a few bytes every quarter second) short.
  std::vector<uint8_t> content = birdwriter::EncodeBlocks({birdwriter::CodeBlock(1, 0x10000, {1, 2, 3, 4})});
  birdwriter::AppendChecksum(content);
  const std::vector<uint8_t> image = birdwriter::Wrap(content);
  srv_.write("0000ABCD/current", "7\nFW\n");
  srv_.write("0000ABCD/builds", "7;1.0.0\n");
  srv_.write("0000ABCD/7.bird", std::string(image.begin(), image.end()));
  srv_.setFaults("bird:drip\n");

  TempDir onTerminal;
  ProcessResult tty = qwtest::RunOnPty(Args(onTerminal.path(), {"-G", "-d", "0000ABCD"}), 60000);
  EXPECT_EQ(tty.exitStatus, 0) << tty.err;
  EXPECT_NE(tty.out.find("\r (Downloading) .      \r"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("\r (Downloading) ..      \r"), std::string::npos) << tty.out;

  TempDir onPipe;
  ProcessResult pipe = Run(onPipe.path(), {"-G", "-d", "0000ABCD"});
  EXPECT_EQ(pipe.exitStatus, 0) << pipe.err;
  EXPECT_EQ(pipe.out.find('\r'), std::string::npos) << pipe.out;
  EXPECT_EQ(ReadFile(onPipe.path() + "/updater/0000ABCD/7.bird"), std::string(image.begin(), image.end()));
}

// With --json each build command prints exactly one document on standard output, which
// the schema accepts; the version line and messages go to standard error and the exit
// status is the one without --json.
TEST_F(BuildCommands, JsonDocumentsOnStandardOutput) {
  using nlohmann::json;
  TempDir dir;
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* definition;
    std::function<void(const json&)> check;
  };
  const Row rows[] = {
      {{"-B", "-d", kSerialText}, 0, "server_builds", [](const json& d) {
         EXPECT_EQ(d["builds"], json::parse(R"([{"build": 1234, "version": "2.12.3", "current": true},
                                               {"build": 1233, "version": "2.12.2", "current": false}])"));
       }},
      {{"-G", "-d", kSerialText}, 0, "result", [](const json& d) {
         EXPECT_EQ(d["command"], "download");
         EXPECT_EQ(d["outcome"], "ok");
         EXPECT_EQ(d["from"], nullptr);
         EXPECT_EQ(d["to"], json::parse(R"({"version": "2.12.3", "build": 1234})"));
       }},
      {{"-L", "-d", kSerialText}, 0, "local_builds", [](const json& d) {
         EXPECT_EQ(d["builds"], json::parse(R"([{"build": 1234, "version": "2.12.3", "file": "1234.bird"}])"));
       }},
      {{"-J", "-d", kSerialText}, 0, "token", [this](const json& d) { EXPECT_EQ(d["token"], builds_.token); }},
      {{"-G", "-b", "999", "-d", kSerialText}, 1, "result", [](const json& d) {
         EXPECT_EQ(d["outcome"], "failed");
         EXPECT_EQ(d["error"], "No valid build 999");
       }},
      {{"-B"}, 1, "error", [](const json& d) { EXPECT_EQ(d["error"]["step"], "builds"); }},
      {{"-D", "-d", "0"}, 1, "error", [](const json& d) {
         EXPECT_EQ(d["error"]["message"], "Invalid serial number obtained from argument [0]");
         EXPECT_EQ(d["error"]["step"], "options");
       }},
  };
  for (const Row& r : rows) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(r.args[0] + " " + r.definition);
    ProcessResult res = Run(dir.path(), args);
    EXPECT_EQ(res.exitStatus, r.status) << res.err;
    EXPECT_NE(res.err.find(kVersionLine), std::string::npos) << res.err;
    ASSERT_FALSE(res.out.empty());
    EXPECT_EQ(res.out.find('\n'), res.out.size() - 1) << "one line: " << res.out;
    EXPECT_EQ(qwtest::JsonSchemaProblems(res.out, r.definition), "");
    r.check(json::parse(res.out));
  }
}

// A download that fails stops the update of the same run: the stored older build is not
// installed, one line says so, and the run fails; with --json the one document is the
// failed download.
TEST_F(BuildCommands, FailedDownloadStopsTheUpdate) {
  TempDir dir;
  SeedStore(dir.path(), builds_);
  const std::vector<std::string> args = {kUpdater, "-i", dir.path(), "-u", "http://127.0.0.1:1/cgi/u",
                                         "-G", "-U", "-d", kSerialText};
  ProcessResult text = RunProcess(args, 30000);
  EXPECT_EQ(text.exitStatus, 1);
  EXPECT_EQ(text.out, kVersionLine +
                          "Retrieving firmware for device with serial number 40F5849A\n"
                          "No build specified\n"
                          "Using Latest build\n");
  const std::string stop = "Not updating 40F5849A: the download of its new build failed\n";
  ASSERT_GE(text.err.size(), stop.size());
  EXPECT_EQ(text.err.substr(text.err.size() - stop.size()), stop) << text.err;
  EXPECT_EQ(text.err.find("module"), std::string::npos) << "no module was looked for: " << text.err;

  std::vector<std::string> jsonArgs = args;
  jsonArgs.insert(jsonArgs.begin() + 1, "--json");
  ProcessResult json = RunProcess(jsonArgs, 30000);
  EXPECT_EQ(json.exitStatus, 1);
  EXPECT_EQ(qwtest::JsonSchemaProblems(json.out, "result"), "");
  EXPECT_NE(json.out.find("\"command\":\"download\""), std::string::npos) << json.out;
}

// A failure says why, as the layer below reported it, and what to do next where there is
// something to do: a refused connection and an HTTP error status name themselves, a missing
// BIRD file and a damaged one are told apart, and an update without a stored build says
// how to get one.
TEST_F(BuildCommands, ErrorsSayWhyAndWhatNext) {
  TempDir dir;
  const std::string closed = "http://127.0.0.1:1/cgi/u";
  ProcessResult refused = RunProcess({kUpdater, "-i", dir.path(), "-u", closed, "-B", "-d", kSerialText}, 30000);
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err.rfind("Server request failed for " + closed + "\n  cause: ", 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find("onnect"), std::string::npos) << refused.err;  // libcurl's "Couldn't connect"

  srv_.setFaults("builds:500\n");
  ProcessResult status = Run(dir.path(), {"-B", "-d", kSerialText});
  EXPECT_EQ(status.err,
            "Failed to retrieve builds for 40F5849A\n  cause: the server answered with HTTP status 500\n");
  srv_.setFaults("");

  ProcessResult nothing = RunProcess({kUpdater, "-i", dir.path(), "-u", closed, "-U", "-d", kSerialText}, 30000);
  EXPECT_EQ(nothing.exitStatus, 1);
  EXPECT_EQ(nothing.err,
            "Could not find valid build for this device.\n"
            "no stored build for 40F5849A: run updater -G -d 40F5849A first\n");

  const std::string missing = dir / "missing.bird", damaged = dir / "damaged.bird";
  WriteFile(damaged, "bird but not a BIRD file");
  ProcessResult noFile = Run(dir.path(), {"-U", "-d", kSerialText, "-f", missing});
  EXPECT_EQ(noFile.err, "Failed to load bird file\n  cause: " + missing + ": No such file or directory\n");
  ProcessResult badFile = Run(dir.path(), {"-U", "-d", kSerialText, "-f", damaged});
  EXPECT_EQ(badFile.err.rfind("Failed to load bird file\n  cause: " + damaged + " is damaged: ", 0), 0u)
      << badFile.err;
}

// A run stopped by SIGTERM while the build downloads records the download as interrupted
// in the module's history before it exits, and exits with status 1.
TEST_F(BuildCommands, InterruptedDownloadIsRecorded) {
  TempDir dir;
  srv_.setFaults("bird:stall\n");
  const std::string pidFile = dir / "pid";
  ProcessResult res;
  std::thread run([&] {
    res = RunProcess({"sh", "-c", "echo $$ >'" + pidFile + "'; exec " + qwtest::TargetShellWords(kUpdater) +
                                      " -i '" + dir.path() + "' -u '" + srv_.url() + "' -G -d " + kSerialText},
                     60000);
  });
  // Signal once the download has been asked for (the server holds it), within a bound.
  bool asked = false;
  for (int i = 0; i < 300 && !asked; ++i) {
    for (const std::string& line : srv_.requests())
      if (line.find("op=bird") != std::string::npos) asked = true;
    if (!asked) usleep(20000);
  }
  const std::string pid = ReadFile(pidFile);
  if (asked && !pid.empty()) kill(std::stoi(pid), SIGTERM);
  run.join();
  ASSERT_TRUE(asked) << "the download was never asked for";
  EXPECT_EQ(res.exitStatus, 1) << res.err;
  EXPECT_NE(res.err.find("updater: interrupted\n"), std::string::npos) << res.err;
  const std::string history = ReadFile(dir.path() + "/updater/" + kSerialText + "/history.jsonl");
  EXPECT_NE(history.find("\"command\":\"download\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"outcome\":\"interrupted\""), std::string::npos) << history;
  EXPECT_EQ(qwtest::JsonSchemaProblems("{\"serial\":\"40F5849A\",\"history\":[" + history.substr(0, history.find('\n')) + "]}",
                                       "history"),
            "");
}

}  // namespace
