// Run by the module simulator as its command, on its emulated USB bus: Link and Module over
// USB through real libusb, found by discovery. Prints what failed and exits 1, or exits 0.
//   api_usb_client SERIAL

#include <cstdio>
#include <cstdlib>

#include "ChildCheck.h"
#include "Module.h"
#include "SystemClass.h"

using namespace Vantorel::Quarkwire;

namespace {


aWeaveConfig settings(bool fallback) {
  aWeaveConfig c;
  c.enabled = 0;
  c.fallback = fallback ? 1 : 0;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SERIAL\n", argv[0]);
    return 2;
  }
  const uint32_t serial = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16));

  {
    // A Link over USB from a spec.
    linkSpec spec{};
    spec.type = USB;
    spec.serialNumber = serial;
    Link link(spec, "usb");
    CHECK(link.setConfig(settings(false)) == aErrNone, "setConfig failed");
    aErr err = link.connect();
    CHECK(err == aErrNone, "USB connect: %u", err);
    uint8_t address = 0;
    CHECK(link.getModuleAddress(&address) == aErrNone && address == 2, "address %u", address);
  }
  {
    // A Module found by serial number on USB; the system entity through it.
    Module module(0);
    CHECK(module.setConfig(settings(false)) == aErrNone, "setConfig failed");
    aErr err = module.connect(USB, serial);
    CHECK(err == aErrNone, "Module connect over USB: %u", err);
    SystemClass system;
    system.init(&module, 0);
    uint32_t read = 0;
    err = system.getSerialNumber(&read);
    CHECK(err == aErrNone && read == serial, "serial number %08X (%u)", read, err);
    CHECK(module.getModuleAddress() == 2, "address not learned: %u", module.getModuleAddress());
  }
  {
    // No link-sharing server offers the module: without fallback it is not found, with it
    // the search goes on over USB.
    Module module(0);
    module.setConfig(settings(false));
    aErr err = module.discoverAndConnect(AWEAVE, serial);
    CHECK(err == aErrNotFound, "networked search without fallback: %u", err);
    module.setConfig(settings(true));
    err = module.discoverAndConnect(AWEAVE, serial);
    CHECK(err == aErrNone, "networked search with fallback: %u", err);
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    CHECK(spec.type == USB, "fell back to kind %u", spec.type);
    uint32_t build = 0;
    CHECK(module.getBuild(&build) == aErrNone && build == 1200, "build %u", build);
  }
  return childcheck::failures ? 1 : 0;
}
