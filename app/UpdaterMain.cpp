#include "UpdaterMain.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "AppTexts.h"
#include "CLI_Display.h"
#include "ConsoleTap.h"
#include "Interrupts.h"
#include "JsonResults.h"
#include "Log.h"
#include "Parameters.h"
#include "aDirectory.h"
#include "aErr.h"
#include "aText.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// The serial number the fingerprint flow is given when no module is known; the default
// recovery image is stored under it.
constexpr uint32_t kNoModuleSerialNumber = 0xDEADDEAD;

// The storage directory: DIR/updater for -i DIR, else ~/.vantorel/updater. Empty when the
// home directory is unknown.
std::string StorageDirectory(const Parameters& p) {
  std::string parent = p.storageDirectory;
  if (parent.empty()) {
    char home[2048] = "";
    aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    // An empty home would put the store at the root of the file system.
    if (err == aErrNone && home[0] == '\0') err = aErrNotFound;
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
      return std::string();
    }
    parent = BuildPath(home, ".vantorel", nullptr);
  }
  return BuildPath(parent.c_str(), "updater", nullptr);
}

// What a run has to show with --json: the documents of its steps, in order, and the step
// that is running (named in an error document).
struct RunState {
  explicit RunState(ConsoleTap& t) : tap(t) {}
  ConsoleTap& tap;
  bool json = false;
  const char* step = "options";
  std::vector<nlohmann::json> documents;

  // A failure the dispatch itself reports (not a result of the updater): its message goes
  // to the console, and with --json into an error document.
  int Fail(const char* message) {
    tap.message(ERROR, "%s", message);
    if (json) documents.push_back(ErrorDocument(message, step));
    return 1;
  }
  // Takes the documents of the updater's last call; a failed call that left none gets an
  // error document with the last error line printed.
  void Collect(UpdaterCommands& updater, bool ok, size_t errorsBefore) {
    std::vector<nlohmann::json> taken = updater.TakeDocuments();
    if (!json) return;
    if (!ok && taken.empty()) {
      std::string message = tap.FirstErrorSince(errorsBefore);
      documents.push_back(ErrorDocument(message.empty() ? std::string(step) + " failed" : message, step));
    }
    for (nlohmann::json& d : taken) documents.push_back(std::move(d));
  }
};

// Runs the first of discover, update and the listings that was asked for; its outcome is
// the exit status. -1 when none of them was asked for.
int RunMainCommand(const Parameters& p, UpdaterCommands& updater, RunState& run) {
  UpdaterDisplayInterface& display = run.tap;
  const size_t errorsBefore = run.tap.Errors().size();
  if (p.commands.IsSet(CMD_DISCOVER)) {
    run.step = "discover";
    // Recovery is no link type; discovery then looks on USB.
    uint32_t linkType = p.transportGiven && p.transport != TRANSPORT_RECOVER ? p.transport : 0;
    bool ran;
    if (p.routerSerialNumber) {
      display.message(INFO, "Searching for Quarkwire Network devices connected to %08X", p.routerSerialNumber);
      ran = updater.DiscoverBehindRouter(p.routerSerialNumber, linkType);
    } else {
      display.message(INFO, "Searching for Quarkwire devices");
      ran = updater.Discover(linkType ? linkType : TRANSPORT_USB);
    }
    run.Collect(updater, ran, errorsBefore);
    return ran ? 0 : 1;
  }

  if (p.commands.IsSet(CMD_UPDATE)) {
    const uint32_t build = _get_int_arg(p.buildNumber.c_str(), nullptr);
    updater.SetUEIBytesLoad(p.useUEIBytes);
    bool ok;
    if (p.transport == TRANSPORT_RECOVER) {
      run.step = "recover";
      ok = updater.Recover(p.serialPort, build, p.baudRate, p.serialNumber, p.birdFile, p.override);
    } else {
      run.step = "update";
      if (p.serialNumber == 0) return run.Fail("Must specify the specific device to be updated");
      ok = updater.Update(p.serialNumber, build, p.birdFile, p.moduleAddress, p.routerSerialNumber, p.override);
    }
    run.Collect(updater, ok, errorsBefore);
    return ok ? 0 : 1;
  }

  struct Listing {
    uint32_t command;
    const char* step;
    const char* missingSerial;
    bool (UpdaterCommands::*run)(uint32_t);
  };
  static const Listing listings[] = {
      {CMD_LIST_BUILDS, "builds", "Error must supply a serial number for the List Builds command",
       &UpdaterCommands::ListBuilds},
      {CMD_LIST_LOCAL, "local_builds", "Error must supply a serial number for the List Local Builds command",
       &UpdaterCommands::ListLocalBuilds},
      {CMD_JWT, "jwt", "Error must supply a serial number for the Get JWT command", &UpdaterCommands::ShowJWT},
      {CMD_HISTORY, "history", "Error must supply a serial number for the History command",
       &UpdaterCommands::ShowHistory},
  };
  for (const Listing& l : listings) {
    if (!p.commands.IsSet(l.command)) continue;
    run.step = l.step;
    if (p.serialNumber == 0) {
      run.Fail(l.missingSerial);
      _display_usage(false, false);
      return 1;
    }
    const bool ok = (updater.*l.run)(p.serialNumber);
    run.Collect(updater, ok, errorsBefore);
    return ok ? 0 : 1;
  }
  return -1;
}

