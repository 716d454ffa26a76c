/*
 * Reads the simulator's JSON configuration into Config and ModuleConfig values, checking each
 * number against its range and naming the field whenever one fails. The helpers throw
 * std::runtime_error through fail, and loadConfigFile is the only function here that catches,
 * turning any exception into an error text led by the path. moduleOf builds one module from its
 * object, recursing into the modules behind it, and sets only the fields the object gives, so
 * struct defaults remain elsewhere. The text helpers at the end apply the same number and serial
 * rules to command-line values.
 */
#include "Config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Wire.h"

namespace qwsim {

using nlohmann::json;

// Each part is first cut to a byte. Up to 2.14, major fills the top four bits, minor modulo 16 the
// next four, and patch the low byte, so 1.2.3 packs to 0x12000003. From 2.15 on, the top byte is
// 0x2F: 2.15.0 packs to 0x2F000000 + 0x20000 + 0xF00 = 0x2F020F00.
uint32_t packVersion(unsigned major, unsigned minor, unsigned patch) {
  major &= 0xFF;
  minor &= 0xFF;
  patch &= 0xFF;
  if (major > 2 || (major == 2 && minor > 14)) return 0x2F000000u + major * 65536 + minor * 256 + patch;
  return (major << 28) + ((minor % 16) << 24) + patch;
}

bool parseVersion(const std::string& text, uint32_t& packed) {
  unsigned a, b, c;
  char tail;
  // Exactly three numbers with nothing after them are accepted: "2.15" scans 2 fields and
  // "2.15.0b" scans 4, so both are rejected.
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3) return false;
  // Parts above 255 are rejected here instead of being masked by packVersion.
  if (a > 255 || b > 255 || c > 255) return false;
  packed = packVersion(a, b, c);
  return true;
}

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Numbers may be JSON numbers or strings ("0x1F", "31").
uint64_t num(const json& j, const char* what, uint64_t max) {
  uint64_t v = 0;
  // Negative integers and floating-point numbers fall through to the final error branch.
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) {
    v = j.get<uint64_t>();
  } else if (j.is_string()) {
    std::string s = j.get<std::string>();
    errno = 0;
    char* end = nullptr;
    v = std::strtoull(s.c_str(), &end, 0);
    // Base 0 reads decimal, 0x hex and a leading 0 as octal ("010" is 8). An empty text, trailing
    // characters or overflow fail.
    if (s.empty() || *end || errno) fail(std::string("bad number for ") + what + ": " + s);
  } else {
    fail(std::string("expected a number for ") + what);
  }
  if (v > max) fail(std::string("value out of range for ") + what);
  return v;
}

uint32_t serialOf(const json& j) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    // Serial texts are always hex, so "51A10001" and "0x51A10001" are equal. At most eight digits
    // are allowed, so the value fits in 32 bits, and a JSON number is taken as it is.
    if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) s = s.substr(2);
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 16);
    if (s.empty() || s.size() > 8 || *end) fail("bad serial number: " + j.get<std::string>());
    return uint32_t(v);
  }
  return uint32_t(num(j, "serial", 0xFFFFFFFFu));
}

std::vector<uint8_t> bytesOf(const json& j, const char* what) {
  std::vector<uint8_t> out;
  if (j.is_string()) {
    if (!unhex(j.get<std::string>(), out)) fail(std::string("bad hex for ") + what);
  } else if (j.is_array()) {
    // Each array element must lie in 0..255.
    for (const auto& e : j) out.push_back(uint8_t(num(e, what, 255)));
  } else if (j.is_object() && j.contains("text")) {
    std::string t = j["text"].get<std::string>();
    out.assign(t.begin(), t.end());
  } else {
    fail(std::string("expected hex text, an array or {\"text\": ...} for ") + what);
  }
  return out;
}

// The codes match OptionValue::type, where scalar types carry their size in bytes.
uint8_t typeOf(const std::string& t) {
  if (t == "call") return 0;
  if (t == "byte") return 1;
  if (t == "short") return 2;
  if (t == "int") return 4;
  if (t == "bytes") return 5;
  fail("unknown option type: " + t);
}

