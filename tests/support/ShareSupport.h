#pragma once
// Typed requests over an engine link, for the link-sharing tests and their peer program:
// UEI sets and gets of 32-bit values and of byte arrays, built packet by packet.

#include <cstdint>
#include <cstring>
#include <vector>

#include "aLink.h"
#include "aLinkShare.h"
#include "aLinkTable_internal.h"
#include "aTime.h"

namespace qwshare {

constexpr uint8_t kModule = 2;     // the simulated module's address
constexpr uint8_t kCommand = 40;   // an entity of our own in the simulator's configuration
constexpr uint8_t kBytesOption = 9;

inline bool put(uint32_t id, uint8_t address, const std::vector<uint8_t>& data) {
  static const uint8_t none = 0;
  aPacket* p = aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.empty() ? &none : data.data());
  if (!p) return false;
  aErr err = aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  return err == aErrNone;
}

struct ReplyMatch {
  uint8_t command;
  uint8_t option;
};

inline bool matchesReply(const aPacket* p, void* ref) {
  const ReplyMatch* m = static_cast<const ReplyMatch*>(ref);
  return p->address == kModule && p->length >= 3 && p->data[0] == m->command && p->data[1] == m->option;
}

// Waits for the reply to a set of `option` (option | 0xC0). Null when none came in time.
inline aPacket* awaitSetReply(uint32_t id, uint8_t option, uint32_t ms) {
  ReplyMatch m{kCommand, static_cast<uint8_t>(option | 0xC0)};
  return aLink_AwaitFirst(id, matchesReply, &m, ms);
}

inline std::vector<uint8_t> setInt(uint8_t option, uint32_t value) {
  return {kCommand, static_cast<uint8_t>(option | 0x80), 0x20, static_cast<uint8_t>(value >> 24),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

inline uint32_t replyValue(const aPacket* p) {
  if (p->length != 7) return 0xFFFFFFFF;
  return uint32_t(p->data[3]) << 24 | uint32_t(p->data[4]) << 16 | uint32_t(p->data[5]) << 8 | p->data[6];
}

// The packets of a byte-array set: 24 bytes each, then the sequence byte (bit 7: more).
inline std::vector<std::vector<uint8_t>> bytesSetPackets(uint8_t option, const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  uint8_t seq = 0;
  do {
    size_t take = bytes.size() - at < 24 ? bytes.size() - at : 24;
    std::vector<uint8_t> d = {kCommand, static_cast<uint8_t>(option | 0x80), 0x20};
    d.insert(d.end(), bytes.begin() + at, bytes.begin() + at + take);
    at += take;
    d.push_back(static_cast<uint8_t>((seq & 0x7F) | (at < bytes.size() ? 0x80 : 0)));
    seq = static_cast<uint8_t>((seq + 1) & 0x7F);
    out.push_back(std::move(d));
  } while (at < bytes.size());
  return out;
}

// Sends the packets, keeping the link's outgoing queue short.
inline bool sendAll(uint32_t id, const std::vector<std::vector<uint8_t>>& packets) {
  for (const auto& d : packets) {
    const uint64_t end = aTime_GetMonotonicMS() + 5000;
    while (aLink_GetOutgoingLength(id) > 200 && aTime_GetMonotonicMS() < end) aTime_MSSleep(1);
    if (!put(id, kModule, d)) return false;
  }
  return true;
}

// A byte-array get: the reply is a numbered run of packets. Empty on a time-out.
inline bool getBytes(uint32_t id, uint8_t option, std::vector<uint8_t>* out, uint32_t ms = 5000) {
  out->clear();
  if (!put(id, kModule, {kCommand, static_cast<uint8_t>(option | 0x40), 0x20})) return false;
  ReplyMatch m{kCommand, option};
  const uint64_t end = aTime_GetMonotonicMS() + ms;
  uint8_t expect = 0;
  while (aTime_GetMonotonicMS() < end) {
    aPacket* p = aLink_AwaitFirst(id, matchesReply, &m, 500);
    if (!p) continue;
    bool ok = p->length >= 4 && (p->data[p->length - 1] & 0x7F) == expect;
    bool more = (p->data[p->length - 1] & 0x80) != 0;
    if (ok) out->insert(out->end(), p->data + 3, p->data + p->length - 1);
    aPacket_Destroy(&p);
    if (!ok) return false;
    expect = static_cast<uint8_t>((expect + 1) & 0x7F);
    if (!more) return true;
  }
  return false;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return v;
}

}  // namespace qwshare
