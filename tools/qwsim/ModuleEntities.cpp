// Typed (UEI) requests: the entities and their options, gets, sets with their side effects,
// byte-array runs, and the information queries about them.
#include "Module.h"

#include <algorithm>

#include "ModuleProtocol.h"

namespace qwsim {

using namespace proto;

// Default options are filled in first, then configuration overrides them. Option 2 holds the
// router's address, or 0 without a router. Option 3 holds the heartbeat period in 100 ms units
// capped at 255: heartbeatMs 2500 gives 25, and 30000 gives 300, stored as 255.
void Module::buildSystemEntity() {
  Entity sys;
  sys[1] = opt(1, false, cfg_.address);
  sys[2] = opt(1, true, router_ ? router_->address() : 0);
  sys[3] = opt(1, true, std::min<uint32_t>(255, cfg_.heartbeatMs / 100));
  sys[4] = opt(1, true, 0);
  sys[6] = opt(1, true, 0);
  sys[7] = opt(4, false, cfg_.version);
  sys[8] = opt(1, false, cfg_.model);
  sys[9] = opt(4, false, cfg_.serial);
  sys[10] = opt(0, false);
  sys[11] = opt(0, false);
  sys[12] = opt(4, false, 5000000);
  sys[13] = opt(1, false, 0);
  sys[14] = opt(1, false, cfg_.address);
  sys[15] = opt(1, true, 0);
  sys[16] = opt(1, false, 0);
  sys[20] = opt(1, true, 0);
  sys[21] = opt(4, false, 120000);
  sys[22] = opt(4, false, 0);
  sys[23] = opt(4, false, 45000);
  sys[24] = opt(0, false);
  sys[25] = opt(4, false, 5000000);
  sys[26] = opt(4, false, 120000);
  sys[27] = opt(4, false, 30000);
  sys[28] = opt(4, false, 20000);
  sys[29] = opt(1, false, 0);
  sys[30] = opt(1, true, 0);
  sys[31] = opt(5, true);
  sys[32] = opt(5, true);
  sys[32].bytes.assign(cfg_.name.begin(), cfg_.name.end());
  sys[33] = opt(4, false, 10000000);
  sys[34] = opt(4, true, 10000000);
  sys[35] = opt(4, false, 0);
  sys[37] = opt(0, false);
  sys[38] = opt(1, true, 0);
  sys[40] = opt(4, false, 1);
  sys[41] = opt(4, false, 0);
  sys[42] = opt(1, true, 255);
  sys[43] = opt(4, false, cfg_.build);
  sys[45] = opt(4, false, cfg_.features);
  // Overrides only touch codes already defined above, and only numeric types (not 0 or 5). Unknown
  // codes are ignored. The value is masked to the option's width, so 0x1234 on a 1-byte option
  // stores 0x34.
  for (const auto& [code, v] : cfg_.system) {
    auto it = sys.find(code);
    if (it != sys.end() && it->second.type != 0 && it->second.type != 5)
      it->second.values = {v & widthMask(it->second.type)};
  }
  entities_[{cmdSYSTEM, 0}] = std::move(sys);

  Entity store;
  // Store codes 0, 1 and 2 are write-only. specialUeiSet gives them their meaning: snapshot,
  // restore defaults, restore snapshot.
  for (uint8_t c = 0; c < 3; ++c) store[c] = opt(4, true);
  for (auto& [c, o] : store) o.readable = false;
  entities_[{cmdSTORE, 0}] = std::move(store);

  Entity stream;
  // Option 1 stays readable because ueiGet answers it from the stream registrations. Option 2 is
  // write-only.
  stream[1] = opt(4, true);
  stream[2] = opt(4, true);
  stream[2].readable = false;
  entities_[{cmdSTREAM, 0}] = std::move(stream);

  Entity upgrade;
  // The upgrade entity exists even without the byte-array option. A request to it then fails with
  // eInvalidOption rather than eInvalidEntity.
  if (cfg_.upgrade.uei) {
    upgrade[optDATA_UEI] = opt(5, true);
    upgrade[optDATA_UEI].readable = false;
  }
  entities_[{cmdUPGRADE, 0}] = std::move(upgrade);
  entities_[{cmdI2C, 0}] = Entity();

  // This runs after every built-in entity is in place. Configured options can therefore add new
  // entities or indices and replace built-in options, system ones included.
  for (const auto& e : cfg_.entities)
    for (const auto& [code, o] : e.options) entities_[{e.command, e.index}][code] = o;
}

// The whole value list is replaced by one unmasked value. std::map::operator[] creates the entity
// or option if it is missing.
void Module::setSystem(uint8_t code, uint32_t v) { entities_[{cmdSYSTEM, 0}][code].values = {v}; }

// Failing lookups separate an unknown index of a known command from an unknown command. With only
// (3,0) present, (3,2) gives eIndexRange and (50,0) gives eInvalidEntity. `err` is left untouched
// on success.
Module::Entity* Module::entity(uint8_t cmd, uint8_t idx, uint32_t& err) {
  auto it = entities_.find({cmd, idx});
  if (it != entities_.end()) return &it->second;
  bool anyIndex = false;
  for (const auto& [k, e] : entities_) anyIndex = anyIndex || k.first == cmd;
  err = anyIndex ? eIndexRange : eInvalidEntity;
  return nullptr;
}

// The error answer to a typed request: its option code (with the set bits of a set), the
// index with the error bit, the error code.
Packet Module::ueiError(const Packet& p, uint32_t e) const {
  const uint8_t ob = p.data[1], code = ob & 0x3F;
  // Bit 0x80 of the option byte marks a set. A set of code 5 (0x85) is answered with 0xC5, and a
  // get with plain 5.
  const uint8_t replyOpt = (ob & 0x80) ? uint8_t(code | 0xC0) : code;
  return Packet::make(cfg_.address, {p.data[0], replyOpt, uint8_t((p.data[2] & 0x1F) | 0x80), uint8_t(e)});
}

void Module::handleUei(const Packet& p, Replies& out) {
  const uint8_t cmd = p.data[0], ob = p.data[1], idx = p.data[2] & 0x1F;
  // Both top bits set is not a valid request and is refused before any lookup.
  if ((ob & 0xC0) == 0xC0) return out.push_back(ueiError(p, eParam));
  uint32_t err = 0;
  Entity* ent = entity(cmd, idx, err);
  if (!ent) return out.push_back(ueiError(p, err));
  auto oit = ent->find(ob & 0x3F);
  if (oit == ent->end()) return out.push_back(ueiError(p, eInvalidOption));
  if (ob & 0x80) ueiSet(p, oit->second, out);
  else ueiGet(p, oit->second, out);
}

void Module::ueiGet(const Packet& p, OptionValue& o, Replies& out) {
  const uint8_t a = cfg_.address;
  const uint8_t cmd = p.data[0], code = p.data[1] & 0x3F, idx = p.data[2] & 0x1F;
  // Write-only options answer a get with eInvalidOption, the same as a missing option, not with a
  // permission error.
  if (!o.readable) return out.push_back(ueiError(p, eInvalidOption));
  // This reply is computed from the registrations: 1 if any exist. The stored value and any
  // sub-index are ignored.
  if (cmd == cmdSTREAM && code == 1) {
    out.push_back(Packet::make(a, {cmd, code, idx, uint8_t(streamKeys_.empty() ? 0 : 1)}));
    return;
  }
  // Uptime is refreshed in whole seconds only when it is read.
  if (cmd == cmdSYSTEM && idx == 0 && code == 22) o.values = {uint32_t((nowMs() - bootMs_) / 1000)};
  if (o.type == 5) {
    // Byte arrays leave as a numbered run of 24-byte pieces.
    size_t off = 0, n = o.bytes.size();
    uint8_t seq = 0;
    // Each piece ends with a byte holding the sequence number in its low 7 bits, plus 0x80 if more
    // pieces follow. 50 bytes leave as 24, 24 and 2 bytes with trailers 0x80, 0x81 and 0x02. An
    // empty array still sends one piece with trailer 0x00. Sequence numbers wrap at 128.
    do {
      size_t take = std::min<size_t>(24, n - off);
      Packet q = Packet::make(a, {cmd, code, idx});
      for (size_t i = 0; i < take; ++i) q.push(o.bytes[off + i]);
      off += take;
      q.push(uint8_t((seq & 0x7F) | (off < n ? 0x80 : 0)));
      seq = uint8_t((seq + 1) & 0x7F);
      out.push_back(q);
    } while (off < n);
    return;
  }
  // A get may carry one sub-index byte (length 4). Length 3 reads sub-index 0, and any other
  // length is eSize.
  size_t sub = 0;
  if (p.length == 4) sub = p.data[3];
  else if (p.length != 3) return out.push_back(ueiError(p, eSize));
  if (sub >= o.values.size()) return out.push_back(ueiError(p, eIndexRange));
  Packet q = Packet::make(a, {cmd, code, idx});
  // pushValue appends nothing for types other than 1, 2 and 4.
  pushValue(q, o.type, o.values[sub]);
  out.push_back(q);
}

void Module::ueiSet(const Packet& p, OptionValue& o, Replies& out) {
  const uint8_t a = cfg_.address;
  const uint8_t cmd = p.data[0], code = p.data[1] & 0x3F, idx = p.data[2] & 0x1F;
  const uint8_t replyOpt = uint8_t(code | 0xC0);
  auto error = [&](uint32_t e) { out.push_back(ueiError(p, e)); };
  // Type 0 options are actions. They are accepted whatever their writable flag, must carry no
  // value, and are echoed back.
  if (!o.writable && o.type != 0) return error(ePermission);
  if (o.type == 5) return handleBytesSet(p, &o, out);
  if (o.type == 0) {
    if (p.length != 3) return error(eSize);
    out.push_back(Packet::make(a, {cmd, replyOpt, idx}));
    return;
  }
  // The value's width comes from the packet, not the option type: 1, 2 or 4 big-endian bytes. A
  // subindexed set of length 6 takes sub = data[3] and value = data[4] << 8 | data[5].
  size_t sub = 0, vlen = p.length - 3;
  const uint8_t* v = p.data.data() + 3;
  if (o.subindexed) {
    if (p.length < 4) return error(eSize);
    sub = p.data[3];
    v++;
    vlen--;
  }
  uint32_t value;
  if (vlen == 1) value = v[0];
  else if (vlen == 2) value = uint32_t(v[0]) << 8 | v[1];
  else if (vlen == 4) value = be32(v);
  else return error(eSize);
  // The range check comes before special handling, so stream and store sets need sub-index 0.
  if (sub >= o.values.size()) return error(eIndexRange);
  bool handled = false;
  // Special commands reply themselves, or report an error through `handled`. Either way nothing is
  // stored.
  if (specialUeiSet(cmd, code, value, out, handled) || handled) return;
  // The reply echoes the masked stored value: sending 0x1FF to a 1-byte option stores and echoes
  // 0xFF.
  o.values[sub] = value & widthMask(o.type);
  afterSet(cmd, idx, code);
  Packet q = Packet::make(a, {cmd, replyOpt, idx});
  pushValue(q, o.type, o.values[sub]);
  out.push_back(q);
}

// Sets with side effects beyond storing the value. Returns true (or sets `handled`) when the
// reply has been produced here.
bool Module::specialUeiSet(uint8_t cmd, uint8_t code, uint32_t value, Replies& out, bool& handled) {
  const uint8_t a = cfg_.address;
  const uint8_t replyOpt = uint8_t(code | 0xC0);
  auto error = [&](uint32_t e) {
    // Error replies here carry index 0 with the error bit, whatever the request's index.
    out.push_back(Packet::make(a, {cmd, replyOpt, 0x80, uint8_t(e)}));
    handled = true;
    return true;
  };
  if (cmd == cmdSTREAM) {
    // The key's top byte must be this module's address. The lower three bytes identify the
    // registration.
    if ((value >> 24) != cfg_.address) return error(eParam);
    if (code == 1) {
      // Code 1 registers, and a repeated key collapses in the set. Any other code disables.
      streamKeys_.insert(value);
    } else {
      // A disable removes every registration it covers (0xFF elements are wildcards).
      for (auto it = streamKeys_.begin(); it != streamKeys_.end();) {
        // With address 5, disabling 0x050102FF removes 0x05010203 and 0x05010204 but not
        // 0x05010303. The top byte is never compared because every stored key carries this
        // address.
        bool covered = true;
        for (int sh = 0; sh < 24; sh += 8) {
          uint8_t d = uint8_t(value >> sh), k = uint8_t(*it >> sh);
          covered = covered && (d == 0xFF || d == k);
        }
        it = covered ? streamKeys_.erase(it) : std::next(it);
      }
    }
    // Streams are recomputed at once, so sampling starts or stops without waiting for the next
    // tick.
    updateStreams(nowMs());
    Packet q = Packet::make(a, {cmd, replyOpt, 0});
    q.push32(value);
    out.push_back(q);
    return true;
  }
  if (cmd == cmdSTORE) {
    // Bits 8–15 give the command and the low 5 bits the index, so 0x0300 names the system entity
    // (3,0).
    std::pair<uint8_t, uint8_t> key{uint8_t(value >> 8), uint8_t(value & 0x1F)};
    if (!entities_.count(key)) return error(eInvalidEntity);
    if (code == 0) saved_[key] = entities_[key];
    else if (code == 1) entities_[key] = defaults_[key];
    else if (saved_.count(key)) entities_[key] = saved_[key];
    Packet q = Packet::make(a, {cmd, replyOpt, 0});
    q.push32(value);
    out.push_back(q);
    return true;
  }
  // A false return with `handled` still false tells ueiSet to store the value normally.
  return false;
}

void Module::afterSet(uint8_t cmd, uint8_t idx, uint8_t code) {
  if (cmd != cmdSYSTEM || idx != 0) return;
  uint32_t v = entities_[{cmdSYSTEM, 0}][code].values[0];
  // The value is in 100 ms units: 25 means 2500 ms, with the next heartbeat one period from now. 0
  // stops heartbeats.
  if (code == 3) {
    cfg_.heartbeatMs = v * 100;
    nextHeartbeat_ = v ? nowMs() + cfg_.heartbeatMs : 0;
  } else if (code == 20) {
    routeToMe_ = uint8_t(v);
    // The count of these sets goes into the report.
    ++routeToMeSets_;
  }
}

void Module::handleBytesSet(const Packet& p, OptionValue* o, Replies& out) {
  const uint8_t a = cfg_.address;
  const uint8_t cmd = p.data[0], code = p.data[1] & 0x3F, idx = p.data[2] & 0x1F;
  const uint8_t replyOpt = uint8_t(code | 0xC0);
  auto error = [&](uint32_t e) {
    // Any error discards the run in progress, so the next piece must start again at sequence 0.
    run_ = BytesRun();
    out.push_back(Packet::make(a, {cmd, replyOpt, uint8_t(idx | 0x80), uint8_t(e)}));
  };
  if (p.length < 4) return error(eSize);
  uint8_t sb = p.data[p.length - 1];
  uint8_t seq = sb & 0x7F;
  bool more = (sb & 0x80) != 0;
  // A new run needs sequence 0, and a piece for another target abandons the current run. Within a
  // run, anything but the expected next sequence, 0 included, is ePacket.
  if (!run_.active || run_.command != cmd || run_.code != code || run_.index != idx) {
    if (seq != 0) return error(ePacket);
    run_ = BytesRun();
    run_.active = true;
    run_.command = cmd;
    run_.code = code;
    run_.index = idx;
  } else if (seq != run_.seq) {
    return error(ePacket);
  }
  // The payload lies between the three header bytes and the trailer. Length 4 carries no bytes.
  run_.bytes.insert(run_.bytes.end(), p.data.begin() + 3, p.data.begin() + (p.length - 1));
  if (run_.bytes.size() > kMaxRun) return error(eSize);
  run_.seq = uint8_t((seq + 1) & 0x7F);
  // Intermediate pieces get no reply. Only the final piece is acknowledged.
  if (more) return;
  std::vector<uint8_t> bytes = std::move(run_.bytes);
  run_ = BytesRun();
  // The upgrade byte-array option is never stored. Its bytes go to collect for the upgrade state
  // machine.
  if (cmd == cmdUPGRADE && code == optDATA_UEI) {
    collect(bytes.data(), bytes.size());
  } else {
    o->bytes = std::move(bytes);
  }
  out.push_back(Packet::make(a, {cmd, replyOpt, idx}));
}

uint32_t Module::ueiAnswer(uint8_t cmd, uint8_t code, uint8_t idx, uint8_t flags) {
  uint32_t err = 0;
  Entity* e = entity(cmd, idx & 0x1F, err);
  if (!e) return err;
  auto it = e->find(code & 0x3F);
  if (it == e->end()) return eInvalidOption;
  const OptionValue& o = it->second;
  // Flag 0x40 asks about reading and 0x80 about writing. Type 0 counts as writable, as in ueiSet.
  if ((flags & 0x40) && !o.readable) return eMode;
  if ((flags & 0x80) && !o.writable && o.type != 0) return eMode;
  return eNone;
}

// Each sub-query needs its exact length. Anything else, a bare one-byte request included, gets the
// error reply. Sub-queries 5 and 6 always answer 0.
void Module::handleInfo(const Packet& p, Replies& out) {
  const uint8_t a = cfg_.address;
  const uint8_t* d = p.data.data();
  uint8_t q = p.length >= 2 ? d[1] : 0;
  auto countOf = [&](uint8_t cmd) {
    unsigned n = 0;
    // For slots, the count is the number of stores, not entities. The count is cut to a byte when
    // sent.
    if (cmd == cmdSLOT) return unsigned(stores_.size());
    for (const auto& [k, e] : entities_) n += k.first == cmd;
    return n;
  };
  if (q == 0xFF && p.length == 2) {
    Packet r = Packet::make(a, {cmdINFO, 0xFF});
    r.push32(entities_[{cmdSYSTEM, 0}][43].values[0]);
    out.push_back(r);
  } else if (q == 1 && p.length == 6) {
    out.push_back(Packet::make(a, {cmdINFO, 1, d[2], d[3], d[4], uint8_t(ueiAnswer(d[2], d[3], d[4], d[5]))}));
  } else if (q == 4 && p.length == 3) {
    out.push_back(Packet::make(a, {cmdINFO, 4, d[2], uint8_t(countOf(d[2]))}));
  } else if (q == 5 && p.length == 4) {
    out.push_back(Packet::make(a, {cmdINFO, 5, d[2], d[3], 0}));
  } else if (q == 6 && p.length == 4) {
    out.push_back(Packet::make(a, {cmdINFO, 6, d[2], d[3], 0}));
  } else {
    out.push_back(Packet::make(a, {cmdINFO, uint8_t(q | 0x80), eInvalidOption}));
  }
}

}  // namespace qwsim