OptionValue optionOf(const json& j) {
  OptionValue o;
  o.type = typeOf(j.value("type", std::string("int")));
  o.writable = j.value("writable", false);
  // A call option is never readable, whatever the file says.
  o.readable = o.type != 0 && j.value("readable", true);
  if (o.type == 5) {
    if (j.contains("value")) o.bytes = bytesOf(j["value"], "option value");
  } else if (j.contains("value") && j["value"].is_array()) {
    o.subindexed = true;
    o.values.clear();
    for (const auto& e : j["value"]) o.values.push_back(uint32_t(num(e, "option value", 0xFFFFFFFFu)));
    if (o.values.empty()) fail("a subindexed option needs at least one value");
  } else if (j.contains("value")) {
    // Without a value, a scalar keeps the default of one 0.
    o.values = {uint32_t(num(j["value"], "option value", 0xFFFFFFFFu))};
  }
  return o;
}

void versionOf(const json& j, uint32_t& packed) {
  if (j.is_string()) {
    if (!parseVersion(j.get<std::string>(), packed)) fail("bad version: " + j.get<std::string>());
  } else {
    packed = uint32_t(num(j, "version", 0xFFFFFFFFu));
  }
}

// A fault kind outside this list fails the load in faultOf.
const char* kFaultKinds[] = {"no_reply",     "wrong_data_ack", "wrong_sum", "refuse_prepare",
                             "refuse_write", "ignore_sync",    "drop_link", "garbage",
                             "delay",        "refuse_connections", "short_reply"};

EntityConfig entityOf(const json& e) {
  EntityConfig ec;
  ec.command = uint8_t(num(e.at("command"), "entity command", 255));
  ec.index = uint8_t(num(e.value("index", json(0)), "entity index", 31));
  if (e.contains("options"))
    for (auto& [k, v] : e["options"].items()) ec.options[uint8_t(num(json(k), "option", 63))] = optionOf(v);
  return ec;
}

SlotConfig slotOf(const json& sl) {
  SlotConfig sc;
  sc.capacity = uint16_t(num(sl.value("capacity", json(256)), "capacity", 65535));
  if (sl.contains("data")) sc.data = bytesOf(sl["data"], "slot data");
  // Data shorter than the capacity keeps its own length and is not padded.
  if (sc.data.size() > sc.capacity) fail("slot data larger than its capacity");
  return sc;
}

StreamSource streamOf(const json& s) {
  StreamSource ss;
  ss.command = uint8_t(num(s.value("command", json(3)), "stream command", 255));
  ss.option = uint8_t(num(s.at("option"), "stream option", 63));
  ss.index = uint8_t(num(s.value("index", json(0)), "stream index", 31));
  ss.kind = uint8_t(num(s.value("kind", json(3)), "stream kind", 7));
  // Kinds 0 and 4 are refused; any kind above 7 already failed the range check.
  if (ss.kind == 0 || ss.kind == 4) fail("stream kind is 1, 2, 3, 5, 6 or 7");
  ss.subindex = uint8_t(num(s.value("subindex", json(0)), "stream subindex", 255));
  ss.value = uint32_t(num(s.value("value", json(0)), "stream value", 0xFFFFFFFFu));
  ss.step = uint32_t(num(s.value("step", json(0)), "stream step", 0xFFFFFFFFu));
  ss.periodMs = uint32_t(num(s.value("period_ms", json(100)), "period_ms", 3600000));
  if (ss.periodMs == 0) fail("period_ms must be at least 1");
  return ss;
}

I2CDevice i2cDeviceOf(const json& d) {
  I2CDevice dev;
  // The read/write bit is cleared, so an address of 0x51 becomes 0x50.
  dev.address = uint8_t(num(d.at("address"), "i2c address", 254)) & 0xFE;
  size_t size = size_t(num(d.value("size", json(256)), "i2c size", 256));
  if (d.contains("data")) dev.memory = bytesOf(d["data"], "i2c data");
  // The memory is padded with 0xFF up to size, which is at most 256; longer data is kept whole.
  if (dev.memory.size() < size) dev.memory.resize(size, 0xFF);
  return dev;
}

