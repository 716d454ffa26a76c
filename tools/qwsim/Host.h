#pragma once
// The modules of a run on their transports: each module with its TCP listener, ptys, USB
// device and boot loader as the configuration asks, the discovery responder, and the JSON of
// the ready line and of the final report.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BootRom.h"
#include "Config.h"
#include "Module.h"
#include "Transports.h"
#ifdef QWSIM_USB
#include "UsbTransport.h"
#endif

namespace qwemu {
class UsbEmulator;
}

namespace qwsim {

struct Hosted {
  std::unique_ptr<Module> module;
  std::unique_ptr<TcpListener> tcp;
  std::unique_ptr<Pty> pty, ptyCobs;
#ifdef QWSIM_USB
  std::unique_ptr<UsbPort> usb;
#endif
  std::unique_ptr<BootRom> boot;
};

struct Hosting {
  std::vector<Hosted> modules;
  std::unique_ptr<DiscoveryResponder> discovery;
};

// Opens every module's transports and the discovery responder; false with a message in
// `error` when one cannot open. `emulator` is the USB bus (null without USB).
bool hostModules(Loop& loop, const Config& cfg, qwemu::UsbEmulator* emulator, Hosting& hosting, std::string& error);

// One turn's worth of timers: the earliest module deadline (UINT64_MAX for none), and
// whether a listener wants reopening.
uint64_t nextDeadline(const Hosting& hosting, bool* retryListener);
// Runs the modules' timers and reopens listeners that should be open.
void tickModules(Hosting& hosting, uint64_t now);

nlohmann::json readyLine(const Hosting& hosting, const Config& cfg);
// The modules' part of the final report (their flash images written out first).
nlohmann::json moduleReports(Hosting& hosting);

// Writes the JSON to path whole (a temporary file, then a rename).
bool writeReport(const std::string& path, const nlohmann::json& j);

}  // namespace qwsim
