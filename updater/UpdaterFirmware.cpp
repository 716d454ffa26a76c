// The firmware update of a running module: choose the image, connect (directly or through
// a routing module), check the image against the module, send the loader, reconnect to the
// module running it, send the firmware, and record the installation in the history.

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Log.h"
#include "Module.h"
#include "ModuleWait.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "Updater_internal.h"
#include "UpdaterEntity.h"
#include "aDefs.h"
#include "aDirectory.h"
#include "aError.h"
#include "aTime.h"

namespace QW = Vantorel::Quarkwire;

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
constexpr int kReenumerationTries = 15;
constexpr uint32_t kReenumerationPauseMs = 1000;
constexpr int kBlockAttempts = 5;
// After LOAD: how long to wait for the module to leave or to answer from its loader.
constexpr uint64_t kLoaderSettleMs = 10000;
constexpr uint32_t kLoaderProbeMs = kModulePollMs;

// Connects `module` over USB, falling back to TCP/IP when no USB module has the number.
aErr ConnectDirect(QW::Module& module, uint32_t serial) {
  aErr err = module.connect(USB, serial);
  if (err == aErrNotFound) err = module.connect(TCPIP, serial);
  return err;
}

// After LOAD the module may restart into its loader and leave (a USB module comes back as
// a new device), or keep its link and answer from the loader. Waits, within a bound, until
// one of the two is seen. True when the module is still there and answering.
bool ModuleStayedAfterLoad(QW::Module& module) {
  const uint64_t deadline = aTime_GetMSTicks() + kLoaderSettleMs;
  QW::SystemClass system;
  system.init(&module, 0);
  while (aTime_GetMSTicks() < deadline) {
    if (!module.isConnected()) return false;
    uint32_t serial = 0;
    if (system.getSerialNumber(&serial) == aErrNone) return true;
    aTime_MSSleep(kLoaderProbeMs);
  }
  return module.isConnected();
}

}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& bird, QW::Module& module, uint32_t serial) {
  if (bird.FindBlocks(BirdFile::BLOCK_LOADER).empty() && bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty())
    return false;
  if (!bird.hasSerialOffsets && !bird.ValidateSerialNumber(serial)) return false;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  QW::SystemClass system;
  system.init(&module, 0);
  uint32_t moduleSerial = 0;
  aErr err = system.getSerialNumber(&moduleSerial);
  if (err != aErrNone || moduleSerial != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", static_cast<int>(err));
    return false;
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  const char* modelName = aDefs_GetModelName(model);
  if (err != aErrNone || !bird.ValidateModel(modelName)) {
    display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)", modelName,
                    static_cast<int>(err));
    return false;
  }
  return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, QW::Module& module, const BirdFile& bird, bool* reported) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  aErr err = entity.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(err), aError_GetErrorText(err));
    return err;
  }
  display.message(INFO, "Transferring loader to device");
  display.display_progress(true);
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
  int count = 0;
  uint32_t total = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const BirdBlock& b = blocks[i];
    display.message(INFO, "Transferring loader block %d of %d, %d bytes", static_cast<int>(i + 1),
                    static_cast<int>(blocks.size()), static_cast<int>(b.length));
    uint16_t blockSize = 0;
    err = entity.TransferPrepare(b.data, b.length, b.flags, blockSize);
    if (err != aErrNone && err != aErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(err), aError_GetErrorText(err));
      break;
    }
    err = entity.LoaderTransfer(b.data, b.length);
    // A loader with a bad block must never be started: it would go on to write flash.
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(err), aError_GetErrorText(err));
      break;
    }
    total += b.length;
    ++count;
  }
  display.message(INFO, "Transferred %d blocks, %d total bytes", count, static_cast<int>(total));
  display.display_progress(false);
  if (err != aErrNone) return err;

  display.message(INFO, "Starting Load on Device");
  err = entity.LoaderStart();
  if (err == aErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    err = aErrNone;
  } else if (err != aErrNone) {
    display.message(ERROR, "Error starting loader [%d, %s]", static_cast<int>(err), aError_GetErrorText(err));
    if (reported) *reported = true;
  }
  return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, QW::Module& module, const BirdFile& bird, bool indirect,
                        bool ueiBytes) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, indirect);
  if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.path.c_str());

  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  aErr err = aErrNone;
  unsigned count = 0;
  uint32_t total = 0;
  for (size_t i = 0; i < blocks.size() && err == aErrNone; ++i) {
    const BirdBlock& b = blocks[i];
    bool prepareFailed = false;
    for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
      display.message(INFO, "Transferring firmware block %u of %u, %d bytes", static_cast<unsigned>(i + 1),
                      static_cast<unsigned>(blocks.size()), static_cast<int>(b.length));
      if (attempt > 0) display.message(INFO, "  Retry %d", attempt);
      uint16_t blockSize = 0;
      err = entity.TransferPrepare(b.data, b.length, b.flags, blockSize);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(err),
                 aError_GetErrorText(err));
        prepareFailed = true;
        break;
      }
      err = entity.FirmwareTransfer(b.data, b.length, blockSize, display);
      if (err == aErrNone) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(err), aError_GetErrorText(err));
    }
    if (err != aErrNone || prepareFailed) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    total += b.length;
    ++count;
  }
  display.message(INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(count), static_cast<int>(total));
  if (err != aErrNone) return err;
  return entity.LoaderReboot(display);
}

