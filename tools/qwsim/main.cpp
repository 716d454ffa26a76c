// qwsim: plays Quarkwire modules over real transports so the device library, the updater and
// scripts can be run without hardware.

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Config.h"
#include "Host.h"
#include "Options.h"
#ifdef QWSIM_USB
#include "UsbTransport.h"
#include "usbemu.h"
#endif

using namespace qwsim;
using nlohmann::json;

namespace {

struct SignalWatch : Loop::Handler {
  int fd = -1;
  bool fired = false;
  bool childEnded = false;
  pid_t child = -1;
  int childStatus = 0;
  void onEvents(uint32_t) override {
    signalfd_siginfo si;
    while (read(fd, &si, sizeof si) == sizeof si) {
      if (si.ssi_signo != SIGCHLD) fired = true;
    }
    int st = 0;
    if (child > 0 && waitpid(child, &st, WNOHANG) == child) {
      childEnded = true;
      child = -1;
      childStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
  }
};

// Ends a child that is still running: SIGTERM, then SIGKILL after two seconds.
void endChild(pid_t child) {
  if (child <= 0) return;
  kill(child, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(child, nullptr, WNOHANG) == child) return;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

int fail(const std::string& error) {
  std::fprintf(stderr, "qwsim: %s\n", error.c_str());
  return 1;
}

// The emulated bus needs umockdev's preload library in this process and in the command:
// starts over once with it when it is missing. Returns only when no restart was needed.
#ifdef QWSIM_USB
void restartWithPreload(char** argv) {
  const char* pre = std::getenv("LD_PRELOAD");
  if ((pre && std::strstr(pre, "umockdev")) || std::getenv("QWSIM_REEXEC")) return;
  std::string p = std::string("libumockdev-preload.so.0") + (pre && *pre ? std::string(":") + pre : "");
  setenv("LD_PRELOAD", p.c_str(), 1);
  setenv("QWSIM_REEXEC", "1", 1);
  execv("/proc/self/exe", argv);
  std::fprintf(stderr, "qwsim: cannot restart with umockdev's preload library\n");
  std::exit(1);
}
#endif

// Runs the command after "--" as a child; it learns the ports (ptys, hidraw nodes) from the
// ready line in its environment.
pid_t startCommand(const Config& cfg, const json& ready, const sigset_t& mask) {
  setenv("QWSIM_READY", ready.dump().c_str(), 1);
  pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_UNBLOCK, &mask, nullptr);
    std::vector<std::string> args = cfg.command;
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    execvp(av[0], av.data());
    std::fprintf(stderr, "qwsim: cannot run %s\n", av[0]);
    _exit(127);
  }
  return pid;
}

// Turns the loop until a signal, the command's end or --max-seconds. No spinning: it sleeps
// until the next timer; idle with no timers it sleeps until a signal.
void runLoop(Loop& loop, Hosting& hosting, const SignalWatch& sig, double maxSeconds) {
  const uint64_t start = nowMs();
  const uint64_t end = maxSeconds > 0 ? start + uint64_t(maxSeconds * 1000) : UINT64_MAX;
  while (!sig.fired && !sig.childEnded) {
    uint64_t now = nowMs();
    if (now >= end) break;
    bool retryListener = false;
    uint64_t next = std::min(end, nextDeadline(hosting, &retryListener));
    int timeout = next == UINT64_MAX ? -1 : int(std::min<uint64_t>(next > now ? next - now : 0, 60000));
    if (retryListener) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    loop.runOnce(timeout);
    tickModules(hosting, nowMs());
    loop.flush();
    loop.reap();
  }
}

json finalReport(Hosting& hosting, const Config& cfg, const SignalWatch& sig) {
  json rep;
  rep["pid"] = getpid();
  rep["reason"] = sig.fired ? "signal" : sig.childEnded ? "command" : "max-seconds";
  if (!cfg.command.empty()) rep["command_status"] = sig.childEnded ? json(sig.childStatus) : json(nullptr);
  if (hosting.discovery)
    rep["discovery"] = {{"requests", hosting.discovery->requests}, {"answers", hosting.discovery->answers}};
  rep["modules"] = moduleReports(hosting);
  return rep;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  int status = readOptions(argc, argv, cfg);
  if (status >= 0) return status;

  // Signals are blocked before any thread starts (the USB emulator has threads), so they all
  // reach the signalfd of the event loop.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGCHLD);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const bool wantsUsb = settleUsb(cfg);
  std::string error;
#ifdef QWSIM_USB
  if (wantsUsb) restartWithPreload(argv);
  std::unique_ptr<qwemu::UsbEmulator> emulator;
  if (wantsUsb && !(emulator = createUsbEmulator(error))) return fail(error);
  qwemu::UsbEmulator* bus = emulator.get();
#else
  if (wantsUsb) return fail("built without the USB transport (umockdev missing)");
  qwemu::UsbEmulator* bus = nullptr;
#endif
  FlashFolder flashFolder;
  if (!assignFlashFiles(cfg.modules, flashFolder, error)) return fail(error);

  signal(SIGPIPE, SIG_IGN);
  Loop loop;
  SignalWatch sig;
  sig.fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  loop.add(sig.fd, 0x001 /* EPOLLIN */, &sig);
  Hosting hosting;
  if (!hostModules(loop, cfg, bus, hosting, error)) return fail(error);

  json ready = readyLine(hosting, cfg);
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);
  if (!cfg.command.empty()) sig.child = startCommand(cfg, ready, mask);
  runLoop(loop, hosting, sig, cfg.maxSeconds);
  endChild(sig.child);

  json rep = finalReport(hosting, cfg, sig);
  if (!cfg.report.empty() && !writeReport(cfg.report, rep)) {
    std::fprintf(stderr, "qwsim: cannot write the report %s\n", cfg.report.c_str());
    return 1;
  }
  return sig.childEnded ? sig.childStatus : 0;
}
