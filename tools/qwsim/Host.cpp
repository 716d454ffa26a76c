/*
 * Builds each configured module with the transports it asks for and ties them to the module's
 * presence, so that while a module is away its TCP listener closes and its USB device leaves the
 * bus. A module with a boot loader starts away and stays away until the loader hands over to its
 * firmware. Every module with a TCP listener is offered to the discovery responder. The caller's
 * loop uses nextDeadline to learn when to wake and tickModules to run timers and reopen listeners
 * that failed to reopen. readyLine and moduleReports build the JSON output, and writeReport writes
 * it in one piece through a temporary file and a rename.
 */
#include "Host.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "Options.h"
#ifdef QWSIM_USB
#include "usbemu.h"
#endif

namespace qwsim {

using nlohmann::json;

namespace {

// Each transport is opened as soon as it is made, so the first failure stops the rest and leaves
// its message in error. Whatever was already opened stays in h and is destroyed with it when
// hostModules returns false.
bool openModuleTransports(Loop& loop, const ModuleConfig& mc, const Config& cfg, qwemu::UsbEmulator* emulator,
                          Hosted& h, std::string& error) {
  // A negative tcpPort means the module has no TCP listener.
  if (mc.tcpPort >= 0) {
    h.tcp = std::make_unique<TcpListener>(loop, *h.module, cfg.bind, mc.tcpPort);
    if (!h.tcp->open(error)) return false;
  }
  if (mc.pty) {
    h.pty = std::make_unique<Pty>(loop, *h.module, Framing::raw);
    if (!h.pty->open(error)) return false;
  }
  if (mc.ptyCobs) {
    h.ptyCobs = std::make_unique<Pty>(loop, *h.module, Framing::cobs);
    if (!h.ptyCobs->open(error)) return false;
  }
#ifdef QWSIM_USB
  if (mc.usb) {
    h.usb = std::make_unique<UsbPort>(loop, *h.module, *emulator);
    if (!h.usb->open(error)) {
      // Only USB errors get a prefix, because the message alone would not say which transport
      // failed.
      error = "usb: " + error;
      return false;
    }
  }
#else
  (void)emulator;
#endif
  return true;
}

// While a module is away (rebooting) its port refuses connections and its USB device is off
// the bus.
void followPresence(Hosted& h) {
#ifdef QWSIM_USB
  UsbPort* usb = h.usb.get();
#else
  void* usb = nullptr;
#endif
  TcpListener* tcp = h.tcp.get();
  // The raw pointers stay valid after h is moved into hosting.modules, because moving the
  // unique_ptrs moves ownership and not the objects. wantOpen records whether the listener should
  // be open, so that a failed reopen here is retried by tickModules.
  h.module->onPresenceChange = [tcp, usb](bool away) {
#ifdef QWSIM_USB
    if (usb) usb->setPresent(!away);
#else
    (void)usb;
#endif
    if (!tcp) return;
    tcp->wantOpen = !away;
    if (away) {
      tcp->close();
    } else {
      std::string e;
      tcp->open(e);
    }
  };
}

// The module's own transports stay away until the boot loader starts its firmware.
bool startBootRom(Loop& loop, const ModuleConfig& mc, qwemu::UsbEmulator* emulator, Hosted& h, std::string& error) {
  // mc.boot is the boot loader's configuration; a null result means createBootRom has put its
  // message in error.
  h.boot = createBootRom(loop, mc.boot, emulator, error);
  if (!h.boot) return false;
  // This calls the handler installed by followPresence, so followPresence must run first, as it
  // does in hostModules. Without that the listener and USB device would be present before the
  // firmware runs.
  h.module->onPresenceChange(true);
  Module* module = h.module.get();
  h.boot->onHandOver = [module] { module->onPresenceChange(false); };
  return true;
}

}  // namespace

bool hostModules(Loop& loop, const Config& cfg, qwemu::UsbEmulator* emulator, Hosting& hosting, std::string& error) {
  std::vector<DiscoveryResponder::Entry> discoverable;
  for (const ModuleConfig& mc : cfg.modules) {
    Hosted h;
    h.module = std::make_unique<Module>(mc);
    if (!openModuleTransports(loop, mc, cfg, emulator, h, error)) return false;
    // The responder keeps raw pointers, which stay valid because the module and listener live on
    // the heap and Hosted only moves its unique_ptrs.
    if (h.tcp) discoverable.push_back({h.module.get(), h.tcp.get()});
    followPresence(h);
    if (!mc.boot.empty() && !startBootRom(loop, mc, emulator, h, error)) return false;
    hosting.modules.push_back(std::move(h));
  }
  if (!cfg.discovery.empty()) {
    hosting.discovery = std::make_unique<DiscoveryResponder>(cfg.discovery, discoverable);
    if (!hosting.discovery->open(loop, error)) return false;
  }
  return true;
}

// Example: two modules with deadlines 500 and UINT64_MAX give 500. retryListener is set when any
// listener wants to be open but is not, so the caller can wake again to retry.
uint64_t nextDeadline(const Hosting& hosting, bool* retryListener) {
  uint64_t next = UINT64_MAX;
  *retryListener = false;
  for (const Hosted& h : hosting.modules) {
    next = std::min(next, h.module->nextDeadline());
    *retryListener = *retryListener || (h.tcp && h.tcp->wantOpen && !h.tcp->isOpen());
  }
  return next;
}

void tickModules(Hosting& hosting, uint64_t now) {
  for (Hosted& h : hosting.modules) {
    h.module->tick(now);
    // A listener that is still wanted but closed is reopened on every tick until it succeeds. Each
    // attempt's error text is discarded.
    if (h.tcp && h.tcp->wantOpen && !h.tcp->isOpen()) {
      std::string e;
      h.tcp->open(e);
    }
  }
}

json readyLine(const Hosting& hosting, const Config& cfg) {
  json ready;
  ready["pid"] = getpid();
  ready["modules"] = json::array();
  for (const Hosted& h : hosting.modules) {
    json m;
    m["serial"] = serialText(h.module->serial());
    m["address"] = h.module->address();
    // Absent transports are written as null rather than omitted, so every module entry has the
    // same keys.
    m["tcp_port"] = h.tcp ? json(h.tcp->port()) : json(nullptr);
    m["pty"] = h.pty ? json(h.pty->path()) : json(nullptr);
    m["pty_cobs"] = h.ptyCobs ? json(h.ptyCobs->path()) : json(nullptr);
#ifdef QWSIM_USB
    m["usb"] = h.usb != nullptr;
#endif
    if (h.boot) m["boot"] = h.boot->ready();
    m["flash"] = h.module->flashPath();
    m["behind"] = json::array();
    for (const auto& b : h.module->behind())
      m["behind"].push_back(
          {{"serial", serialText(b->serial())}, {"address", b->address()}, {"flash", b->flashPath()}});
    ready["modules"].push_back(m);
  }
  if (hosting.discovery) ready["discovery"] = cfg.discovery;
  return ready;
}

json moduleReports(Hosting& hosting) {
  json modules = json::array();
  for (Hosted& h : hosting.modules) {
    // The flash image is flushed first so the file named in the report holds what the report
    // describes.
    h.module->flushFlash();
    json m = h.module->report();
#ifdef QWSIM_USB
    if (h.usb) m["usb"] = {{"enumerations", h.usb->enumerations()}};
#endif
    if (h.boot) m["boot"] = h.boot->report();
    modules.push_back(m);
  }
  return modules;
}

bool writeReport(const std::string& path, const json& j) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  std::string text = j.dump(2) + "\n";
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose is checked as well, because buffered data can fail to reach the file only when it is
  // closed. After any failure the temporary file is removed and the existing report at path is
  // left as it was.
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace qwsim
