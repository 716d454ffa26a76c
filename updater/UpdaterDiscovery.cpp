// Discovery of modules, attached directly or behind a routing module, and the small module
// queries it uses; and switching link sharing off on a module before it connects.

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "I2CClass.h"
#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "Updater.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aVersion.h"

namespace QW = Vantorel::Quarkwire;

namespace {

constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
// Discovery always asks on loopback.
const uint32_t kDiscoveryInterface = htonl(INADDR_LOOPBACK);
// Module names are at most this long; longer answers are cut to it.
constexpr size_t kNameCapacity = 32;

// Holds the serial number being sought and the link type it was found on. The type stays 0 until a
// match is found.
struct LinkSearch {
  uint32_t serial = 0;
  linkType type = 0;
};

}  // namespace

// Enumeration callback that appends one DeviceInfo per module reported, built from the module's
// link spec alone. Unlike _discovered_link it never returns 0, so every module is handled the same
// way.
int _discovered_device(const linkSpec* spec, bool* found, void* context) {
  static_cast<std::vector<DeviceInfo>*>(context)->emplace_back(*spec);
  *found = true;
  return 1;
}

// Sets found for any module that is seen, but records the link type only for the matching serial.
// It returns 0 only on that match.
int _discovered_link(const linkSpec* spec, bool* found, void* context) {
  auto* search = static_cast<LinkSearch*>(context);
  *found = true;
  if (spec->serialNumber != search->serial) return 1;
  Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
           static_cast<int>(spec->type));
  search->type = spec->type;
  return 0;
}

// USB is searched first, and TCPIP is tried only when the USB search left the type at 0. So a
// module reachable both ways is reported as USB.
uint32_t _discover_link_type(uint32_t serial) {
  LinkSearch search;
  search.serial = serial;
  aDiscovery_EnumerateModules(USB, _discovered_link, &search, kDiscoveryInterface);
  if (search.type == 0) aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, kDiscoveryInterface);
  return search.type;
}

aErr _disableWeave(QW::Module& module, UpdaterDisplayInterface& display) {
  QW::aWeaveConfig config;
  config.enabled = false;
  config.fallback = false;
  config.localOnly = true;
  const aErr err = module.setConfig(config);
  if (err != aErrNone) display.message(ERROR, "Failed to SET network configuration");
  return err;
}

uint32_t _get_build_number(QW::Module& module) {
  uint32_t build = 0;
  // A reply of any length other than six bytes counts as no build.
  return module.getBuild(&build) == aErrNone ? build : 0;
}

// Fills major, minor and patch, then the module and router addresses, in that order. It stops at
// the first failing query, which leaves the later fields as they were.
aErr _get_version(QW::Module& module, DeviceInfo& info) {
  QW::SystemClass system;
  system.init(&module, 0);
  uint32_t version = 0;
  aErr err = system.getVersion(&version);
  if (err != aErrNone) return err;
  info.major = static_cast<uint8_t>(aVersion_ParseMajor(version));
  info.minor = static_cast<uint8_t>(aVersion_ParseMinor(version));
  info.patch = aVersion_ParsePatch(version);
  uint8_t address = 0;
  err = system.getModule(&address);
  if (err != aErrNone) return err;
  info.spec.module = address;
  err = system.getRouter(&address);
  if (err != aErrNone) return err;
  info.spec.router = address;
  return aErrNone;
}

aErr _get_device_name(QW::Module& module, DeviceInfo& info) {
  // The comparison takes bytes, so minor and patch are clamped to 255 before being compared with
  // 2.10.4. For example, patch 300 is compared as 255. Older firmware returns aErrNone and leaves
  // deviceName empty.
  if (!aVersion_IsAtLeastCompare(info.major, static_cast<uint8_t>(std::min<uint32_t>(info.minor, 255)),
                                 static_cast<uint8_t>(std::min<uint32_t>(info.patch, 255)), 2, 10, 4))
    return aErrNone;
  QW::SystemClass system;
  system.init(&module, 0);
  // Room for more than a name holds, so that a longer one still arrives whole enough: the
  // module works, and the first bytes are its name.
  uint8_t name[8 * kNameCapacity];
  size_t length = 0;
  aErr err = system.getName(name, sizeof name, &length);
  // aErrMemory is taken to mean the name was longer than the buffer, and the bytes that were
  // received are still used.
  if (err == aErrMemory) err = aErrNone;
  if (err == aErrNone)
    info.deviceName.assign(reinterpret_cast<const char*>(name), std::min(length, kNameCapacity));
  return err;
}