// Everything after the command line was read; the status of the run.
int Dispatch(Parameters& p, RunState& run, const UpdaterFactory& makeUpdater) {
  UpdaterDisplayInterface& display = run.tap;
  // A word the user typed may have been meant to change what is written into a module (a
  // mistyped option, a value in the wrong place): nothing is written on a guess.
  if (p.commands.IsSet(CMD_UPDATE) && !p.ignoredWords.empty())
    return run.Fail("updater: not updating: the command line has words it does not understand (see above)");

  run.step = "storage";
  const std::string storage = StorageDirectory(p);
  if (storage.empty()) return run.Fail("Could not find the home directory for the updater directory; name one with -i");
  // A path that exists as something other than a directory passes aDirectory_Ensure but
  // cannot hold the store.
  if (aDirectory_Ensure(storage.c_str(), 0755) != aErrNone || !aDirectory_Exists(storage.c_str()))
    return run.Fail(("Could not find updater directory at " + aText_Printable(storage)).c_str());

  std::unique_ptr<UpdaterCommands> updater = makeUpdater(p.serverURL, storage, display);
  updater->SetJsonOutput(run.json);
  updater->SetVerify(p.verify, p.verifyTimeout);
  // Once a step has failed the run fails, even when a later step succeeds.
  int status = 0;

  if (p.commands.IsSet(CMD_FINGERPRINT)) {
    run.step = "fingerprint";
    if (p.serialPort.empty()) return run.Fail("Must specify the serial port used for connecting");
    const size_t errorsBefore = run.tap.Errors().size();
    const bool ok = updater->Fingerprint(p.serialPort, kNoModuleSerialNumber, p.birdFile, p.baudRate);
    if (!ok) {
      display.message(ERROR, "Got no response from chip");
      status = 1;
    }
    run.Collect(*updater, ok, errorsBefore);
  }

  if (p.commands.IsSet(CMD_GET)) {
    run.step = "download";
    if (p.serialNumber == 0) {
      run.Fail("-G must specify a specific device via -d");
      display.message(ERROR, "--help for usage information");
      return 1;
    }
    display.message(INFO, "Retrieving firmware for device with serial number %08X", p.serialNumber);
    if (p.buildNumber.empty()) {
      display.message(INFO, "No build specified");
      display.message(INFO, "Using Latest build");
    } else {
      display.message(INFO, "Retrieving firmware build %s", p.buildNumber.c_str());
    }
    const size_t errorsBefore = run.tap.Errors().size();
    const uint32_t build = updater->Download(p.serialNumber, p.buildNumber, p.override);
    if (build != 0)
      p.buildNumber = std::to_string(build);  // a following update installs exactly this build
    else
      status = 1;
    run.Collect(*updater, build != 0, errorsBefore);
    // The update was to install the build just asked for; an older stored one is not it.
    if (build == 0 && p.commands.IsSet(CMD_UPDATE)) {
      display.message(ERROR, "Not updating %08X: the download of its new build failed", p.serialNumber);
      return 1;
    }
  }

  const int outcome = RunMainCommand(p, *updater, run);
  if (outcome < 0) return status;
  return outcome != 0 || status != 0 ? 1 : 0;
}

// With --json: the one document of the run on standard output (a list when the run had
// several results), or an error document for a failure that left none.
void PrintDocuments(RunState& run, int status) {
  if (status != 0 && run.documents.empty()) {
    const std::vector<std::string>& errors = run.tap.Errors();
    std::string message;
    for (const std::string& e : errors) message += (message.empty() ? "" : "\n") + e;
    run.documents.push_back(ErrorDocument(message.empty() ? "failed" : message, run.step));
  }
  if (run.documents.empty()) return;
  const nlohmann::json document = run.documents.size() == 1 ? run.documents[0] : nlohmann::json(run.documents);
  const std::string text = JsonText(document) + "\n";
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

}  // namespace

int RunCommandLine(int argc, char** argv, UpdaterDisplayInterface& console, const UpdaterFactory& makeUpdater) {
  ConsoleTap tap(console);
  RunState run(tap);
  UpdaterDisplayInterface& display = tap;
  Parameters p;
  const int parsed = _get_params(display, argc, argv, p);
  for (const std::string& warning : p.ignoredWords) display.message(ERROR, "%s", warning.c_str());
  // With --json standard output carries the document alone: the version line, messages and
  // progress go to standard error. --version and --help print on standard output regardless.
  run.json = p.json && !p.versionRequested && !p.longHelp;
  tap.SetInfoToErrorChannel(run.json);
  if (auto* cli = dynamic_cast<CLI_Display*>(&console)) cli->SetConsole(run.json ? stderr : stdout);

  if (parsed != 0) {
    _display_app_version(display);
    _display_notice(display);
    _display_usage(false, false);
    if (run.json) PrintDocuments(run, 1);
    return 1;
  }
  _display_app_version(display);
  if (p.versionRequested) return 0;
  if (p.longHelp) {
    const std::string text = CompleteUsageText();
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }

  if (p.commands.IsSet(CMD_HELP) || !p.commands.IsSet(CMD_RUN_MASK)) {
    _display_notice(display);
    _display_usage(p.extendedHelp, p.helpRequested);
    return 0;
  }

  const int status = Dispatch(p, run, makeUpdater);
  if (run.json) PrintDocuments(run, status);
  return status;
}

int UpdaterMain(int argc, char** argv) {
  Interrupts::Install();
  CLI_Display display;
  Log::SetOutput(stderr);
  return RunCommandLine(argc, argv, display, CreateUpdaterCommands);
}
