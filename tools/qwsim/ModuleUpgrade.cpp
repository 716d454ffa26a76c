// The upgrade entity's state machine: init, prepare, data with its running sum, write to flash,
// load (the loader takes over), reboot (new version and build); and the flash image file.
#include "Module.h"

#include <algorithm>
#include <cstdio>

#include "ModuleProtocol.h"

namespace qwsim {

using namespace proto;

void Module::handleUpgrade(const Packet& p, const Effects& fx, Replies& out) {
  switch (p.data[1]) {
    case opINIT: return upgradeInit(out);
    case opPREPARE: return upgradePrepare(p, fx, out);
    case opDATA: return upgradeData(p, fx, out);
    case opSUM: {
      Packet r = Packet::make(cfg_.address, {cmdUPGRADE, opSTATUS, 0});
      r.push32(fx.wrongSum ? sum_ + 1 : sum_);
      out.push_back(r);
      return;
    }
    case opWRITE: return out.push_back(upgradeStatus(upgradeWrite(p, fx)));
    case opLOAD: return upgradeLoad(out);
    case opREBOOT: return upgradeReboot();
    default: return;
  }
}

Packet Module::upgradeStatus(uint8_t status) const { return Packet::make(cfg_.address, {cmdUPGRADE, opSTATUS, status}); }

// Forgets the bytes collected for the next write.
void Module::clearCollected() {
  collected_.clear();
  sum_ = 0;
}

// Adds data bytes to the next write and its running sum; before a LOAD they are the loader's
// image too.
void Module::collect(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) sum_ += bytes[i];
  collected_.insert(collected_.end(), bytes, bytes + n);
  if (!loaderMode_) loaderImage_.insert(loaderImage_.end(), bytes, bytes + n);
}

void Module::upgradeInit(Replies& out) {
  clearCollected();
  loaderImage_.clear();
  Packet r = Packet::make(cfg_.address, {cmdUPGRADE, opINIT});
  r.push32(cfg_.upgrade.loadBase);
  out.push_back(r);
}

void Module::upgradePrepare(const Packet& p, const Effects& fx, Replies& out) {
  const uint8_t a = cfg_.address;
  if (fx.refuseStatus >= 0) {
    out.push_back(Packet::make(a, {cmdUPGRADE, opSTATUS, uint8_t(fx.refuseStatus), 0, 0}));
    return;
  }
  if (p.length != 7) {
    out.push_back(Packet::make(a, {cmdUPGRADE, opSTATUS, eShortCommand, 0, 0}));
    return;
  }
  writeAddress_ = be32(p.data.data() + 3);
  clearCollected();
  uint16_t bs = cfg_.upgrade.blockSize;
  out.push_back(Packet::make(a, {cmdUPGRADE, opSTATUS, 0, uint8_t(bs >> 8), uint8_t(bs)}));
}

void Module::upgradeData(const Packet& p, const Effects& fx, Replies& out) {
  const uint8_t* d = p.data.data();
  uint8_t n = uint8_t(p.length - 2);
  if (fx.wrongAck) {
    // The bytes count as lost: the host sends them again.
    out.push_back(Packet::make(cfg_.address, {cmdUPGRADE, opDATA, uint8_t(n - 1)}));
    return;
  }
  collect(d + 2, n);
  if (collected_.size() > cfg_.upgrade.flashSize + kMaxRun) collected_.clear();
  out.push_back(Packet::make(cfg_.address, {cmdUPGRADE, opDATA, n}));
}

// Writes the collected bytes at the prepared address; returns the status to answer.
uint8_t Module::upgradeWrite(const Packet& p, const Effects& fx) {
  const uint8_t* d = p.data.data();
  if (fx.refuseStatus >= 0) return uint8_t(fx.refuseStatus);
  if (p.length != 4) return eShortCommand;
  size_t n = size_t(d[2]) << 8 | d[3];
  if (n != collected_.size()) return eSize;
  const UpgradeConfig& u = cfg_.upgrade;
  if (writeAddress_ < u.flashBase || uint64_t(writeAddress_ - u.flashBase) + n > u.flashSize) return eRange;
  size_t off = writeAddress_ - u.flashBase;
  if (flash_.size() < off + n) flash_.resize(off + n, 0xFF);
  std::copy(collected_.begin(), collected_.end(), flash_.begin() + long(off));
  writeAddress_ += uint32_t(n);
  clearCollected();
  writes_.push_back(uint32_t(n));
  flashDirty_ = true;
  wroteSinceBoot_ = true;
  return 0;
}

void Module::upgradeLoad(Replies& out) {
  loaderMode_ = true;
  ++loads_;
  loaderSize_ = loaderImage_.size();
  loaderSha_ = sha256Hex(loaderImage_.data(), loaderImage_.size());
  clearCollected();
  out.push_back(Packet::make(cfg_.address, {cmdUPGRADE, opLOAD, 0}));
}

// The module restarts from flash: a firmware written since the last boot brings the version
// and build the configuration gives it.
void Module::upgradeReboot() {
  ++reboots_;
  flushFlash();
  if (wroteSinceBoot_) {
    if (cfg_.upgrade.hasPostVersion) {
      cfg_.version = cfg_.upgrade.postVersion;
      setSystem(7, cfg_.version);
    }
    if (cfg_.upgrade.hasPostBuild) {
      cfg_.build = cfg_.upgrade.postBuild;
      setSystem(43, cfg_.build);
    }
  }
  wroteSinceBoot_ = false;
  loaderMode_ = false;
  clearCollected();
  goAway(cfg_.upgrade.rebootMs, false);
}

void Module::flushFlash() {
  if (!flashDirty_) return;
  flashDirty_ = false;
  flashSha_ = sha256Hex(flash_.data(), flash_.size());
  // The image is replaced whole so a reader never sees half a file.
  std::string tmp = flashPath_ + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return;
  bool ok = std::fwrite(flash_.data(), 1, flash_.size(), f) == flash_.size();
  ok = std::fclose(f) == 0 && ok;
  if (ok) std::rename(tmp.c_str(), flashPath_.c_str());
  else std::remove(tmp.c_str());
}

}  // namespace qwsim
