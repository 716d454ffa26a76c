#pragma once
// Shared by the object-layer tests: a qwsim process playing a module with a test entity,
// store slots, factory data, an I2C memory and a module behind it, and the linkSpec and
// settings that reach it over TCP on loopback.

#include <arpa/inet.h>

#include <string>

#include "Link.h"
#include "QwsimHarness.h"

namespace apitest {

using qwtest::json;
using Vantorel::Quarkwire::aWeaveConfig;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 6;
constexpr uint32_t kBehindSerial = 0x2181F0EE;
constexpr uint8_t kBehindAddress = 8;
constexpr uint8_t kTestEntity = 10;

// The module: entity 10 has one option of each value type.
inline json moduleConfig() {
  return {{"serial", "40F5849A"},
          {"address", kAddress},
          {"model", 19},
          {"version", "2.15.3"},
          {"build", 1200},
          {"name", "bench-top"},
          {"tcp", 0},
          {"entities",
           json::array(
               {{{"command", kTestEntity},
                 {"index", 0},
                 {"options",
                  {{"1", {{"type", "byte"}, {"value", 7}, {"writable", true}}},
                   {"2", {{"type", "short"}, {"value", 300}, {"writable", true}}},
                   {"3", {{"type", "int"}, {"value", 70000}, {"writable", true}}},
                   {"4", {{"type", "int"}, {"value", {11, 22, 33}}, {"writable", true}}},
                   {"5", {{"type", "bytes"}, {"value", {{"text", "hello"}}}, {"writable", true}}},
                   {"6", {{"type", "int"}, {"value", 5}}},
                   {"7", {{"type", "call"}}}}}}})},
          {"stores", json::array({{{"store", 0},
                                   {"slots", json::array({{{"capacity", 1024}, {"data", "0102"}},
                                                          {{"capacity", 64}}})}}})},
          {"factory", {{"0", std::string(104, 'a')}, {"1", "0102030405"}}},
          {"i2c", json::array({{{"address", "0xA0"}, {"size", 256}}})},
          {"behind", json::array({{{"serial", "2181F0EE"},
                                   {"address", kBehindAddress},
                                   {"model", 13},
                                   {"name", "behind"}}})}};
}

// Starts qwsim with one module (moduleConfig() adjusted by the caller).
inline qwtest::Sim startSim(const std::string& dir, const json& module,
                            const std::string& report = "") {
  qwtest::writeFile(dir + "/config.json", json{{"modules", json::array({module})}}.dump());
  std::vector<std::string> args = {"--config", dir + "/config.json"};
  if (!report.empty()) {
    args.push_back("--report");
    args.push_back(report);
  }
  return qwtest::Sim(args);
}

inline linkSpec tcpSpec(uint16_t port, uint32_t serial = kSerial) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = serial;
  spec.ipAddress = htonl(INADDR_LOOPBACK);
  spec.port = port;
  return spec;
}

// Direct links: no link-sharing server in front of the module.
inline aWeaveConfig direct() {
  aWeaveConfig c;
  c.enabled = 0;
  return c;
}

}  // namespace apitest
