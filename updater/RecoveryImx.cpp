#include "RecoveryImx.h"

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "Log.h"
#include "Module.h"
#include "ModuleWait.h"
#include "SDPLoader.h"
#include "SystemClass.h"
#include "Updater.h"
#include "aDiscovery.h"

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, const BirdFile& bird, const char* port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  if (port == nullptr) return aErrNotReady;
  std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
  // Starting the chip on an image that put nothing in its memory would run whatever is there.
  if (blocks.empty()) return aErrNotFound;
  SDPLoader loader;
  if (std::strcmp(port, "USB") == 0) {
    loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
  } else {
    loader.setLoader(new Serial_SDPLoader(port));
  }
  if (loader.init() != 0) return aErrNotReady;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const BirdBlock& b = blocks[i];
    if (b.length < 4) return aErrConnection;
    std::vector<unsigned char> code(b.data + 4, b.data + b.length);
    Log::log(DEBUG_Updater, "Writting Block: %zu, size %zu, address: %u\n", i, code.size(), b.address);
    if (loader.writeLoader(code, b.address) != 0) return aErrConnection;
  }
  unsigned int start = kDefaultLoaderStart;
  std::vector<BirdBlock> starts = bird.FindBlocks(BirdFile::BLOCK_LOADER_START);
  if (!starts.empty() && starts[0].length >= 4) start = GetInt(starts[0].data);
  loader.startLoader(start);
  return aErrNone;
}

namespace {

namespace QW = Vantorel::Quarkwire;

constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// The live loader enumerates a moment after it was started; on some hosts libusb only sees
// the new device once its context was made afresh.
constexpr int kLiveLoaderTries = 15;
constexpr uint32_t kLiveLoaderPauseMs = 1000;
// The system entity's option that gives the chip's identifier, one word per subindex.
constexpr uint8_t kIdentifierOption = 39;

struct DefaultSerialCount {
  int count = 0;
  linkSpec first{};
};

int countDefaultSerial(const linkSpec* spec, bool* success, void* user) {
  auto* found = static_cast<DefaultSerialCount*>(user);
  if (spec->serialNumber == kDefaultRecoverySerial) {
    if (found->count++ == 0) found->first = *spec;
    *success = true;
  }
  return 1;
}

// The modules on USB that present the default serial number.
DefaultSerialCount defaultSerialModules() {
  DefaultSerialCount found;
  aDiscovery_EnumerateModules(USB, countDefaultSerial, &found, 0);
  return found;
}

void refuseOtherLoader(UpdaterDisplayInterface& display) {
  display.message(ERROR, "Another device with serial number %08X is attached; attach only the device to recover",
                  kDefaultRecoverySerial);
}

// Connects the module to the running live loader on USB: the one module presenting the
// default serial number, else the module's own serial number. Two modules presenting the
// default serial number cannot be told apart (one may be another board's loader): that is
// refused at once, with an error line (aErrDuplicate). aErrNotFound when no try found the
// loader.
aErr connectLiveLoader(UpdaterDisplayInterface& display, QW::Module& module, uint32_t serial) {
  ModuleWait wait;
  wait.tries = kLiveLoaderTries;
  wait.periodMs = kLiveLoaderPauseMs;
  wait.onTry = RefreshUsbEveryThirdTry;
  wait.display = &display;
  wait.label = "Waiting for the loader";
  aErr result = aErrNotFound;
  WaitForModule(wait, [&] {
    const DefaultSerialCount found = defaultSerialModules();
    if (found.count > 1) {
      result = aErrDuplicate;
      return true;
    }
    if ((found.count == 1 && module.connectFromSpec(found.first) == aErrNone && module.isConnected()) ||
        (serial != 0 && serial != kDefaultRecoverySerial && module.discoverAndConnect(USB, serial) == aErrNone &&
         module.isConnected())) {
      result = aErrNone;
      return true;
    }
    // A link that came up without the module answering is let go, so the next look starts clean.
    if (module.isConnected()) module.disconnect();
    return false;
  });
  if (result == aErrDuplicate) refuseOtherLoader(display);
  return result;
}

// Mutes the display for the lifetime of the guard.
class MutedDisplay {
 public:
  explicit MutedDisplay(UpdaterDisplayInterface& display) : display_(display) { display_.mute_messages(true); }
  ~MutedDisplay() { display_.mute_messages(false); }
  MutedDisplay(const MutedDisplay&) = delete;
  MutedDisplay& operator=(const MutedDisplay&) = delete;

 private:
  UpdaterDisplayInterface& display_;
};

// The image whose loader blocks hold the live loader: birdFile, or the latest download in
// the serial number's store folder, downloaded (display muted) when the folder has none.
// Throws std::runtime_error when no image can be had.
BirdFile liveLoaderImage(Updater& updater, UpdaterStore& store, uint32_t serial, const std::string& birdFile) {
  if (!birdFile.empty()) return BirdFile(birdFile.c_str());
  UpdaterStoreItem folder;
  const uint32_t build = store.FindDevice(serial, &folder) && folder.IsValid() ? _latest_download(folder) : 0;
  if (build == 0) Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
  MutedDisplay muted(updater.display);
  return updater.load_bird("Loading", "", serial, build, true);
}

}  // namespace

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const char* port, uint32_t serial,
                          const std::string& birdFile, Fingerprint& fingerprint, bool resetAfter) {
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display, updater.storageDirectory, "_get_fingerprint_imx");
  if (!store) return false;
  if (serial == 0) serial = kDefaultRecoverySerial;
  if (!birdFile.empty() && serial == kDefaultRecoverySerial) {
    display.message(ERROR, "Add serial number or remove the bird filename to use a default recovery image.");
    return false;
  }

  BirdFile image;
  try {
    image = liveLoaderImage(updater, *store, serial, birdFile);
  } catch (const std::exception& e) {
    Log::log(DEBUG_APP, "%s\n", e.what());
    return false;
  }

  // A module already presenting the default serial number would be taken for the live
  // loader about to start (it may enumerate first): refuse before touching the chip.
  if (defaultSerialModules().count > 0) {
    refuseOtherLoader(display);
    return false;
  }
  if (_transfer_recovery_loader(display, image, port) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  QW::Module module(0, static_cast<uint8_t>(0));
  if (_disableWeave(module, display) != aErrNone) return false;
  if (connectLiveLoader(display, module, serial) != aErrNone) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }

  // The live loader gives the identifier's words from the last to the first.
  QW::SystemClass system;
  system.init(&module, 0);
  Fingerprint read;
  for (uint8_t i = 0; i < 4; ++i) {
    uint32_t word = 0;
    if (system.getUEI32(kIdentifierOption, i, &word) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
      return false;
    }
    read.id[3 - i] = word;
  }
  fingerprint = read;
  if (resetAfter) system.reset();
  return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial, bool ueiBytes) {
  QW::Module module(0, static_cast<uint8_t>(0));
  if (_disableWeave(module, display) != aErrNone) {
    display.message(ERROR, "Failed to transfer firmware");
    return false;
  }
  const aErr found = connectLiveLoader(display, module, serial);
  if (found == aErrDuplicate) return false;
  if (found != aErrNone) {
    display.message(ERROR, "Could not connect to device");
    return false;
  }
  if (_transfer_firmware(display, module, bird, false, ueiBytes) != aErrNone) {
    display.message(ERROR, "Failed to transfer firmware");
    return false;
  }
  return true;
}
