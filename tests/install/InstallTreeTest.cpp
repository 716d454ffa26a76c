// `cmake --install` of this build into a temporary prefix, checked as a user would meet it:
// the programs run, each man page renders without a warning, the udev rules name the
// family's vendor, and the updater's bash completion offers exactly the options it takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Parameters.h"
#include "RunProcess.h"
#include "TempDir.h"
#include "qwusb.h"

namespace {

using qwtest::ProcessResult;
using qwtest::RunProcess;
using qwtest::TempDir;

// Splits on white space into a set, so comparisons ignore order and repeats.
std::set<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> words;
  for (std::string w; in >> w;) words.insert(w);
  return words;
}

// Installs once per suite into one temporary prefix. The static pointers live from SetUpTestSuite
// to TearDownTestSuite and are shared by every test.
class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir;
    install_ = new ProcessResult(
        RunProcess({QW_CMAKE_COMMAND, "--install", QW_BINARY_DIR, "--prefix", prefix_->path()}, 120000));
  }
  static void TearDownTestSuite() {
    delete install_;
    delete prefix_;
  }
  // Every test stops at once with the install's output if the install failed.
  void SetUp() override { ASSERT_EQ(install_->exitStatus, 0) << install_->out << install_->err; }

  static std::string Path(const std::string& relative) { return (*prefix_) / relative; }

  // What the completion function offers for the words of a command line, the last being the
  // word under the cursor.
  static std::set<std::string> Complete(const std::vector<std::string>& words, const std::string& home = "/nonexistent") {
    std::string array;
    for (const std::string& w : words) array += " '" + w + "'";
    // The completion file comes in as $1, with "bash" filling $0. "updater" is word 0, so
    // COMP_CWORD=words.size() points at the last word. For example, {"-t", ""} gives
    // COMP_WORDS=(updater '-t' '') and COMP_CWORD=2.
    const std::string script = "source \"$1\"; COMP_WORDS=(updater" + array +
                               "); COMP_CWORD=" + std::to_string(words.size()) +
                               "; _updater; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // HOME is set so that completions reading the default store look under the given home.
    ProcessResult r = RunProcess(
        {"env", "HOME=" + home, "bash", "--norc", "--noprofile", "-c", script, "bash",
         Path("share/bash-completion/completions/updater")});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return Words(r.out);
  }

  static TempDir* prefix_;
  static ProcessResult* install_;
};

TempDir* InstalledTree::prefix_ = nullptr;
ProcessResult* InstalledTree::install_ = nullptr;

TEST_F(InstalledTree, ProgramsRunFromTheirInstalledPlace) {
  ProcessResult updater = RunProcess({Path("bin/updater"), "--help"});
  EXPECT_EQ(updater.exitStatus, 0) << updater.err;
  EXPECT_EQ(updater.out.rfind("Updater (Version: ", 0), 0u) << updater.out;

  ProcessResult birdtool = RunProcess({Path("bin/birdtool")});
  // Without arguments birdtool exits with 2 and prints its usage on stderr.
  EXPECT_EQ(birdtool.exitStatus, 2);
  EXPECT_NE(birdtool.err.find("birdtool info FILE"), std::string::npos) << birdtool.err;

  if (!std::filesystem::exists(QW_BINARY_DIR "/tools/qwsim")) GTEST_SKIP() << "qwsim is not part of this build";
  ProcessResult qwsim = RunProcess({Path("bin/qwsim"), "--help"});
  EXPECT_EQ(qwsim.exitStatus, 0) << qwsim.err;
}

TEST_F(InstalledTree, ManPagesRenderWithoutWarnings) {
  std::vector<std::string> pages{"updater", "birdtool"};
  if (std::filesystem::exists(QW_BINARY_DIR "/tools/qwsim")) pages.push_back("qwsim");
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const std::string file = Path("share/man/man1/" + page + ".1.gz");
    ASSERT_TRUE(std::filesystem::exists(file));
    // Locale and width are fixed so the output is stable, and --warnings sends formatter warnings
    // to stderr, which must stay empty.
    ProcessResult r = RunProcess({"env", "LC_ALL=C.UTF-8", "MANWIDTH=80", "MAN_KEEP_FORMATTING=",
                                  "man", "--warnings", "-E", "UTF-8", "-l", file});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("NAME"), std::string::npos);
    EXPECT_NE(r.out.find(page + " - "), std::string::npos) << r.out.substr(0, 400);
  }
}

TEST_F(InstalledTree, UdevRulesNameTheFamilyVendor) {
  std::ifstream in(Path("lib/udev/rules.d/70-quarkwire.rules"));
  ASSERT_TRUE(in) << "rules file not installed";
  std::stringstream text;
  text << in.rdbuf();
  char vendor[64];
  // The vendor id as four lower-case hex digits inside the udev match.
  std::snprintf(vendor, sizeof vendor, "ATTR{idVendor}==\"%04x\"", QUARKWIRE_VENDOR_ID);
  EXPECT_NE(text.str().find(vendor), std::string::npos) << text.str();
}

TEST_F(InstalledTree, CompletionOffersEveryOptionTheUpdaterTakes) {
  std::set<std::string> table;
  // Every option text up to OPT_END except -Y must be offered for an empty word.
  for (const OptionDef* o = g_rgOptions; o->id != OPT_END; ++o)
    if (o->id != OPT_Y) table.insert(o->text);  // -Y is always rejected
  EXPECT_EQ(Complete({""}), table);
  // A word after a complete -d argument is completed against the option names by prefix.
  EXPECT_EQ(Complete({"-d", "40F5849A", "--h"}),
            (std::set<std::string>{"--help", "--http", "--https", "--history"}));

  struct Row {
    std::vector<std::string> words;
    std::set<std::string> offered;
  } rows[] = {
      {{"-t", ""}, {"USB", "TCPIP", "TCP", "RECOVER"}},
      {{"-U", "-t", "R"}, {"RECOVER"}},
      {{"-o", "11"}, {"115200"}},
      {{"-m", ""}, {"1", "true", "0"}},
      {{"-d", ""}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.words.front());
    EXPECT_EQ(Complete(r.words), r.offered);
  }
}

// After -d the completion offers the serial numbers of the store's module folders: the
// default store under HOME, or the one -i names.
TEST_F(InstalledTree, CompletionOffersTheStoresSerialNumbers) {
  TempDir home, other;
  for (const std::string& d : {home / ".vantorel/updater/40F5849A", home / ".vantorel/updater/2181F0EE",
                               home / ".vantorel/updater/notaserial", other / "updater/D272031D"})
    std::filesystem::create_directories(d);
  // Only serial-like folder names are offered, so notaserial is left out; "4" narrows the list to
  // 40F5849A.
  EXPECT_EQ(Complete({"-U", "-d", ""}, home.path()), (std::set<std::string>{"40F5849A", "2181F0EE"}));
  EXPECT_EQ(Complete({"-U", "-d", "4"}, home.path()), (std::set<std::string>{"40F5849A"}));
  EXPECT_EQ(Complete({"-i", other.path(), "-d", ""}, home.path()), (std::set<std::string>{"D272031D"}));
}

}  // namespace