// Fields the object leaves out keep their values in uc.
void upgradeOf(const json& u, UpgradeConfig& uc) {
  uc.loadBase = uint32_t(num(u.value("load_base", json(uc.loadBase)), "load_base", 0xFFFFFFFFu));
  uc.blockSize = uint16_t(num(u.value("block_size", json(uc.blockSize)), "block_size", 65535));
  uc.flashBase = uint32_t(num(u.value("flash_base", json(uc.flashBase)), "flash_base", 0xFFFFFFFFu));
  // flash_size may be at most 256 MiB.
  uc.flashSize = uint32_t(num(u.value("flash_size", json(uc.flashSize)), "flash_size", 256u << 20));
  uc.flashFile = u.value("flash_file", uc.flashFile);
  uc.rebootMs = uint32_t(num(u.value("reboot_ms", json(uc.rebootMs)), "reboot_ms", 600000));
  uc.loadGapMs = uint32_t(num(u.value("load_gap_ms", json(uc.loadGapMs)), "load_gap_ms", 600000));
  // Unlike the fields above, uei is set to false whenever uei_data is absent.
  uc.uei = u.value("uei_data", false);
  if (u.contains("post_version")) {
    versionOf(u["post_version"], uc.postVersion);
    // The flags tell later code that a version or build was given, since 0 is a valid value for
    // either.
    uc.hasPostVersion = true;
  }
  if (u.contains("post_build")) {
    uc.postBuild = uint32_t(num(u["post_build"], "post_build", 0xFFFFFFFFu));
    uc.hasPostBuild = true;
  }
}

FaultConfig faultOf(const json& f) {
  FaultConfig fc;
  fc.kind = f.at("kind").get<std::string>();
  bool known = false;
  for (const char* k : kFaultKinds) known = known || fc.kind == k;
  if (!known) fail("unknown fault kind: " + fc.kind);
  fc.request = f.value("request", std::string());
  fc.nth = uint32_t(num(f.value("nth", json(1)), "nth", 0xFFFFFFFFu));
  // nth must be at least 1, while a count of 0 is accepted.
  if (fc.nth == 0) fail("nth counts from 1");
  fc.count = uint32_t(num(f.value("count", json(1)), "count", 0xFFFFFFFFu));
  fc.ms = uint32_t(num(f.value("ms", json(0)), "ms", 600000));
  fc.bytes = uint32_t(num(f.value("bytes", json(0)), "bytes", 0xFFFFFFFFu));
  if (f.contains("garbage")) fc.garbage = bytesOf(f["garbage"], "garbage");
  fc.status = uint8_t(num(f.value("status", json(1)), "status", 255));
  // no_reply and short_reply must name a request kind; the other kinds may leave it empty.
  if ((fc.kind == "no_reply" || fc.kind == "short_reply") && fc.request.empty())
    fail(fc.kind + " needs a request kind");
  return fc;
}

