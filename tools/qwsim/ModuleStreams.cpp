// Stream samples: which sources the host has enabled, when each is due, and the sample packets.
#include "Module.h"

#include "ModuleProtocol.h"

namespace qwsim {

using namespace proto;

// Each key packs command, option and index in bits 23-16, 15-8 and 7-0; a byte of 0xFF matches
// anything, so key 0x12FFFF enables every source with command 0x12.
bool Module::streamActive(const StreamSource& s) const {
  for (uint32_t k : streamKeys_) {
    auto match = [](uint8_t want, uint8_t have) { return want == 0xFF || want == have; };
    if (match(uint8_t(k >> 16), s.command) && match(uint8_t(k >> 8), s.option) &&
        match(uint8_t(k), s.index))
      return true;
  }
  return false;
}

// A due time of 0 marks a source off; a source newly on is first due one period from now, and one
// already running keeps its schedule.
void Module::updateStreams(uint64_t now) {
  for (size_t i = 0; i < cfg_.streams.size(); ++i) {
    bool on = streamActive(cfg_.streams[i]);
    if (on && !streamDue_[i]) streamDue_[i] = now + cfg_.streams[i].periodMs;
    if (!on) streamDue_[i] = 0;
  }
}

void Module::sendSample(size_t i, uint64_t now) {
  const StreamSource& s = cfg_.streams[i];
  // Option keeps its low six bits and index its low five with 0x40 set, e.g. index 3 goes out as
  // 0x43.
  Packet q = Packet::make(cfg_.address, {s.command, uint8_t(s.option & 0x3F), uint8_t((s.index & 0x1F) | 0x40), s.kind});
  if (s.kind >= 5) q.push(s.subindex);
  // Microseconds since start, sent as two 32-bit halves, high first.
  uint64_t ts = nowUs() - startUs_;
  q.push32(uint32_t(ts >> 32));
  q.push32(uint32_t(ts));
  // Kinds 1 and 5 carry one byte, 2 and 6 two, all others four.
  uint8_t width = (s.kind == 1 || s.kind == 5) ? 1 : (s.kind == 2 || s.kind == 6) ? 2 : 4;
  pushValue(q, width, streamValue_[i]);
  q.push(0);
  streamValue_[i] += s.step;
  unsolicited(q);
  ++samplesSent_;
  // The next sample is timed from now, not from the previous due time.
  streamDue_[i] = now + s.periodMs;
}

}  // namespace qwsim
