// Faults from the configuration: which fire on a connection or a request, and what they do
// to the answer.
#include "Module.h"

#include <algorithm>

#include "ModuleProtocol.h"

namespace qwsim {

using namespace proto;

bool Module::refuseConnection() {
  for (auto& f : faults_) {
    if (f.cfg.kind != "refuse_connections") continue;
    // Every refusal fault counts each attempt and refuses from the nth, at most count times. With
    // nth 3 and count 2, attempts 3 and 4 are refused. The first fault that fires ends the loop,
    // so later faults of this kind do not count that attempt.
    if (++f.seen >= f.cfg.nth && f.fired < f.cfg.count) {
      ++f.fired;
      return true;
    }
  }
  return false;
}

uint64_t Module::dropAfterBytes() {
  for (auto& f : faults_) {
    if (f.cfg.kind != "drop_link") continue;
    if (++f.seen >= f.cfg.nth && f.fired < f.cfg.count) {
      ++f.fired;
      // At least 1 is returned, since 0 means no limit.
      return std::max<uint64_t>(1, f.cfg.bytes);
    }
  }
  return 0;
}

Module::Effects Module::faultsFor(Req r) {
  Effects fx;
  const char* name = reqName(r);
  for (auto& f : faults_) {
    const std::string& k = f.cfg.kind;
    std::string want = f.cfg.request;
    // A fault without a request gets one from its kind, and connection-level kinds are skipped.
    // Several faults can fire on one request: delays keep the longest, while garbage and short
    // replies keep the last.
    if (want.empty()) {
      if (k == "wrong_data_ack") want = "upgrade_data";
      else if (k == "wrong_sum") want = "upgrade_sum";
      else if (k == "refuse_prepare") want = "upgrade_prepare";
      else if (k == "refuse_write") want = "upgrade_write";
      else if (k == "ignore_sync") want = "presence";
      else if (k == "garbage" || k == "delay") want = "any";
      else continue;  // connection-level faults
    }
    if (want != "any" && want != name) continue;
    // `seen` counts only the requests this fault targets.
    if (++f.seen < f.cfg.nth || f.fired >= f.cfg.count) continue;
    ++f.fired;
    if (k == "no_reply" || k == "ignore_sync") fx.noReply = true;
    else if (k == "wrong_data_ack") fx.wrongAck = true;
    else if (k == "wrong_sum") fx.wrongSum = true;
    else if (k == "refuse_prepare" || k == "refuse_write") fx.refuseStatus = f.cfg.status;
    else if (k == "delay") fx.delayMs = std::max(fx.delayMs, f.cfg.ms);
    else if (k == "garbage") fx.garbage = f.cfg.garbage;
    else if (k == "short_reply") fx.shortReply = int(std::min<uint32_t>(f.cfg.bytes, kMaxData));
  }
  return fx;
}

}  // namespace qwsim
