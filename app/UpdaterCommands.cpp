// The commands of the program carried out by the Updater, with their results printed.

#include "UpdaterCommands.h"

#include "Listings.h"
#include "Updater.h"

namespace {

class UpdaterCommandsImpl : public UpdaterCommands {
 public:
  UpdaterCommandsImpl(const std::string& serverURL, const std::string& storageDirectory,
                      UpdaterDisplayInterface& display)
      : display_(display), updater_(serverURL, storageDirectory, display) {}

  // The module is reset afterwards, so an i.MX chip leaves the live loader it was read through.
  bool Fingerprint(const std::string& serialPort, uint32_t serialNumber, const std::string& birdFile,
                   uint32_t baudRate) override {
    ::Fingerprint fingerprint;
    if (!updater_.Get_Fingerprint(fingerprint, serialPort, serialNumber, birdFile, baudRate, true)) return false;
    _display_fingerprint(display_, fingerprint);
    return true;
  }
  uint32_t Download(uint32_t serialNumber, const std::string& buildNumber, bool override) override {
    return updater_.Download_Firmware(serialNumber, buildNumber, override, false);
  }
  // Discovery succeeds whatever it finds.
  bool Discover(uint32_t linkType) override {
    _display_device_list(display_, updater_.Discover_Devices(linkType), linkType);
    return true;
  }
  bool DiscoverBehindRouter(uint32_t routerSerialNumber, uint32_t linkType) override {
    _display_device_list(display_, updater_.Discover_QWNetwork_Devices(routerSerialNumber, linkType), linkType);
    return true;
  }
  void SetUEIBytesLoad(bool useUEIBytes) override { updater_.Set_UEIBytes_Load(useUEIBytes); }
  bool Update(uint32_t serialNumber, uint32_t build, const std::string& birdFile, uint8_t moduleAddress,
              uint32_t routerSerialNumber, bool override) override {
    return updater_.Update_Firmware(serialNumber, build, birdFile, moduleAddress, routerSerialNumber, override);
  }
  bool Recover(const std::string& serialPort, uint32_t build, uint32_t baudRate, uint32_t serialNumber,
               const std::string& birdFile, bool override) override {
    return updater_.Recover_Firmware(serialPort, build, baudRate, serialNumber, birdFile, override);
  }

  // A listing fails when the server could not be asked; a server that lists nothing is an
  // empty list.
  bool ListBuilds(uint32_t serialNumber) override {
    bool ok = false;
    const BuildMap builds = updater_.Get_BuildList(serialNumber, &ok);
    if (!ok) return false;
    _display_builds(display_, builds, serialNumber);
    return true;
  }
  bool ListLocalBuilds(uint32_t serialNumber) override {
    _display_builds(display_, updater_.Get_BuildListLocal(serialNumber), serialNumber);
    return true;
  }
  bool ShowJWT(uint32_t serialNumber) override {
    const std::string token = updater_.Get_JWT(serialNumber);
    if (token.empty()) return false;
    _display_jwt(display_, token);
    return true;
  }

 private:
  UpdaterDisplayInterface& display_;
  Updater updater_;
};

}  // namespace

std::unique_ptr<UpdaterCommands> CreateUpdaterCommands(const std::string& serverURL,
                                                       const std::string& storageDirectory,
                                                       UpdaterDisplayInterface& display) {
  return std::make_unique<UpdaterCommandsImpl>(serverURL, storageDirectory, display);
}