namespace {

// The build to install when no file is given: the one asked for, else the server's latest
// when it is stored, else the latest download, else the latest transfer. False (with the
// reason printed) when none is stored.
bool ChooseStoredBuild(Updater& u, uint32_t serial, UpdaterStoreItem& device, uint32_t* build) {
  if (*build == 0) {
    std::string latest, firmware;
    UpdateServerRequest::QueryBuild(serial, latest, firmware, u.serverURL.c_str());
    latest = TrimRight(latest);
    if (!latest.empty() && !_parse_build(latest, build)) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
      *build = 0;
    }
    if (*build != 0) {
      try {
        device.ReadBirdFile((std::to_string(*build) + ".bird").c_str());
      } catch (const std::exception&) {
        *build = 0;
        u.display.message(INFO,
                          "New firmware is available.  Updater will proceed if valid firmware is found locally.");
      }
    }
  }
  if (*build == 0) {
    *build = _latest_download(device);
    if (*build != 0) u.display.message(INFO, "Updating with the Latest Download");
  }
  if (*build == 0) {
    *build = static_cast<uint32_t>(device.attributes.GetInt("LATEST_TRANSFER", 0));
    if (*build != 0) u.display.message(INFO, "Updating with the Latest Transfer");
  }
  if (*build == 0) {
    u.display.message(ERROR, "Could not find valid build for this device.");
    u.display.message(ERROR, "no stored build for %08X: run updater -G -d %08X first", serial, serial);
    return false;
  }
  return true;
}

// Gives the module a direct link of its own and connects it: directly, or through the
// routing module routerSerial (finding its address on the routing module's network when
// moduleAddress is 0). A failure to connect is printed and returned; *abandon is set when the
// update cannot go on at all (nothing found on that network, no routing module).
aErr ConnectUpdateTarget(Updater& u, QW::Module& target, uint32_t serial, uint8_t moduleAddress,
                         uint32_t routerSerial, bool* abandon) {
  aErr err = _disableWeave(target, u.display);
  if (err != aErrNone) return err;
  if (routerSerial == 0) {
    err = ConnectDirect(target, serial);
    if (err != aErrNone) u.display.message(ERROR, "Failed to connect to module [%08X]", serial);
  } else {
    if (moduleAddress == 0) {
      const std::vector<DeviceInfo> found = u.Discover_QWNetwork_Devices(routerSerial, 0);
      if (found.empty()) {
        u.display.message(ERROR, "Unable to find modules on Network");
        *abandon = true;
        return aErrNotFound;
      }
      uint16_t address = 0;
      for (const DeviceInfo& d : found)
        if (d.spec.serialNumber == serial) address = d.address;
      if (address == 0) {
        u.display.message(ERROR,
                          "Module address required for indirect firmware update, could not find serial number "
                          "[0x%08X] on network",
                          serial);
        *abandon = true;
        return aErrNotFound;
      }
      target.setModuleAddress(static_cast<uint8_t>(address));
    }
    auto router = std::make_unique<QW::Module>(0, static_cast<uint8_t>(0));
    err = _disableWeave(*router, u.display);
    if (err == aErrNone) err = ConnectDirect(*router, routerSerial);
    if (err != aErrNone) {
      u.display.message(ERROR, "Failed to connect to link module [%08X]", routerSerial);
      *abandon = true;
      return aErrNotFound;
    }
    err = target.connectThroughLinkModule(router.get());
    if (err != aErrNone) u.display.message(ERROR, "Failed to connect to module [%08X]", serial);
    router.reset();
  }
  return err;
}

