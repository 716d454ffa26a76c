// The module's state report: counters, mode, flash, faults fired, slots, factory data.
#include "Module.h"

#include <cstdio>

#include "ModuleProtocol.h"

namespace qwsim {

using namespace proto;

nlohmann::json Module::report() const {
  using nlohmann::json;
  char serial[16];
  // Eight upper-case hex digits plus the terminator fit the 16-byte buffer; the version below uses
  // the same format.
  std::snprintf(serial, sizeof serial, "%08X", cfg_.serial);
  json m;
  m["serial"] = serial;
  m["address"] = cfg_.address;
  json req = json::object();
  // One counter per request kind, keyed by reqName, for every Req value below count_.
  for (size_t i = 0; i < size_t(Req::count_); ++i) req[reqName(Req(i))] = requests_[i];
  m["requests"] = req;
  // Repeats the presence request counter under a second key.
  m["sync_requests"] = requests_[size_t(Req::presence)];
  m["writes"] = writes_;
  json conn = json::object();
  // All four keys always appear, reading 0 when the connection map holds no entry for that
  // outcome.
  for (const char* k : {"accepted", "dropped", "closed", "refused"}) {
    auto it = connections_.find(k);
    conn[k] = it == connections_.end() ? 0 : it->second;
  }
  m["connections"] = conn;
  m["heartbeats_sent"] = heartbeatsSent_;
  m["samples_sent"] = samplesSent_;
  m["ignored_packets"] = ignored_;
  m["malformed_packets"] = malformed_;
  m["unanswered_while_away"] = unansweredAway_;
  m["force_route"] = {{"last", forceRoute_}, {"count", forceRouteCount_}};
  m["route_to_me"] = {{"value", routeToMe_}, {"sets", routeToMeSets_}};
  m["mode"] = loaderMode_ ? "loader" : "firmware";
  m["loads"] = loads_;
  m["reboots"] = reboots_;
  m["loader"] = {{"size", loaderSize_}, {"sha256", loaderSha_}};
  char ver[16];
  std::snprintf(ver, sizeof ver, "%08X", cfg_.version);
  m["version"] = ver;
  m["build"] = cfg_.build;
  // With no flash bytes the file is reported as null, yet size and hash are still given for the
  // empty image.
  m["flash"] = {{"file", flash_.empty() ? json(nullptr) : json(flashPath_)},
                {"size", flash_.size()},
                {"sha256", sha256Hex(flash_.data(), flash_.size())}};
  json faults = json::array();
  for (const auto& f : faults_) faults.push_back({{"kind", f.cfg.kind}, {"fired", f.fired}});
  m["faults"] = faults;
  // Slots are flattened into one list; each entry names its store, its index within that store and
  // its contents in hex.
  json slots = json::array();
  for (const auto& [store, sl] : stores_)
    for (size_t i = 0; i < sl.size(); ++i)
      slots.push_back({{"store", store}, {"slot", i}, {"data", hex(sl[i].data.data(), sl[i].data.size())}});
  m["slots"] = slots;
  json fac = json::object();
  // JSON object keys must be strings, so block numbers become decimal text, e.g. block 3 as "3".
  for (const auto& [b, v] : factory_) fac[std::to_string(b)] = hex(v.data(), v.size());
  m["factory"] = fac;
  m["i2c_pullup"] = pullup_;
  json beh = json::array();
  // Modules behind this one add their whole reports, nested.
  for (const auto& b : behind_) beh.push_back(b->report());
  m["behind"] = beh;
  return m;
}

}  // namespace qwsim
