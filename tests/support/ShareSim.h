#pragma once
// The simulated module the link-sharing tests serve: 8 writable 32-bit options and a
// writable byte array on an entity of our own, and a stream source.

#include "QwsimHarness.h"
#include "ShareSupport.h"

namespace qwshare {

inline qwtest::json moduleConfig(qwtest::json faults = qwtest::json::array()) {
  using qwtest::json;
  json options = json::object();
  for (int o = 1; o <= 8; ++o) options[std::to_string(o)] = {{"type", "int"}, {"writable", true}, {"value", 0}};
  options[std::to_string(kBytesOption)] = {{"type", "bytes"}, {"writable", true}, {"value", json::array()}};
  return {{"modules",
           json::array({{{"serial", "40F5849A"},
                         {"address", kModule},
                         {"model", 19},
                         {"tcp", 0},
                         {"entities", json::array({{{"command", kCommand}, {"index", 0}, {"options", options}}})},
                         {"streams", json::array({{{"command", kCommand}, {"option", 1}, {"kind", 3}, {"period_ms", 20}}})},
                         {"faults", faults}}})}};
}

}  // namespace qwshare
