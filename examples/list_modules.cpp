// Lists the Quarkwire modules attached by USB and those on the local network, and prints
// each one's system entity: the shortest complete use of the library.
//
//   list_modules
//
// Exits with 0 when every module found could be read, 1 otherwise.

#include <cstdio>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aError.h"
#include "aVersion.h"

using namespace Vantorel::Quarkwire;

namespace {

// Discovery hands each module to this callback; keep a copy of every one.
int keep(const linkSpec* spec, bool* accepted, void* user) {
  static_cast<std::vector<linkSpec>*>(user)->push_back(*spec);
  *accepted = true;
  return 1;  // go on
}

bool show(const linkSpec& spec) {
  std::printf("%s module %08X\n", spec.type == USB ? "USB" : "TCP/IP", spec.serialNumber);

  // Address 0: the module tells its own address when the link comes up.
  Module module(0);
  aWeaveConfig config;
  module.getConfig(&config);
  config.enabled = 0;  // talk to the module directly; do not serve it to other processes
  module.setConfig(config);
  aErr err = module.connectFromSpec(spec);
  if (err != aErrNone) {
    std::printf("  cannot connect: %s\n", aError_GetErrorText(err));
    return false;
  }

  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0, version = 0, build = 0;
  uint8_t model = 0;
  uint8_t name[64];
  size_t length = 0;
  err = system.getSerialNumber(&serial);
  if (err == aErrNone) err = system.getModel(&model);
  if (err == aErrNone) err = system.getVersion(&version);
  if (err == aErrNone) err = system.getBuild(&build);
  if (err == aErrNone) err = system.getName(name, sizeof name, &length);
  if (err != aErrNone) {
    std::printf("  cannot read the system entity: %s\n", aError_GetErrorText(err));
    return false;
  }
  char versionText[32];
  aVersion_ParseString(version, versionText, sizeof versionText);
  std::printf("  serial number %08X, address %u\n", serial, module.getModuleAddress());
  std::printf("  model %u (%s)\n", model, aDefs_GetModelName(model));
  std::printf("  firmware %s, build %u\n", versionText, build);
  std::printf("  name \"%.*s\"\n", static_cast<int>(length), reinterpret_cast<const char*>(name));
  return true;
}

}  // namespace

int main() {
  std::vector<linkSpec> modules;
  aDiscovery_EnumerateModules(USB, keep, &modules, 0);
  // The default interface setting (127.0.0.1) asks on every network interface.
  aDiscovery_EnumerateModules(TCPIP, keep, &modules, aWeaveConfig().networkInterface);
  std::printf("%zu module(s) found\n", modules.size());
  bool ok = true;
  for (const linkSpec& spec : modules) ok = show(spec) && ok;
  return ok ? 0 : 1;
}
