// Store slots (opened by handle, read and written in pieces) and factory data blocks.
#include "Module.h"

#include <algorithm>

#include "ModuleProtocol.h"

namespace qwsim {

using namespace proto;

// Error replies echo the operation with bit 0x80 set; slot operations echo store and slot, handle
// operations echo the handle.
void Module::handleSlot(const Packet& p, Replies& out) {
  const uint8_t a = cfg_.address;
  const uint8_t* d = p.data.data();
  if (tooShort(p, 3)) return;
  const uint8_t op = d[1];
  // Operations 1 and 2 query a slot, and 3 and 4 open it for reading or writing; all four need
  // both store and slot bytes.
  if (op >= 1 && op <= 4) {
    if (tooShort(p, 4)) return;
    uint8_t st = d[2], sl = d[3];
    auto error = [&](uint8_t e) { out.push_back(Packet::make(a, {cmdSLOT, uint8_t(op | 0x80), st, sl, e})); };
    auto sit = stores_.find(st);
    // A missing store, or a slot index past the store's end, gives not-found.
    if (sit == stores_.end() || sl >= sit->second.size()) return error(eNotFound);
    Slot& slot = sit->second[sl];
    if (op == 1 || op == 2) {
      // Operation 1 answers the capacity and 2 the bytes held, both big-endian; e.g. 300 goes out
      // as 0x01, 0x2C.
      uint16_t v = op == 1 ? slot.capacity : uint16_t(slot.data.size());
      out.push_back(Packet::make(a, {cmdSLOT, op, st, sl, uint8_t(v >> 8), uint8_t(v)}));
      return;
    }
    // Only one handle may be open on a slot at a time; a second open gets busy.
    for (const auto& [h, hd] : handles_)
      if (hd.store == st && hd.slot == sl) return error(eBusy);
    // The lowest free handle number from 0 to 7 is taken; with all eight in use the open is
    // refused as busy.
    uint8_t h = 0;
    while (h < 8 && handles_.count(h)) ++h;
    if (h == 8) return error(eBusy);
    handles_[h] = Handle{st, sl, op == 4, 0};
    // Opening for write empties the slot, so writes append from the start.
    if (op == 4) slot.data.clear();
    out.push_back(Packet::make(a, {cmdSLOT, op, st, sl, h}));
    return;
  }
  const uint8_t h = d[2];
  auto error = [&](uint8_t e) { out.push_back(Packet::make(a, {cmdSLOT, uint8_t(op | 0x80), h, e})); };
  auto hit = handles_.find(h);
  if (op < 6 || op > 8) return error(eInvalidOption);
  if (hit == handles_.end()) return error(eNotFound);
  Handle& hd = hit->second;
  Slot& slot = stores_[hd.store][hd.slot];
  if (op == 6) {
    if (hd.write) return error(eMode);
    Packet r = Packet::make(a, {cmdSLOT, 6, h});
    // Reads hand out at most 25 bytes per packet from the handle's position; a 60-byte slot reads
    // as 25, 25, 10, then empty packets. Clamping pos to the size keeps the subtraction from
    // wrapping.
    size_t take = std::min<size_t>(25, slot.data.size() - std::min(hd.pos, slot.data.size()));
    for (size_t i = 0; i < take; ++i) r.push(slot.data[hd.pos + i]);
    hd.pos += take;
    out.push_back(r);
  } else if (op == 7) {
    if (!hd.write) return error(eMode);
    // The bytes after operation and handle are appended, and the reply carries their sum modulo
    // 256, e.g. 0xF0 and 0x20 give 0x10.
    size_t n = p.length - 3;
    // A write that would pass the capacity is refused whole, appending nothing.
    if (slot.data.size() + n > slot.capacity) return error(eOverrun);
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
      slot.data.push_back(d[3 + i]);
      sum = uint8_t(sum + d[3 + i]);
    }
    out.push_back(Packet::make(a, {cmdSLOT, 7, h, sum}));
  } else {
    handles_.erase(hit);
    out.push_back(Packet::make(a, {cmdSLOT, 8, h, 0}));
  }
}

// Bit 0x20 ends a transfer, 0x10 selects writing and 0x40 restarts, while the low four bits name
// the block. factoryMode_ is 0 with no transfer, 1 reading and 2 writing.
void Module::handleFactory(const Packet& p, Replies& out) {
  const uint8_t a = cfg_.address;
  const uint8_t* d = p.data.data();
  if (tooShort(p, 2)) return;
  const uint8_t b = d[1];
  auto error = [&](uint8_t block, uint8_t e) {
    out.push_back(Packet::make(a, {cmdFACTORY, uint8_t(block | 0x80), e}));
  };
  if (b & 0x20) {
    // End of a transfer: the host names the byte count it saw.
    uint8_t block = factoryBlock_;
    if (p.length != 4 || factoryMode_ == 0) return error(block, eNotReady);
    size_t count = size_t(d[2]) << 8 | d[3];
    if (factoryMode_ == 2) {
      // A write is stored only when the host's count matches the bytes gathered; the end of a read
      // just checks the count against what was handed out.
      if (count != factoryBuf_.size()) return error(block, eSize);
      factory_[block] = factoryBuf_;
    } else if (count != factoryPos_) {
      return error(block, eSize);
    }
    factoryMode_ = 0;
    out.push_back(Packet::make(a, {cmdFACTORY, block}));
    return;
  }
  const uint8_t block = b & 0x0F;
  if (b & 0x10) {
    // A fresh buffer starts on the restart bit, on coming from another mode or on a different
    // block; otherwise the bytes continue the current write.
    if ((b & 0x40) || factoryMode_ != 2 || factoryBlock_ != block) {
      factoryBuf_.clear();
      factoryMode_ = 2;
      factoryBlock_ = block;
    }
    // Passing kMaxFactory abandons the write, so the next write packet starts a new buffer.
    if (factoryBuf_.size() + (p.length - 2) > kMaxFactory) {
      factoryMode_ = 0;
      return error(block, eOverrun);
    }
    factoryBuf_.insert(factoryBuf_.end(), d + 2, d + p.length);
    out.push_back(Packet::make(a, {cmdFACTORY, block}));
    return;
  }
  auto it = factory_.find(block);
  if (it == factory_.end()) return error(block, eNotFound);
  if ((b & 0x40) || factoryMode_ != 1 || factoryBlock_ != block) {
    factoryMode_ = 1;
    factoryBlock_ = block;
    factoryPos_ = 0;
  }
  Packet r = Packet::make(a, {cmdFACTORY, block});
  // Reads send up to 26 bytes each; a 60-byte block goes out as 26, 26 and 8, and the end packet
  // must then name 60.
  size_t take = std::min<size_t>(26, it->second.size() - factoryPos_);
  for (size_t i = 0; i < take; ++i) r.push(it->second[factoryPos_ + i]);
  factoryPos_ += take;
  out.push_back(r);
}

}  // namespace qwsim