ModuleConfig moduleOf(const json& j, bool top) {
  ModuleConfig m;
  // The default version is 2.15.0, which packs to 0x2F020F00.
  m.version = packVersion(2, 15, 0);
  if (j.contains("serial")) m.serial = serialOf(j["serial"]);
  m.model = uint8_t(num(j.value("model", json(19)), "model", 255));
  m.address = uint8_t(num(j.value("address", json(2)), "address", 254));
  // A module address must be even, at least 2 and at most 254.
  if (m.address == 0 || (m.address & 1)) fail("a module address is even and not zero");
  if (j.contains("version")) versionOf(j["version"], m.version);
  m.build = uint32_t(num(j.value("build", json(1)), "build", 0xFFFFFFFFu));
  m.name = j.value("name", m.name);
  m.features = uint32_t(num(j.value("features", json(0)), "features", 0xFFFFFFFFu));
  m.heartbeatMs = uint32_t(num(j.value("heartbeat_ms", json(0)), "heartbeat_ms", 3600000));
  // Transports and the boot loader are read only for top-level modules, so modules behind another
  // module ignore tcp, pty, pty_cobs, usb and boot.
  if (top) {
    // A null tcp keeps -1, meaning no listener, while 0 asks for a free port to be picked.
    if (j.contains("tcp") && !j["tcp"].is_null()) m.tcpPort = int(num(j["tcp"], "tcp", 65535));
    m.pty = j.value("pty", false);
    m.ptyCobs = j.value("pty_cobs", false);
    m.usb = j.value("usb", false);
    // The boot object is kept as JSON text, the form that bootNeedsUsb and createBootRom take.
    if (j.contains("boot")) m.boot = j["boot"].dump();
  }
  if (j.contains("system"))
    for (auto& [k, v] : j["system"].items())
      m.system[uint8_t(num(json(k), "system option", 63))] = uint32_t(num(v, "system value", 0xFFFFFFFFu));
  if (j.contains("entities"))
    for (const auto& e : j["entities"]) m.entities.push_back(entityOf(e));
  if (j.contains("stores")) {
    for (const auto& s : j["stores"]) {
      // Several entries may name the same store, and their slots are appended in order.
      uint8_t store = uint8_t(num(s.value("store", json(0)), "store", 255));
      for (const auto& sl : s.at("slots")) m.stores[store].push_back(slotOf(sl));
    }
  }
  if (j.contains("factory"))
    for (auto& [k, v] : j["factory"].items())
      m.factory[uint8_t(num(json(k), "factory block", 15))] = bytesOf(v, "factory data");
  if (j.contains("streams"))
    for (const auto& st : j["streams"]) m.streams.push_back(streamOf(st));
  if (j.contains("i2c"))
    for (const auto& d : j["i2c"]) m.i2c.push_back(i2cDeviceOf(d));
  if (j.contains("behind"))
    for (const auto& b : j["behind"]) m.behind.push_back(moduleOf(b, false));
  if (j.contains("upgrade")) upgradeOf(j["upgrade"], m.upgrade);
  if (j.contains("faults"))
    for (const auto& f : j["faults"]) m.faults.push_back(faultOf(f));
  return m;
}

}  // namespace

bool loadConfigFile(const std::string& path, Config& cfg, std::string& error) {
  try {
    std::ifstream in(path);
    if (!in) {
      error = "cannot open " + path;
      return false;
    }
    // Nesting is bounded so a hostile file cannot exhaust the stack (modules behind modules
    // are read recursively); real configurations are a few levels deep.
    json j = json::parse(in, [](int depth, json::parse_event_t, json&) {
      // Throwing from the callback aborts the parse, and the catch below reports it like any other
      // error.
      if (depth > kMaxConfigDepth)
        throw std::runtime_error("nested more than " + std::to_string(kMaxConfigDepth) + " levels deep");
      return true;
    });
    if (j.contains("bind")) cfg.bind = j["bind"].get<std::string>();
    if (j.contains("discovery")) cfg.discovery = j["discovery"].get<std::string>();
    // The modules are replaced, while bind and discovery keep their earlier values when the file
    // leaves them out.
    cfg.modules.clear();
    if (!j.contains("modules") || !j["modules"].is_array() || j["modules"].empty())
      fail("the configuration needs a non-empty \"modules\" list");
    for (const auto& m : j["modules"]) cfg.modules.push_back(moduleOf(m, true));
    return true;
  } catch (const std::exception& e) {
    // Every failure ends here, including nlohmann's parse errors and type errors from get.
    error = path + ": " + e.what();
    return false;
  }
}

// An empty object gives every default: serial 0x51A10001, address 2 and version 2.15.0.
ModuleConfig defaultModule() { return moduleOf(json::object(), true); }

// Wrapping the text as a JSON string makes command-line values follow the file's rules, throwing
// on a bad one.
uint64_t numberOfText(const std::string& text, const char* what, uint64_t max) { return num(json(text), what, max); }

// The text is always read as hex, as for a serial in the file.
uint32_t serialOfText(const std::string& text) { return serialOf(json(text)); }

}  // namespace qwsim
