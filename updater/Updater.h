#pragma once
// The updater: the one object through which the program runs every command. It holds the
// update server URL, the storage directory and the console display; each flow reports its
// own failures through the display at error level and returns a bool, a build number (0 on
// failure) or a container.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"
#include "UpdaterVerify.h"
#include "aErr.h"
#include "aLinkDescriptor.h"

// One discovered module as the discover command lists it.
struct DeviceInfo {
  DeviceInfo() = default;
  explicit DeviceInfo(const linkSpec& s) : spec(s) {}

  linkSpec spec{};       // how the module was reached
  uint16_t address = 0;  // bus address behind a routing module, else 0
  uint32_t build = 0;    // firmware build, 0 when not read
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t patch = 0;
  std::string modelName;
  std::string deviceName;  // empty when the firmware is older than 2.10.4 or none is set
  aErr error = aErrNone;   // first error met while reading the module
};

namespace Vantorel {
namespace Quarkwire {
class Module;
}
}  // namespace Vantorel

// The chip family whose boot loader answered the fingerprint flow (Updater::recoveryChip).
const uint8_t kRecoveryChipImx = 1;  // i.MX: serial download boot loader, then the live loader
const uint8_t kRecoveryChipLpc = 2;  // LPC: serial ISP boot loader

// Build number text -> version text.
using BuildMap = std::map<std::string, std::string>;

class Updater {
 public:
  Updater(std::string serverURL, std::string storageDirectory, UpdaterDisplayInterface& display);

  void Set_UEIBytes_Load(bool on) { ueiBytesLoad = on; }

  // Modules attached directly: USB, TCPIP, or 0 for both. Every module found is listed; one
  // that could not be read completely carries the first error met.
  std::vector<DeviceInfo> Discover_Devices(uint32_t linkType);
  // Modules on the bus of a routing module (link type 0: wherever the router is found).
  // Empty when the router cannot be reached.
  std::vector<DeviceInfo> Discover_QWNetwork_Devices(uint32_t routerSerial, uint32_t linkType);

  // Installs firmware into a running module: birdFile when given, else build (0: the newest
  // stored build the history points to). moduleAddress and routerSerial reach a module on a
  // routing module's bus (0, 0: directly); override skips the checks of the image against
  // the module. True on success, after which the history records the installation.
  bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile, uint8_t moduleAddress,
                       uint32_t routerSerial, bool override);

  // Stores one build of the module's firmware in its store folder and records it as the
  // latest download. buildText empty or "0" asks for the server's latest build; override
  // skips the check that the server lists the build. The build stored, 0 on failure; a
  // failed download writes nothing and leaves the history alone.
  uint32_t Download_Firmware(uint32_t serial, const std::string& buildText, bool override, bool noCal);
  // The builds the server offers for the module; empty on failure. ok (when given) tells a
  // failed request from a server that lists nothing.
  BuildMap Get_BuildList(uint32_t serial, bool* ok = nullptr);
  // The builds stored for the module: every entry of its folder, keyed by its name up to
  // ".bird", with the BIRD file's version or an empty text when it cannot be read.
  BuildMap Get_BuildListLocal(uint32_t serial);
  // The module's feature token; empty on failure.
  std::string Get_JWT(uint32_t serial);
  // Opens the BIRD file to install: `path` when given, else build.bird from the module's
  // store folder. Build 0 means no stored build. With downloadAllowed a missing build is
  // downloaded first (the latest one for build 0). Throws std::runtime_error when the file
  // cannot be had; returns an empty BirdFile when the store cannot be opened.
  BirdFile load_bird(const char* action, const std::string& path, uint32_t serial, uint32_t build,
                     bool downloadAllowed);

  // Reads the 128-bit identifier of the chip behind `port` (a serial device, or "USB" for
  // an i.MX boot loader on USB) and records its family in recoveryChip: an LPC boot loader
  // is asked first at `baud`, otherwise the i.MX live loader is started (from birdFile, or
  // from the store folder of `serial`, 0xDEADDEAD when no module is known) and asked; with
  // resetAfter the live loader is left afterwards. True when a fingerprint was read.
  bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                       const std::string& birdFile, uint32_t baud, bool resetAfter);
  // Recovers the module whose chip is behind `port`: reads its fingerprint, asks the server
  // for the module's serial number and build (unless birdFile is given; a build other than
  // 0 wins over the server's), loads the recovery image (downloading it when missing) and
  // installs it through the chip's boot loader, on LPC parts deciphered with the fingerprint
  // and written at `baud`. Generic images are refused. Prints the time taken; true on success.
  // override is accepted and has no effect.
  bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                        const std::string& birdFile, bool override);

  std::string serverURL;
  std::string storageDirectory;
  UpdaterDisplayInterface& display;
  uint8_t recoveryChip = 0;  // kRecoveryChipImx or kRecoveryChipLpc once Get_Fingerprint ran
  bool ueiBytesLoad = false;

  // The module and the image of the last update or recovery that loaded its image (for a
  // recovery, the serial number the server named): what the run reports it installed.
  // Says so first when the image is the build the module runs (runningBefore, when known).
  // With readRunningBefore it first reads what the module runs into runningBefore (once the
  // image is chosen, so a run with nothing to install never contacts the module).
  void NoteImage(uint32_t serial, const BirdFile& image);
  uint32_t lastSerial = 0;
  FirmwareIdentity lastImage;
  bool readRunningBefore = false;
  FirmwareIdentity runningBefore;
};

// Opens the local store; prints why and returns null when it cannot be opened.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storageDirectory, const char* callerName);

// Whether the server's build list for the module holds the build. listFetched (when given)
// is false when the list could not be fetched at all.
bool _valid_build(uint32_t serial, uint32_t build, const char* url, bool* listFetched = nullptr);

// The build recorded under LATEST_DOWNLOAD in the module's history; 0 when none is
// recorded (missing or empty key, or a value that does not start with a build number).
uint32_t _latest_download(const UpdaterStoreItem& device);

// Module queries of discovery, each on a connected module.
uint32_t _get_build_number(Vantorel::Quarkwire::Module& module);
aErr _get_version(Vantorel::Quarkwire::Module& module, DeviceInfo& info);
aErr _get_device_name(Vantorel::Quarkwire::Module& module, DeviceInfo& info);
// The link type on which the module is found (USB before TCPIP); 0 when nowhere.
uint32_t _discover_link_type(uint32_t serial);
// Gives a module that is not connected yet a direct link of its own: no link sharing, no
// fallback to the other link family. Prints why and returns the error when refused.
aErr _disableWeave(Vantorel::Quarkwire::Module& module, UpdaterDisplayInterface& display);

// The phases of an update, shared with recovery.
bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& bird, Vantorel::Quarkwire::Module& module,
                        uint32_t serial);
// reported (when given) is set when the failure was already printed.
aErr _transfer_loader(UpdaterDisplayInterface& display, Vantorel::Quarkwire::Module& module, const BirdFile& bird,
                      bool* reported = nullptr);
aErr _transfer_firmware(UpdaterDisplayInterface& display, Vantorel::Quarkwire::Module& module, const BirdFile& bird,
                        bool indirect, bool ueiBytes);

// The decimal number a text holds, when it is only digits and fits 32 bits.
bool _parse_build(const std::string& text, uint32_t* build);