std::vector<DeviceInfo> Updater::Discover_Devices(uint32_t linkTypeWanted) {
  std::vector<DeviceInfo> devices;
  std::vector<linkType> types;
  if (linkTypeWanted == 0)
    types = {USB, TCPIP};
  else
    types = {linkTypeWanted};
  // Every requested link type is enumerated first, and the modules are queried only after that.
  for (linkType type : types) aDiscovery_EnumerateModules(type, _discovered_device, &devices, kDiscoveryInterface);

  for (DeviceInfo& info : devices) {
    info.modelName = aDefs_GetModelName(info.spec.model);
    // A fresh Module is used for each entry, so one module's connection or configuration does not
    // carry over to the next.
    QW::Module module(2, static_cast<uint8_t>(0));
    // A module that cannot be given a direct link of its own is listed as not read.
    info.error = _disableWeave(module, display);
    if (info.error != aErrNone) continue;
    info.error = module.connectFromSpec(info.spec);
    if (info.error == aErrNone) {
      info.build = _get_build_number(module);
      info.error = _get_version(module, info);
      // The name is read only after the version succeeds, because _get_device_name decides from
      // the version fields.
      if (info.error == aErrNone) info.error = _get_device_name(module, info);
    }
    // Disconnects whether or not connecting or any query succeeded.
    module.disconnect();
  }
  return devices;
}

std::vector<DeviceInfo> Updater::Discover_QWNetwork_Devices(uint32_t routerSerial, uint32_t linkTypeWanted) {
  std::vector<DeviceInfo> devices;
  linkType type = linkTypeWanted ? linkTypeWanted : _discover_link_type(routerSerial);
  if (type == 0) return devices;
  linkSpec* found = aDiscovery_FindModule(type, routerSerial, kDiscoveryInterface);
  if (!found) return devices;
  // The spec is copied before aLinkSpec_Destroy runs, and only the copy is used afterwards.
  const linkSpec routerSpec = *found;
  aLinkSpec_Destroy(&found);

  Log::log(DEBUG_Updater, "Found Link Module");
  QW::Module router(2, static_cast<uint8_t>(0));
  if (_disableWeave(router, display) != aErrNone) return devices;
  aErr err = router.connectFromSpec(routerSpec);
  if (err != aErrNone) {
    display.message(ERROR, "Error %d on connectFromSpec", static_cast<int>(err));
    return devices;
  }
  QW::SystemClass routerSystem;
  routerSystem.init(&router, 0);
  // Routing to this host is turned on here and turned off again at the end of a successful scan.
  err = routerSystem.routeToMe(1);
  if (err != aErrNone) {
    display.message(ERROR, "Error %d on route to me", static_cast<int>(err));
    router.disconnect();
    return devices;
  }
  QW::I2CClass bus;
  bus.init(&router, 0);
  bus.setSpeed(3);

  const uint8_t routerAddress = router.getModuleAddress();
  // Probes the even addresses from 2 to 252, which gives 126 candidates, minus the router's own
  // address.
  for (unsigned address = 2; address <= 252; address += 2) {
    if (address == routerAddress) continue;
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    const uint8_t probe[2] = {0, 0};
    // A two-byte write of zeros tests whether anything answers at the address, and addresses that
    // do not answer are skipped.
    if (bus.write(static_cast<uint8_t>(address), sizeof probe, probe) != aErrNone) continue;
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    QW::Module module(static_cast<uint8_t>(address), false, 0);
    // The result is ignored, so the module is still tried through the router even if its link
    // configuration was refused.
    _disableWeave(module, display);
    if (module.connectThroughLinkModule(&router) != aErrNone) continue;
    QW::SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    // A module whose serial number cannot be read is left out of the list entirely.
    if (system.getSerialNumber(&serial) != aErrNone) {
      module.disconnect();
      continue;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
    // Starts from the router's spec and overrides the fields that identify this module behind the
    // router.
    DeviceInfo info(routerSpec);
    info.spec.type = type;
    info.spec.serialNumber = serial;
    info.spec.router = routerAddress;
    info.spec.routerSerialNumber = routerSerial;
    info.address = static_cast<uint16_t>(address);
    info.build = _get_build_number(module);
    info.error = _get_version(module, info);
    uint8_t model = 0;
    // If the model query fails, its error replaces any version error. Otherwise info.error keeps
    // the version result. Device names are not read for bus modules, so deviceName stays empty.
    const aErr modelErr = system.getModel(&model);
    if (modelErr == aErrNone) {
      info.spec.model = model;
      info.modelName = aDefs_GetModelName(model);
    } else {
      info.error = modelErr;
    }
    module.disconnect();
    devices.push_back(info);
  }
  routerSystem.routeToMe(0);
  router.disconnect();
  return devices;
}
