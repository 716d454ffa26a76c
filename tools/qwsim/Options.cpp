/*
 * Turns qwsim's command line into a Config and settles what must be fixed before transports open.
 * parseCommandLine splits off a child command after "--", loads every --config file, then applies
 * flags to the first module; readOptions wraps it with help and exit codes. settleUsb fills the
 * USB load gap and tells whether the emulated bus is needed, and assignFlashFiles names image
 * files, creating at most one temporary folder shared by all modules, those listed behind others
 * included, which FlashFolder removes when it stays empty.
 */
#include "Options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "BootRom.h"

namespace qwsim {

const char* kUsage =
    "usage: qwsim [--config FILE] [--serial HEX] [--model N] [--address N]\n"
    "             [--version X.Y.Z] [--build N] [--name TEXT] [--tcp PORT] [--pty] [--pty-cobs]\n"
    "             [--usb]\n"
    "             [--heartbeat MS] [--flash FILE] [--bind ADDR] [--discovery ADDR]\n"
    "             [--report FILE] [--max-seconds N] [-- COMMAND [ARGS...]]\n"
    "Plays Quarkwire modules over TCP, ptys and UDP discovery. Prints one JSON ready line on\n"
    "stdout once every transport is up; writes the state report on SIGTERM, SIGINT or at the\n"
    "end of --max-seconds. With a COMMAND it runs it as a child (with USB modules, under the\n"
    "emulated bus; the ready line in its environment as QWSIM_READY) and ends with the\n"
    "command, exiting with its status.\n";

bool parseCommandLine(int argc, char** argv, Config& cfg, std::string& error) {
  // The configuration file is read first; flags then adjust the first module.
  int dashes = argc;
  // Everything after the first "--" is the child command, and argc is cut there so no flag is read
  // from it; "qwsim --pty -- sh -c x" leaves flag "--pty" and command "sh -c x".
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0) {
      dashes = i;
      break;
    }
  for (int i = dashes + 1; i < argc; ++i) cfg.command.push_back(argv[i]);
  argc = dashes;
  // Every --config file loads before any flag, in order, so flags override the files whatever
  // their position; a --config without a value is skipped here and reported by the loop below.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--config") == 0 && !loadConfigFile(argv[i + 1], cfg, error)) return false;
  bool fromFile = !cfg.modules.empty();
  if (!fromFile) cfg.modules.push_back(defaultModule());
  // The reference stays valid because nothing is added to cfg.modules after this point.
  ModuleConfig& m = cfg.modules.front();
  bool transportGiven = false;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "--config") {
        // Its file was read above; only the value is skipped.
        next();
      } else if (a == "--serial") {
        m.serial = serialOfText(next());
      } else if (a == "--model") {
        m.model = uint8_t(numberOfText(next(), "--model", 255));
      } else if (a == "--address") {
        m.address = uint8_t(numberOfText(next(), "--address", 254));
        // Together with the 254 limit, accepted addresses are the even numbers from 2 to 254.
        if (m.address == 0 || (m.address & 1)) throw std::runtime_error("a module address is even and not zero");
      } else if (a == "--version") {
        if (!parseVersion(next(), m.version)) throw std::runtime_error("--version wants X.Y.Z");
      } else if (a == "--build") {
        m.build = uint32_t(numberOfText(next(), "--build", 0xFFFFFFFFu));
      } else if (a == "--name") {
        m.name = next();
      } else if (a == "--tcp") {
        m.tcpPort = int(numberOfText(next(), "--tcp", 65535));
        transportGiven = true;
      } else if (a == "--pty") {
        m.pty = transportGiven = true;
      } else if (a == "--usb") {
        m.usb = transportGiven = true;
      } else if (a == "--pty-cobs") {
        m.ptyCobs = transportGiven = true;
      } else if (a == "--heartbeat") {
        m.heartbeatMs = uint32_t(numberOfText(next(), "--heartbeat", 3600000));
      } else if (a == "--flash") {
        m.upgrade.flashFile = next();
      } else if (a == "--bind") {
        cfg.bind = next();
      } else if (a == "--discovery") {
        cfg.discovery = next();
      } else if (a == "--report") {
        cfg.report = next();
      } else if (a == "--max-seconds") {
        std::string v = next();
        char* end = nullptr;
        // strtod must consume the whole text: "1.5" passes, while "5s", "" and negatives fail.
        cfg.maxSeconds = std::strtod(v.c_str(), &end);
        if (v.empty() || *end || cfg.maxSeconds < 0) throw std::runtime_error("--max-seconds wants a number");
      } else {
        throw std::runtime_error("unknown argument: " + a);
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // Only when neither a configuration file nor a transport flag chose anything does the default
  // module get tcpPort 0.
  if (!fromFile && !transportGiven) m.tcpPort = 0;
  return true;
}

int readOptions(int argc, char** argv, Config& cfg) {
  // Help is looked for before parsing, so it wins over any bad flag.
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  std::string error;
  if (!parseCommandLine(argc, argv, cfg, error)) {
    std::fprintf(stderr, "qwsim: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  // -1 tells the caller to go on and run.
  return -1;
}

bool settleUsb(Config& cfg) {
  bool wantsUsb = false;
  for (auto& mc : cfg.modules) {
    wantsUsb = wantsUsb || mc.usb || bootNeedsUsb(mc.boot);
    // On USB the loader restarts the module as a new device, so LOAD leaves the bus too.
    if (mc.usb && mc.upgrade.loadGapMs == 0) mc.upgrade.loadGapMs = 200;
  }
  return wantsUsb;
}

FlashFolder::~FlashFolder() {
  // rmdir removes only an empty directory, so a folder still holding a flash image stays.
  if (!path.empty()) rmdir(path.c_str());
}

bool assignFlashFiles(std::vector<ModuleConfig>& modules, FlashFolder& folder, std::string& error) {
  for (ModuleConfig& m : modules) {
    if (m.upgrade.flashFile.empty()) {
      if (folder.path.empty()) {
        // An unset or empty TMPDIR falls back to /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qwsim.XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the real folder path.
        if (!mkdtemp(tmpl.data())) {
          error = "cannot make a folder for the flash images under " + tmpl + ": " + std::strerror(errno);
          return false;
        }
        folder.path = tmpl;
      }
      // File names follow the serial, e.g. serial 0x1A2B gives qwsim-00001A2B.flash.
      m.upgrade.flashFile = folder.path + "/qwsim-" + serialText(m.serial) + ".flash";
    }
    // Modules listed behind this one are walked the same way, sharing the one folder.
    if (!assignFlashFiles(m.behind, folder, error)) return false;
  }
  return true;
}

std::string serialText(uint32_t serial) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", serial);
  return b;
}

}  // namespace qwsim
