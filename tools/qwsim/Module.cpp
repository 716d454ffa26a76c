// The module: construction, its links and the outbox of delayed answers, the dispatch of each
// packet to its handler, leaving and coming back, and the timers.
#include "Module.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "ModuleProtocol.h"

namespace qwsim {

using namespace proto;

namespace {

// reqName indexes this table by the Req value, so the entries must stay in the enum's order.
const char* kReqNames[] = {"presence", "force_route", "heartbeat_answer", "uei_get", "uei_set",
                           "info", "debug", "slot", "factory", "i2c", "upgrade_init",
                           "upgrade_data", "upgrade_load", "upgrade_prepare", "upgrade_sum",
                           "upgrade_write", "upgrade_reboot", "upgrade_data_uei", "relayed",
                           "other"};

}  // namespace

const char* reqName(Req r) { return kReqNames[size_t(r)]; }

uint64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The clock is monotonic, so deadlines are unaffected by changes to the wall-clock time.
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

Module::Module(const ModuleConfig& cfg, Module* router)
    : cfg_(cfg), router_(router), bootMs_(nowMs()), startUs_(nowUs()) {
  // Each module behind this one is built with this module as its router.
  for (const auto& b : cfg_.behind) {
    ModuleConfig bc = b;
    bc.heartbeatMs = b.heartbeatMs;
    behind_.push_back(std::make_unique<Module>(bc, this));
  }
  buildSystemEntity();
  // Snapshots of the entities just built, taken after the system entity exists.
  defaults_ = entities_;
  saved_ = entities_;
  for (const auto& [store, slots] : cfg_.stores)
    for (const auto& s : slots) stores_[store].push_back(Slot{s.capacity, s.data});
  factory_ = cfg_.factory;
  i2c_ = cfg_.i2c;
  i2cPointer_.assign(i2c_.size(), 0);
  for (const auto& f : cfg_.faults) faults_.push_back(FaultState{f, 0, 0});
  streamDue_.assign(cfg_.streams.size(), 0);
  for (const auto& s : cfg_.streams) streamValue_.push_back(s.value);
  flashPath_ = cfg_.upgrade.flashFile;
  if (flashPath_.empty()) {
    char name[64];
    // Example: serial 0x1A2B gives the default path "qwsim-00001A2B.flash".
    std::snprintf(name, sizeof name, "qwsim-%08X.flash", cfg_.serial);
    flashPath_ = name;
  }
  if (cfg_.heartbeatMs) nextHeartbeat_ = nowMs() + cfg_.heartbeatMs;
}

void Module::attach(Link* l) { links_.push_back(l); }

void Module::detach(Link* l) {
  links_.erase(std::remove(links_.begin(), links_.end(), l), links_.end());
  // Pending answers for the link are removed as well, so tick never sends on a detached link.
  // Modules behind this one are detached from it too.
  outbox_.erase(std::remove_if(outbox_.begin(), outbox_.end(),
                               [l](const Pending& p) { return p.link == l; }),
                outbox_.end());
  for (auto& b : behind_) b->detach(l);
}

const std::vector<Link*>& Module::linksForUnsolicited() const {
  // A module with a router sends unsolicited packets on the links of the front module, found by
  // following the routers up.
  return router_ ? router_->linksForUnsolicited() : links_;
}

void Module::emit(Link* l, Replies& out, const Effects& fx) {
  if (fx.shortReply >= 0)
    for (auto& p : out) p.length = uint8_t(std::min<int>(p.length, fx.shortReply));
  // An answer goes out at once only when it has no delay and nothing is queued. Example: if the
  // last queued answer is due at 1500 and an undelayed answer arrives at 1000, it is queued for
  // 1500 rather than sent ahead. Garbage bytes always precede their packets.
  if (fx.delayMs == 0 && outbox_.empty()) {
    if (!fx.garbage.empty()) l->sendRaw(fx.garbage);
    for (const auto& p : out) l->send(p);
    return;
  }
  // Delayed answers keep their order: nothing overtakes what is already waiting.
  uint64_t due = nowMs() + fx.delayMs;
  if (!outbox_.empty()) due = std::max(due, outbox_.back().due);
  if (!fx.garbage.empty()) outbox_.push_back(Pending{due, l, true, Packet(), fx.garbage});
  for (const auto& p : out) outbox_.push_back(Pending{due, l, false, p, {}});
}

void Module::unsolicited(const Packet& p) {
  for (Link* l : linksForUnsolicited())
    if (l->active()) l->send(p);
}

// The special addresses are checked first, then empty packets, then the command byte. For upgrade
// packets, a second byte with either top bit set is treated as a UEI transfer. A non-command
// packet of at least three bytes is a UEI get or set, chosen by bit 7 of its second byte.
Req Module::classify(const Packet& p) const {
  if (p.address == kPresenceAddress) return Req::presence;
  if (p.address == kForceRouteAddress) return Req::force_route;
  if (p.length == 0) return Req::other;
  uint8_t c = p.data[0];
  if (c == 0) return p.length == 2 ? Req::heartbeat_answer : Req::other;
  switch (c) {
    case cmdINFO: return Req::info;
    case cmdDEBUG: return Req::debug;
    case cmdSLOT: return Req::slot;
    case cmdFACTORY: return Req::factory;
    case cmdI2C: return Req::i2c;
    case cmdUPGRADE:
      if (p.length >= 2 && (p.data[1] & 0xC0)) return Req::upgrade_data_uei;
      if (p.length < 2) return Req::other;
      switch (p.data[1]) {
        case opINIT: return Req::upgrade_init;
        case opDATA: return Req::upgrade_data;
        case opLOAD: return Req::upgrade_load;
        case opPREPARE: return Req::upgrade_prepare;
        case opSUM: return Req::upgrade_sum;
        case opWRITE: return Req::upgrade_write;
        case opREBOOT: return Req::upgrade_reboot;
        default: return Req::other;
      }
    default:
      break;
  }
  if (isCommandPacket(c) || p.length < 3) return Req::other;
  return (p.data[1] & 0x80) ? Req::uei_set : Req::uei_get;
}

void Module::receive(Link* l, const Packet& p) {
  // A packet for another address is passed to a module behind this one. The relay is counted even
  // when this module is away and drops it. Addresses no behind module matches are counted as
  // ignored.
  if (p.address != kPresenceAddress && p.address != kForceRouteAddress &&
      p.address != cfg_.address) {
    for (auto& b : behind_) {
      if (b->address() != p.address) continue;
      ++requests_[size_t(Req::relayed)];
      if (away()) {
        ++unansweredAway_;
        return;
      }
      b->receive(l, p);
      return;
    }
    ++ignored_;
    return;
  }
  if (away()) {
    ++unansweredAway_;
    return;
  }
  Req r = classify(p);
  ++requests_[size_t(r)];
  // Faults are chosen per request kind, after the request is counted; noReply drops the request
  // without an answer.
  Effects fx = faultsFor(r);
  if (fx.noReply) return;
  Replies out;
  handle(l, p, r, fx, out);
  emit(l, out, fx);
}

// Counts a packet shorter than its command needs as malformed; the module does not answer it.
bool Module::tooShort(const Packet& p, size_t length) {
  if (p.length >= length) return false;
  ++malformed_;
  return true;
}

void Module::handle(Link* l, const Packet& p, Req r, const Effects& fx, Replies& out) {
  const uint8_t a = cfg_.address;
  switch (r) {
    case Req::presence:
      out.push_back(Packet::make(a, {}));
      return;
    case Req::force_route:
      if (p.length >= 1) forceRoute_ = p.data[0];
      ++forceRouteCount_;
      return;
    case Req::heartbeat_answer:
      return;
    case Req::debug:
      out.push_back(Packet::make(a, p.data.data(), p.length));
      return;
    case Req::info:
      handleInfo(p, out);
      return;
    case Req::slot:
      handleSlot(p, out);
      return;
    case Req::factory:
      handleFactory(p, out);
      return;
    case Req::i2c:
      handleI2C(p, out);
      return;
    case Req::uei_get:
    case Req::uei_set:
    case Req::upgrade_data_uei:
      handleUei(p, out);
      return;
    case Req::upgrade_init:
    case Req::upgrade_data:
    case Req::upgrade_load:
    case Req::upgrade_prepare:
    case Req::upgrade_sum:
    case Req::upgrade_write:
    case Req::upgrade_reboot:
      handleUpgrade(p, fx, out);
      if (r == Req::upgrade_load && cfg_.upgrade.loadGapMs) {
        // The loader restarts the module: the answer leaves first, then the links go.
        emit(l, out, fx);
        out.clear();
        goAway(cfg_.upgrade.loadGapMs, true);
      }
      return;
    case Req::relayed:
    case Req::other:
    case Req::count_:
      ++malformed_;
      return;
  }
}

void Module::goAway(uint32_t ms, bool graceful) {
  // The time is at least 1 ms, because an awayUntil_ of 0 means the module is present. The session
  // state (handles, factory mode, streams) is reset as on a restart.
  awayUntil_ = nowMs() + std::max<uint32_t>(ms, 1);
  run_ = BytesRun();
  handles_.clear();
  factoryMode_ = 0;
  streamKeys_.clear();
  std::fill(streamDue_.begin(), streamDue_.end(), 0);
  // The port closes before the links drop, so a host that sees its connection reset finds
  // the port already refusing. Dropping a link detaches it, so walk a copy.
  if (onPresenceChange) onPresenceChange(true);
  std::vector<Link*> links = links_;
  for (Link* l : links) l->drop(graceful);
  outbox_.clear();
}

void Module::comeBack() {
  awayUntil_ = 0;
  // The uptime base and heartbeat timer restart, as after a reboot.
  bootMs_ = nowMs();
  if (cfg_.heartbeatMs) nextHeartbeat_ = nowMs() + cfg_.heartbeatMs;
  if (onPresenceChange) onPresenceChange(false);
}

uint64_t Module::nextDeadline() const {
  uint64_t t = UINT64_MAX;
  // While away, only the return time matters, so other timers and behind modules are not
  // consulted.
  if (awayUntil_) return awayUntil_;
  if (nextHeartbeat_) t = std::min(t, nextHeartbeat_);
  for (uint64_t due : streamDue_)
    if (due) t = std::min(t, due);
  if (!outbox_.empty()) t = std::min(t, outbox_.front().due);
  for (const auto& b : behind_) t = std::min(t, b->nextDeadline());
  return t;
}

void Module::tick(uint64_t now) {
  // Modules behind this one are ticked first, even while this module is away.
  for (auto& b : behind_) b->tick(now);
  if (awayUntil_) {
    if (now < awayUntil_) return;
    comeBack();
  }
  while (!outbox_.empty() && outbox_.front().due <= now) {
    Pending pd = std::move(outbox_.front());
    outbox_.pop_front();
    if (pd.raw) pd.link->sendRaw(pd.bytes);
    else pd.link->send(pd.packet);
  }
  if (nextHeartbeat_ && now >= nextHeartbeat_) {
    Packet hb = Packet::make(cfg_.address, {0, 0});
    for (Link* l : linksForUnsolicited())
      if (l->active()) {
        l->send(hb);
        ++heartbeatsSent_;
      }
    // The next heartbeat is timed from this tick rather than from the missed deadline, so a late
    // tick delays all later heartbeats.
    nextHeartbeat_ = now + cfg_.heartbeatMs;
  }
  for (size_t i = 0; i < streamDue_.size(); ++i)
    if (streamDue_[i] && now >= streamDue_[i]) sendSample(i, now);
}

}  // namespace qwsim