// The module restarted into its loader and left: waits for it to come back (on USB as a new
// device) and connects it again.
void AwaitLoader(UpdaterDisplayInterface& display, QW::Module& target, const linkSpec& spec,
                 uint32_t serial) {
  const linkType type = spec.type == TCPIP ? TCPIP : USB;
  target.disconnect();
  ModuleWait wait;
  wait.tries = kReenumerationTries;
  wait.periodMs = kReenumerationPauseMs;
  if (type == USB) wait.onTry = RefreshUsbEveryThirdTry;
  wait.display = &display;
  wait.label = "Waiting for the loader";
  // On TCP/IP the module comes back at its address and port, which refuse connections
  // while it is away; a discovery would wait its whole answer window for a module that
  // is not there yet. Only when that never worked is the module looked for by discovery,
  // in case it came back at another address.
  const bool found = WaitForModule(wait, [&] {
    const aErr connected = type == TCPIP ? target.connectFromSpec(spec) : target.discoverAndConnect(type, serial);
    return connected == aErrNone && target.isConnected();
  });
  if (!found && type == TCPIP) target.discoverAndConnect(TCPIP, serial);
}

}  // namespace

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile, uint8_t moduleAddress,
                              uint32_t routerSerial, bool override) {
  if (serial == 0) {
    display.message(ERROR, "Update command must specify the specific device");
    return false;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storageDirectory, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem device;
  if (!store->FindDevice(serial, &device)) {
    try {
      device = store->AddDevice(serial);
    } catch (const std::exception&) {
      display.message(ERROR, "Could not create directory for storing BIRD file");
      return false;
    }
  }
  const uint64_t start = aTime_GetMSTicks();

  if (birdFile.empty() && !ChooseStoredBuild(*this, serial, device, &build)) return false;

  BirdFile image;
  try {
    image = load_bird("Updating", birdFile, serial, build, false);
  } catch (const std::exception& e) {
    display.message(ERROR, "Failed to load bird file");
    ReportBirdFileCause(display, birdFile.empty() ? BuildPath(device.directory.c_str(), device.name.c_str(),
                                                              (std::to_string(build) + ".bird").c_str(), nullptr)
                                                  : birdFile,
                        e.what());
    return false;
  }
  NoteImage(serial, image);
  // Without firmware blocks there is nothing to install, override or not.
  if (image.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
    display.message(ERROR, "Birdfile failed validation");
    return false;
  }
  if (image.hasSerialOffsets) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!image.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      display.message(ERROR, "Failed to set the serial number into the firmware");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  QW::Module target(moduleAddress, static_cast<uint8_t>(0));
  bool abandon = false;
  aErr err = ConnectUpdateTarget(*this, target, serial, moduleAddress, routerSerial, &abandon);
  if (abandon) return false;

  if (err == aErrNone && !override && !_validate_birdfile(display, image, target, serial)) {
    display.message(ERROR, "Birdfile failed validation");
    return false;
  }

  // Connection failures have been reported; transfer failures are reported once below.
  const bool connectFailed = err != aErrNone;
  linkSpec spec{};
  target.getLinkSpecifier(&spec);
  bool loaderStartRefused = false;
  if (err == aErrNone) err = _transfer_loader(display, target, image, &loaderStartRefused);
  const bool loaderStarted = err == aErrNone;

  if (err == aErrNone && !ModuleStayedAfterLoad(target)) AwaitLoader(display, target, spec, serial);

  if (err == aErrNone) err = _transfer_firmware(display, target, image, routerSerial != 0, ueiBytesLoad);
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(err));
    if (!connectFailed && !loaderStartRefused)
      display.message(ERROR, "Failed to update module [%08X] [%d, %s]", serial, static_cast<int>(err),
                      aError_GetErrorText(err));
    if (loaderStarted)
      display.message(ERROR, "the module may be waiting in its loader: run the same -U again, or -U -t RECOVER");
    return false;
  }
  device.attributes.Add("LATEST_TRANSFER", birdFile.empty() ? std::to_string(build) + ".bird" : birdFile);
  device.attributes.Add("LAST_TRANSFER_DATE", NowText());
  SaveHistory(device, display);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display.message(INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return true;
}
