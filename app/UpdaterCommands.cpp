// The commands of the program carried out by the Updater, with their results printed (or
// kept as JSON documents).

#include "UpdaterCommands.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "ConsoleTap.h"
#include "Interrupts.h"
#include "JsonResults.h"
#include "Listings.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterHistory.h"
#include "Updater_internal.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class UpdaterCommandsImpl : public UpdaterCommands {
 public:
  UpdaterCommandsImpl(const std::string& serverURL, const std::string& storageDirectory,
                      UpdaterDisplayInterface& display)
      : display_(display), tap_(display), updater_(serverURL, storageDirectory, tap_) {}

  // The module is reset afterwards, so an i.MX chip leaves the live loader it was read through.
  bool Fingerprint(const std::string& serialPort, uint32_t serialNumber, const std::string& birdFile,
                   uint32_t baudRate) override {
    ::Fingerprint fingerprint;
    if (!updater_.Get_Fingerprint(fingerprint, serialPort, serialNumber, birdFile, baudRate, true)) return false;
    if (json_)
      documents_.push_back(FingerprintDocument(fingerprint));
    else
      _display_fingerprint(display_, fingerprint);
    return true;
  }
  uint32_t Download(uint32_t serialNumber, const std::string& buildNumber, bool override) override {
    Step step(*this, serialNumber, "download");
    const uint32_t build = updater_.Download_Firmware(serialNumber, buildNumber, override, false);
    if (build != 0) step.result.to = StoredBuild(serialNumber, build);
    step.Done(build != 0);
    return build;
  }
  // Discovery succeeds whatever it finds.
  bool Discover(uint32_t linkType) override {
    ShowDevices(updater_.Discover_Devices(linkType), linkType);
    return true;
  }
  bool DiscoverBehindRouter(uint32_t routerSerialNumber, uint32_t linkType) override {
    ShowDevices(updater_.Discover_QWNetwork_Devices(routerSerialNumber, linkType), linkType);
    return true;
  }
  void SetUEIBytesLoad(bool useUEIBytes) override { updater_.Set_UEIBytes_Load(useUEIBytes); }
  bool Update(uint32_t serialNumber, uint32_t build, const std::string& birdFile, uint8_t moduleAddress,
              uint32_t routerSerialNumber, bool override) override {
    Step step(*this, serialNumber, "update");
    // What the module runs before: read over a direct link (a module behind a router is
    // not reached that way, and then it stays unknown, and so the update is not verified).
    const bool direct = routerSerialNumber == 0 && serialNumber != 0;
    updater_.readRunningBefore = direct;
    updater_.lastSerial = 0;
    bool ok = updater_.Update_Firmware(serialNumber, build, birdFile, moduleAddress, routerSerialNumber, override);
    updater_.readRunningBefore = false;
    if (updater_.lastSerial == serialNumber) {
      step.result.from = updater_.runningBefore;
      step.result.to = updater_.lastImage;
    }
    if (ok && verify_ && direct) {
      FirmwareIdentity running;
      ok = _verify_update(tap_, serialNumber, step.result.from, updater_.lastImage, verifySeconds_, running);
      if (running.known()) step.result.to = running;
    }
    step.Done(ok);
    return ok;
  }
  bool Recover(const std::string& serialPort, uint32_t build, uint32_t baudRate, uint32_t serialNumber,
               const std::string& birdFile, bool override) override {
    Step step(*this, serialNumber, "recover");
    updater_.lastSerial = 0;
    const bool ok = updater_.Recover_Firmware(serialPort, build, baudRate, serialNumber, birdFile, override);
    if (updater_.lastSerial != 0) {
      step.result.serial = updater_.lastSerial;
      step.result.to = updater_.lastImage;
    }
    step.Done(ok);
    return ok;
  }

  // A listing fails when the server could not be asked; a server that lists nothing is an
  // empty list.
  bool ListBuilds(uint32_t serialNumber) override {
    bool ok = false;
    const BuildMap builds = updater_.Get_BuildList(serialNumber, &ok);
    if (!ok) return false;
    if (json_) {
      std::string latest, firmware;
      uint32_t current = 0;
      if (UpdateServerRequest::QueryBuild(serialNumber, latest, firmware, updater_.serverURL.c_str()))
        _parse_build(TrimRight(latest), &current);
      documents_.push_back(ServerBuildsDocument(serialNumber, builds, current));
    } else {
      _display_builds(display_, builds, serialNumber);
    }
    return true;
  }
  bool ListLocalBuilds(uint32_t serialNumber) override {
    const BuildMap builds = updater_.Get_BuildListLocal(serialNumber);
    if (json_)
      documents_.push_back(LocalBuildsDocument(serialNumber, builds));
    else
      _display_builds(display_, builds, serialNumber);
    return true;
  }
  bool ShowJWT(uint32_t serialNumber) override {
    const std::string token = updater_.Get_JWT(serialNumber);
    if (token.empty()) return false;
    if (json_)
      documents_.push_back(TokenDocument(serialNumber, token));
    else
      _display_jwt(display_, token);
    return true;
  }

  void SetJsonOutput(bool on) override { json_ = on; }
  void SetVerify(bool on, uint32_t timeoutSeconds) override {
    verify_ = on;
    verifySeconds_ = timeoutSeconds;
  }
  bool ShowHistory(uint32_t serialNumber) override {
    const std::vector<nlohmann::json> records = ReadHistory(updater_.storageDirectory, serialNumber);
    if (json_) {
      documents_.push_back(HistoryDocument(serialNumber, records));
      return true;
    }
    _display_history(display_, records, serialNumber);
    return true;
  }
  std::vector<nlohmann::json> TakeDocuments() override { return std::exchange(documents_, {}); }

 private:
  // One download, update or recovery: its time, the error line it ended with, and its
  // result document.
  struct Step {
    Step(UpdaterCommandsImpl& owner, uint32_t serial, const char* command)
        : self(owner), errorsBefore(owner.tap_.Errors().size()), start(std::chrono::steady_clock::now()) {
      result.serial = serial;
      result.command = command;
      // A signal ends the run from another thread: it records this step as interrupted.
      Interrupts::BeginStep([this] {
        CommandResult interrupted = result;
        interrupted.outcome = "interrupted";
        interrupted.error = "interrupted by a signal";
        interrupted.seconds = SecondsSince(start);
        Record(interrupted);
      });
    }
    ~Step() { Interrupts::EndStep(); }
    void Done(bool ok) {
      Interrupts::EndStep();
      result.outcome = ok ? "ok" : "failed";
      result.seconds = SecondsSince(start);
      if (!ok) result.error = self.tap_.FirstErrorSince(errorsBefore);
      if (!ok && result.error.empty()) result.error = std::string(result.command) + " failed";
      Record(result);
    }
    // Into the module's history (when the module is known), and with --json into the
    // run's documents; an interrupted run prints its document at once, as it ends here.
    void Record(const CommandResult& r) {
      const nlohmann::json document = ResultDocument(r);
      if (r.serial != 0) AppendHistory(self.tap_, self.updater_.storageDirectory, r.serial, document);
      if (!self.json_) return;
      if (std::string(r.outcome) == "interrupted") {
        const std::string text = JsonText(document) + "\n";
        fwrite(text.data(), 1, text.size(), stdout);
      } else {
        self.documents_.push_back(document);
      }
    }
    UpdaterCommandsImpl& self;
    size_t errorsBefore;
    std::chrono::steady_clock::time_point start;
    CommandResult result;
  };

  // The version and build of a stored build, as its BIRD file names them.
  FirmwareIdentity StoredBuild(uint32_t serial, uint32_t build) {
    FirmwareIdentity identity;
    identity.build = build;
    char folder[16];
    std::snprintf(folder, sizeof folder, "%08X", serial);
    const std::string path = updater_.storageDirectory + "/" + folder + "/" + std::to_string(build) + ".bird";
    try {
      identity.version = BirdFile(path.c_str()).GetVersion();
    } catch (const std::exception&) {
      // The build was stored a moment ago; without its file the version stays unknown.
    }
    return identity;
  }

  void ShowDevices(const std::vector<DeviceInfo>& devices, uint32_t linkType) {
    if (json_)
      documents_.push_back(DevicesDocument(devices));
    else
      _display_device_list(display_, devices, linkType);
  }

  UpdaterDisplayInterface& display_;
  ConsoleTap tap_;
  Updater updater_;
  bool json_ = false;
  bool verify_ = true;
  uint32_t verifySeconds_ = 60;
  std::vector<nlohmann::json> documents_;
};

}  // namespace

std::unique_ptr<UpdaterCommands> CreateUpdaterCommands(const std::string& serverURL,
                                                       const std::string& storageDirectory,
                                                       UpdaterDisplayInterface& display) {
  return std::make_unique<UpdaterCommandsImpl>(serverURL, storageDirectory, display);
}
