/*
 * Tests the command-line parser _get_params by running it on argument lists and comparing its
 * return code, the error lines it sends to the display, and chosen Parameters fields. A table
 * covers values, option syntax and help; further tests cover the warnings collected in
 * ignoredWords for skipped words, the program name taken from argv[0], and the parameter log that
 * appears once -X sets Log::package_bitmask. Another test checks that the usage text and the man
 * page each name every entry of g_rgOptions. The last test covers the digit-only number readers
 * _get_hex_arg and _get_int_arg. The fixture zeroes the global log mask and detaches log output
 * around each test, because the parser changes that state.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "AppTexts.h"
#include "Log.h"
#include "Parameters.h"
#include "RecordingDisplay.h"

namespace {

using qwtest::RecordingDisplay;

// Everything one parse leaves behind: the return code, the filled Parameters and every line sent
// to the display.
struct Parsed {
  int result = -1;
  Parameters params;
  RecordingDisplay display;
};

// Runs the parser on "updater" followed by args.
void Parse(std::vector<const char*> args, Parsed& out, const char* program = "updater") {
  // argv[0] is the program name and a null pointer ends the array, so the count passed is size
  // minus one, as main would receive it.
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  // Junk in every field, so a default the parser forgets to set shows.
  out.params.serialNumber = 0xBAD;
  out.params.buildNumber = "junk";
  // With CMD_UPDATE preset, a parse that reports no commands proves the parser cleared the bits
  // instead of keeping old ones.
  out.params.commands.Set(CMD_UPDATE);
  out.result = _get_params(out.display, static_cast<int>(argv.size()) - 1, argv.data(), out.params);
}

class ParametersTest : public ::testing::Test {
 protected:
  // -X writes the global Log::package_bitmask while parsing, so it is zeroed before each test to
  // keep tests independent.
  void SetUp() override { Log::package_bitmask = 0; }
  void TearDown() override {
    Log::package_bitmask = 0;
    // Detaching the output means later tests never log into a stream this test has closed.
    Log::SetOutput(nullptr);
  }
};

// One table case: name labels failures, errors lists the exact display error lines in order, and
// check may be null when only the result and errors matter.
struct Case {
  const char* name;
  std::vector<const char*> args;
  int result;
  std::vector<std::string> errors;
  std::function<void(const Parameters&)> check;
};

// Suffix that every invalid-transport error ends with.
const std::string kBadTransport = "\nMust be one of the following: USB, TCPIP, RECOVER";
const std::string kMultipleURLs =
    "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.";

const Case kCases[] = {
    {"defaults", {}, 0, {}, [](const Parameters& p) {
       // Zero despite the CMD_UPDATE that Parse preset, so the parser resets the command bits.
       EXPECT_EQ(p.commands.Bits(), 0u);
       EXPECT_EQ(p.serialNumber, 0u);
       // Builds a DeviceInfo with module 6, router 0x2A and firmware 2.12.3 build 1234 fixed, so
       // expected rows differ only in type, serial, model and error; module and router print as
       // two hex digits, "06" and "2A".
       EXPECT_EQ(p.transport, 1u);
       EXPECT_FALSE(p.transportGiven);
       EXPECT_EQ(p.baudRate, 115200u);
       // The preset "junk" is replaced by an empty build number.
       EXPECT_EQ(p.buildNumber, "");
       EXPECT_EQ(p.serverURL, "http://updates.vantorel.com/cgi/u");
       EXPECT_EQ(p.logFile, "Updater.log");
       EXPECT_TRUE(p.useUEIBytes);
       EXPECT_FALSE(p.override);
       EXPECT_EQ(p.programName, "updater");
     }},
    {"every command option", {"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J", "-Z", "1"}, 0, {},
     [](const Parameters& p) { EXPECT_EQ(p.commands.Bits(), 0x3FFu); }},
    {"serial with prefix", {"-d", "0x40F5849A"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0x40F5849Au); }},
    {"serial lower case", {"-d", "40f5849a"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0x40F5849Au); }},
    {"serial through equals", {"-d=0X40F5849A"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0x40F5849Au); }},
    {"largest serial", {"-d", "FFFFFFFF"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0xFFFFFFFFu); }},
    // A number too large for 32 bits is invalid, never cut down to another module's number.
    {"serial too large", {"-d", "123456789"}, 1, {"Invalid serial number obtained from argument [123456789]"}, nullptr},
    {"serial far too large", {"-d", "0x40F5849A40F5849A40F5849A"}, 1,
     {"Invalid serial number obtained from argument [40F5849A40F5849A40F5849A]"}, nullptr},
    {"router serial too large", {"-r", "1D272031D"}, 1, {"Invalid router serial number obtained from argument [1D272031D]"},
     nullptr},
    {"serial not hex", {"-d", "40F5849G"}, 1, {"Invalid serial number obtained from argument [40F5849G]"}, nullptr},
    {"serial zero", {"-d", "0"}, 1, {"Invalid serial number obtained from argument [0]"}, nullptr},
    {"serial prefix only", {"-d", "0x"}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
    {"router serial", {"-r", "0xD272031D"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.routerSerialNumber, 0xD272031Du); }},
    {"router serial invalid", {"-r", "0xR2"}, 1, {"Invalid router serial number obtained from argument [R2]"}, nullptr},
    {"every failing option is reported", {"-d", "0", "-Y", "-r", "x", "-t", "serial"}, 1,
     {"Invalid serial number obtained from argument [0]", "Unhandled command: [-Y]",
      "Invalid router serial number obtained from argument [x]", "Invalid transport type:[serial]" + kBadTransport},
     nullptr},
    {"build with junk reads 0", {"-b", "12x"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.buildNumber, "0"); }},
    {"build", {"-b", "99528558"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.buildNumber, "99528558"); }},
    {"largest build", {"-b", "4294967295"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.buildNumber, "4294967295"); }},
    {"build too large", {"-b", "4294967296"}, 1, {"Invalid build number obtained from argument [4294967296]"}, nullptr},
    {"build far too large", {"-b=99999999999999999999999"}, 1,
     {"Invalid build number obtained from argument [99999999999999999999999]"}, nullptr},
    // The store would silently become the home directory's one.
    {"empty storage directory", {"-i=", "-D"}, 1, {"Missing storage directory after -i"}, nullptr},
    {"storage directory missing at the end", {"-D", "-i"}, 1, {"Missing storage directory after -i"}, nullptr},
    {"storage directory missing before an option", {"-i", "-D"}, 1, {"Missing storage directory after -i"},
     [](const Parameters& p) { EXPECT_EQ(p.commands.Bits(), CMD_DISCOVER); }},
    // Rejected values are shown with their control bytes escaped.
    {"rejected values are escaped", {"-t", "\x1b]0;title\a\\", "-d", "\x9b" "31m", "-X", "1\r\x7f"}, 1,
     {"Invalid transport type:[\\x1B]0;title\\x07\\\\]" + kBadTransport,
      "Invalid serial number obtained from argument [\\x9B31m]",
      "Invalid format for \"-X\" parameter, unprocessed characters [\\x0D\\x7F]"},
     nullptr},
    {"baud rate", {"-o", "9600"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baudRate, 9600u); }},
    {"baud rate not a number", {"-o", "fast"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baudRate, 0u); }},
    {"transport USB", {"-t", "USBX"}, 0, {}, [](const Parameters& p) {
       // "USBX" is accepted as USB, while "US" fails below, so the word must begin with the full
       // name.
       EXPECT_EQ(p.transport, 1u);
       EXPECT_TRUE(p.transportGiven);
     }},
    {"transport TCPIP", {"-t", "TCPIP"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, 2u); }},
    {"transport RECOVER", {"-t", "RECOVER"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, 255u); }},
    {"transport too short", {"-t", "US"}, 1, {"Invalid transport type:[US]" + kBadTransport}, [](const Parameters& p) {
       // A rejected transport still leaves transportGiven set, with transport 0.
       EXPECT_EQ(p.transport, 0u);
       EXPECT_TRUE(p.transportGiven);
     }},
    {"transport is case sensitive", {"-t", "usb"}, 1, {"Invalid transport type:[usb]" + kBadTransport}, nullptr},
    {"http and https", {"--http", "--https"}, 1, {kMultipleURLs}, nullptr},
    {"two -u", {"-u", "a:1", "-u", "b:2"}, 1, {kMultipleURLs}, nullptr},
    {"-u verbatim", {"-u", "localhost:8080"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serverURL, "localhost:8080"); }},
    {"https", {"--https"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serverURL, "https://updates.vantorel.com/cgi/u"); }},
    {"uei bytes off", {"-m", "0"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.useUEIBytes); }},
    {"uei bytes 1x", {"-m", "1x"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.useUEIBytes); }},
    {"uei bytes true", {"-m=trueish"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.useUEIBytes); }},
    {"uei bytes False", {"-m", "False"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.useUEIBytes); }},
    {"-Y is rejected", {"-Y"}, 1, {"Unhandled command: [-Y]"}, nullptr},
    {"verbatim values and flags", {"-s", "/dev/ttyS0", "-f", "a.bird", "-i", "/tmp/s", "-l", "msg", "-k", "x.log", "-e", "-n"},
     0, {}, [](const Parameters& p) {
       // Path, file and message values are stored exactly as given.
       EXPECT_EQ(p.serialPort, "/dev/ttyS0");
       EXPECT_EQ(p.birdFile, "a.bird");
       EXPECT_EQ(p.storageDirectory, "/tmp/s");
       EXPECT_EQ(p.historyMessage, "msg");
       EXPECT_EQ(p.logFile, "x.log");
       EXPECT_TRUE(p.echo);
       EXPECT_TRUE(p.flagN);
     }},
    // Option syntax.
    {"prefix selects the only option", {"-OVER"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.override); }},
    {"ambiguous prefix is ignored", {"--htt", "--https"}, 0, {},
     [](const Parameters& p) { EXPECT_EQ(p.serverURL, "https://updates.vantorel.com/cgi/u"); }},
    {"prefix needs matching dashes", {"-help", "-http"}, 0, {}, [](const Parameters& p) {
       // Single-dash "-help" and "-http" select no option, because a prefix only matches options
       // written with the same dashes; unknown words are warnings, so the result stays 0.
       EXPECT_FALSE(p.helpRequested);
       EXPECT_EQ(p.commands.Bits(), 0u);
     }},
    {"options are case sensitive", {"-override", "-u", "a", "-U"}, 0, {}, [](const Parameters& p) {
       // "-override" matches nothing because case matters, and "-u a" sets the server while "-U"
       // alone is the update command.
       EXPECT_FALSE(p.override);
       EXPECT_EQ(p.commands.Bits(), CMD_UPDATE);
     }},
    {"words are not combined", {"-DU", "-d1234"}, 0, {}, [](const Parameters& p) {
       // "-DU" is not split into -D and -U, and "-d1234" is not a value glued to -d; a value needs
       // its own word or "=".
       EXPECT_EQ(p.commands.Bits(), 0u);
       EXPECT_EQ(p.serialNumber, 0u);
     }},
    {"non-option words are skipped", {"foo", "-D", "bar"}, 0, {},
     [](const Parameters& p) { EXPECT_EQ(p.commands.Bits(), CMD_DISCOVER); }},
    {"missing value at the end", {"-U", "-d"}, 0, {}, [](const Parameters& p) {
       // A -d with no following word is skipped, and the serial keeps the cleared value 0.
       EXPECT_EQ(p.serialNumber, 0u);
       EXPECT_EQ(p.commands.Bits(), CMD_UPDATE);
     }},
    {"option instead of a value is read as an option", {"-d", "-U"}, 0, {}, [](const Parameters& p) {
       // A word starting with a dash is never taken as a value, so "-U" is read as the update
       // command and -d gets nothing.
       EXPECT_EQ(p.serialNumber, 0u);
       EXPECT_EQ(p.commands.Bits(), CMD_UPDATE);
     }},
    {"value for an option without one", {"-U=1", "-e=1"}, 0, {}, [](const Parameters& p) {
       // A flag given "=1" is skipped entirely, so neither the update bit nor echo is set.
       EXPECT_EQ(p.commands.Bits(), 0u);
       EXPECT_FALSE(p.echo);
     }},
    {"-Z needs a value", {"-Z"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.commands.Bits(), 0u); }},
    {"help stops parsing", {"-h", "-X", "1", "-Y", "--http", "--https"}, 0, {}, [](const Parameters& p) {
       // Nothing after -h is read, so -X, the rejected -Y and the conflicting URL options raise no
       // errors and add no commands.
       EXPECT_EQ(p.commands.Bits(), CMD_HELP);
       EXPECT_TRUE(p.helpRequested);
       EXPECT_FALSE(p.extendedHelp);
     }},
    {"help after -X", {"-X", "1", "-H"}, 0, {}, [](const Parameters& p) {
       // The extendedHelp set by the earlier -X survives the help request that follows it.
       EXPECT_TRUE(p.helpRequested);
       EXPECT_TRUE(p.extendedHelp);
     }},
    {"long help by prefix", {"--he"}, 0, {}, [](const Parameters& p) {
       // "--he" is the prefix of only one double-dash option, the long help.
       EXPECT_TRUE(p.helpRequested);
       EXPECT_TRUE(p.longHelp);
     }},
    {"short help is not the long one", {"-h"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.longHelp); }},
    {"version stops parsing", {"--version", "-Y"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.versionRequested); }},
    {"scripting options", {"--json", "--no-verify", "--verify-timeout", "5", "--history"}, 0, {},
     [](const Parameters& p) {
       // --no-verify turns verification off, and --history sets only CMD_HISTORY.
       EXPECT_TRUE(p.json);
       EXPECT_FALSE(p.verify);
       EXPECT_EQ(p.verifyTimeout, 5u);
       EXPECT_EQ(p.commands.Bits(), CMD_HISTORY);
     }},
    {"verify defaults", {}, 0, {}, [](const Parameters& p) {
       // Verification is on by default with a 60 second time-out.
       EXPECT_FALSE(p.json);
       EXPECT_TRUE(p.verify);
       EXPECT_EQ(p.verifyTimeout, 60u);
     }},
    {"verify time-out out of range", {"--verify-timeout=0", "--verify-timeout", "3601"}, 1,
     {"Invalid verify time-out obtained from argument [0]: seconds from 1 to 3600",
      "Invalid verify time-out obtained from argument [3601]: seconds from 1 to 3600"},
     nullptr},
    {"debug mask hexadecimal", {"-X", "0x10"}, 0, {}, [](const Parameters& p) {
       // -X takes hex with a 0x prefix, stores the mask, copies it into Log::package_bitmask
       // during parsing and sets extendedHelp.
       EXPECT_EQ(p.debugMask, 0x10u);
       EXPECT_TRUE(p.extendedHelp);
       EXPECT_EQ(Log::package_bitmask, 0x10u);
     }},
    {"debug mask decimal", {"-X", "12"}, 0, {}, [](const Parameters& p) {
       EXPECT_EQ(p.debugMask, 12u);
       EXPECT_EQ(Log::package_bitmask, 12u);
     }},
    {"debug mask with junk activates nothing", {"-X", "5q"}, 0,
     {"Invalid format for \"-X\" parameter, unprocessed characters [q]"}, [](const Parameters& p) {
       // Trailing junk reports an error but leaves the result 0; extendedHelp is still set while
       // no log package is activated.
       EXPECT_TRUE(p.extendedHelp);
       EXPECT_EQ(Log::package_bitmask, 0u);
     }},
    {"debug mask with a second prefix", {"-X", "0x0x5"}, 0,
     {"Invalid format for \"-X\" parameter, unprocessed characters [x5]"},
     [](const Parameters&) { EXPECT_EQ(Log::package_bitmask, 0u); }},
};

// The global mask is cleared per case because -X cases set it. The parser must never write info
// lines, and SCOPED_TRACE names the failing case.
TEST_F(ParametersTest, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Log::package_bitmask = 0;
    Parsed p;
    Parse(c.args, p);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.display.errors, c.errors);
    EXPECT_TRUE(p.display.infos.empty());
    if (c.check) c.check(p.params);
  }
}

// Every word the parser skips leaves one warning, escaped, and the parse goes on.
TEST_F(ParametersTest, SkippedWordsAreWarnedAbout) {
  // One case: arguments, the exact warnings expected in ignoredWords, prefixed with the program
  // name and with control bytes escaped as \xNN, and the command bits left afterwards.
  struct Row {
    const char* name;
    std::vector<const char*> args;
    std::vector<std::string> warnings;
    uint32_t commands;
  };
  const Row rows[] = {
      {"nothing skipped", {"-D", "-d", "1"}, {}, CMD_DISCOVER},
      {"unknown option", {"-U", "--dry-run"}, {"updater: ignoring unknown option '--dry-run'"}, CMD_UPDATE},
      {"ambiguous prefix", {"--htt", "-D"}, {"updater: ignoring ambiguous option '--htt'"}, CMD_DISCOVER},
      {"missing value", {"-D", "-d"}, {"updater: ignoring option '-d': it needs a value"}, CMD_DISCOVER},
      {"option instead of a value", {"-d", "-U"}, {"updater: ignoring option '-d': it needs a value"}, CMD_UPDATE},
      {"value where none is allowed", {"-U=1"}, {"updater: ignoring option '-U=1': it takes no value"}, 0},
      {"stray words, escaped", {"foo", "-D", "b\x1br"},
       {"updater: ignoring stray word 'foo'", "updater: ignoring stray word 'b\\x1Br'"}, CMD_DISCOVER},
      {"combined and glued words", {"-DU", "-d1234"},
       {"updater: ignoring unknown option '-DU'", "updater: ignoring unknown option '-d1234'"}, 0},
      {"words after help are not read", {"--bogus", "-h", "--more"}, {"updater: ignoring unknown option '--bogus'"},
       CMD_HELP},
  };
  // Skipped words only add warnings: the result stays 0 and no error line is written.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Parsed p;
    Parse(r.args, p);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.ignoredWords, r.warnings);
    EXPECT_TRUE(p.display.errors.empty());
    EXPECT_EQ(p.params.commands.Bits(), r.commands);
  }
}

TEST_F(ParametersTest, ProgramNameIsTheLastPathComponent) {
  // The name is the text after the last '/' or '\', so both separators count, and "dir/" gives an
  // empty name.
  const char* const names[][2] = {{"/usr/bin/updater", "updater"}, {"C:\\tools\\upd.exe", "upd.exe"}, {"dir/", ""}};
  for (const auto& n : names) {
    Parsed p;
    Parse({}, p, n[0]);
    EXPECT_EQ(p.params.programName, n[1]) << n[0];
  }
}

// The parameter log is written once -X has activated its package, and lists the option
// words before the words that are not options.
TEST_F(ParametersTest, ParameterLogFollowsTheMaskSetWhileParsing) {
  char* data = nullptr;
  size_t size = 0;
  // open_memstream gives a FILE that writes into a growing buffer; data and size are valid after
  // fflush.
  FILE* f = open_memstream(&data, &size);
  Log::SetOutput(f);
  Parsed p;
  // "stray" comes first here but is logged last, after the option words, and -X 0x10000 activates
  // the package that writes this log.
  Parse({"stray", "-X", "0x10000", "-D"}, p, "/bin/updater");
  fflush(f);
  // The header holds the bare program name, while the first bracketed word is argv[0] in full.
  EXPECT_EQ(std::string(data, size), "\nApplication parameters:[updater]\n\t[/bin/updater]\n\t[-X]\n\t[0x10000]\n\t[-D]\n\t[stray]\n");
  // Output is detached before fclose so the logger never touches a closed stream; the buffer is
  // freed because open_memstream allocates it.
  Log::SetOutput(nullptr);
  fclose(f);
  free(data);
}

// The complete usage (--help) and the man page name every option the parser takes, as a
// word of its own.
TEST(UsageText, CompleteUsageAndManPageNameEveryOption) {
  std::ifstream in(QW_SOURCE_DIR "/packaging/man/updater.1");
  std::string man((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(man.empty());
  // Man page source writes hyphens as "\-", so they are turned into plain "-" before matching
  // option texts.
  man = std::regex_replace(man, std::regex(R"(\\-)"), "-");
  const std::string usage = CompleteUsageText();
  // g_rgOptions ends with an OPT_END entry, which stops the loop.
  for (const OptionDef* o = g_rgOptions; o->id != OPT_END; ++o) {
    if (o->id == OPT_Y) continue;  // always rejected
    // The option must stand alone: before and after it comes the text edge or a character that is
    // neither '-' nor a word character, so "-h" is not found inside "--help" or "-http".
    const std::regex word("(^|[^-\\w])" + std::string(o->text) + "($|[^-\\w])");
    EXPECT_TRUE(std::regex_search(usage, word)) << o->text << " missing from the usage";
    EXPECT_TRUE(std::regex_search(man, word)) << o->text << " missing from the man page";
  }
}

TEST(NumberArguments, DigitsOnly) {
  struct Row {
    const char* text;
    // Both readers take only unsigned digits with no sign, space or 0x prefix.
    bool hexDigits, decDigits;  // the text is a number of such digits that fits in 32 bits
    uint32_t hex, dec;
  };
  const Row rows[] = {
      {"", false, false, 0, 0},
      {"1A", true, false, 0x1A, 0},
      {"1a", true, false, 0x1A, 0},
      {"19", true, true, 0x19, 19},
      {" 1", false, false, 0, 0},
      {"+1", false, false, 0, 0},
      {"-1", false, false, 0, 0},
      {"1 ", false, false, 0, 0},
      {"0x10", false, false, 0, 0},
      {"FFFFFFFF", true, false, 0xFFFFFFFF, 0},
      {"4294967295", false, true, 0, 4294967295u},
      // Too large for 32 bits: invalid like a stray character, never cut to the low bits.
      {"1FFFFFFFF", false, false, 0, 0},
      {"4294967296", false, false, 0, 0},
      {"99999999999999999999999", false, false, 0, 0},
  };
  // A sentinel that is only compared, never dereferenced. The end pointer is written only when the
  // whole text is a valid number, so an unchanged sentinel marks a failure, and a failure returns
  // 0.
  char* const untouched = reinterpret_cast<char*>(0x1);
  for (const Row& r : rows) {
    char* end = untouched;
    EXPECT_EQ(_get_hex_arg(r.text, &end), r.hex) << "hex of [" << r.text << "]";
    EXPECT_EQ(end == untouched, !r.hexDigits) << "hex of [" << r.text << "]";
    end = untouched;
    EXPECT_EQ(_get_int_arg(r.text, &end), r.dec) << "decimal of [" << r.text << "]";
    EXPECT_EQ(end == untouched, !r.decDigits) << "decimal of [" << r.text << "]";
  }
  // A null text with a null end pointer returns 0.
  EXPECT_EQ(_get_hex_arg(nullptr, nullptr), 0u);
}

}  // namespace
