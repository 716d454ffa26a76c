#pragma once
// The updater: the one object through which the program runs every command. It holds the
// update server URL, the storage directory and the console display; each flow reports its
// own failures through the display at error level and returns a bool, a build number (0 on
// failure) or a container.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"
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

// Build number text -> version text.
using BuildMap = std::map<std::string, std::string>;

class Updater {
 public:
  Updater(std::string serverURL, std::string storageDirectory, UpdaterDisplayInterface& display);

  void Set_UEIBytes_Load(bool on) { ueiBytesLoad = on; }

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

  std::string serverURL;
  std::string storageDirectory;
  UpdaterDisplayInterface& display;
  uint8_t recoveryChip = 0;
  bool ueiBytesLoad = false;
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

// The decimal number a text holds, when it is only digits and fits 32 bits.
bool _parse_build(const std::string& text, uint32_t* build);
