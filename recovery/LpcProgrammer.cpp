#include "LpcProgrammer.h"

#include <algorithm>

namespace {

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Flash bytes a piece's copies cover: each copy of at most 4096 bytes is rounded up to its
// copy length.
uint32_t coveredLength(size_t size) {
  uint32_t whole = static_cast<uint32_t>(size / 4096) * 4096;
  size_t rest = size % 4096;
  return whole + (rest ? NXPSerialClass::CopyLength(static_cast<unsigned int>(rest)) : 0);
}

}  // namespace

bool LpcProgrammer::Check(const std::vector<LpcPiece>& pieces, std::string* why) {
  auto fail = [why](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (pieces.empty()) return fail("the image has no code");
  const LpcPiece* vectors = nullptr;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const LpcPiece& p = pieces[i];
    std::string name = "piece " + std::to_string(i + 1);
    if (p.code.empty()) return fail(name + " is empty");
    if (p.address % 256 != 0) return fail(name + " does not start on a 256-byte boundary");
    uint64_t end = uint64_t(p.address) + coveredLength(p.code.size());
    if (end > kFlashSize) return fail(name + " reaches past the end of flash");
    for (size_t j = 0; j < i; ++j) {
      const LpcPiece& q = pieces[j];
      uint64_t qEnd = uint64_t(q.address) + coveredLength(q.code.size());
      if (p.address < qEnd && q.address < end) return fail(name + " overlaps piece " + std::to_string(j + 1));
    }
    if (p.address == 0) vectors = &p;
  }
  if (vectors == nullptr || vectors->code.size() < 32) return fail("the image has no vector table at address 0");
  uint32_t sum = 0;
  for (int w = 0; w < 8; ++w) sum += le32(vectors->code.data() + 4 * w);
  if (sum != 0) return fail("the vector table checksum is wrong (wrong key, or not code for this chip)");
  return true;
}

LpcProgrammer::Result LpcProgrammer::Program(NXPSerialClass& isp, const std::vector<LpcPiece>& pieces,
                                             const Progress& progress) {
  Result r;
  auto stop = [&r](Step step, aErr err) {
    r.step = step;
    r.err = err;
    return r;
  };
  if (!Check(pieces, &r.why)) return stop(Step::check, aErrParam);
  aErr err;
  if ((err = isp.Unlock()) != aErrNone) return stop(Step::unlock, err);
  if ((err = isp.Prepare(0, kLastSector)) != aErrNone) return stop(Step::prepare, err);
  if ((err = isp.Erase(0, kLastSector)) != aErrNone) return stop(Step::erase, err);
  if ((err = isp.SetEcho(false)) != aErrNone) return stop(Step::echoOff, err);
  std::vector<unsigned char> buffer;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const LpcPiece& p = pieces[i];
    if (progress) progress(i, 0, p.code.size());
    for (size_t offset = 0; offset < p.code.size(); offset += 4096) {
      size_t n = std::min<size_t>(4096, p.code.size() - offset);
      unsigned int copy = NXPSerialClass::CopyLength(static_cast<unsigned int>(n));
      buffer.assign(p.code.begin() + static_cast<long>(offset), p.code.begin() + static_cast<long>(offset + n));
      buffer.resize(copy, 0xFF);
      unsigned int address = p.address + static_cast<unsigned int>(offset);
      if ((err = isp.Write(NXPSerialClass::WRITE_ADDRESS, copy, buffer.data())) != aErrNone)
        return stop(Step::write, err);
      if ((err = isp.Prepare(NXPSerialClass::SectorFromAddress(address),
                             NXPSerialClass::SectorFromAddress(address + copy - 1))) != aErrNone)
        return stop(Step::preparePiece, err);
      if ((err = isp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy)) != aErrNone)
        return stop(Step::copy, err);
      if (progress) progress(i, offset + n, p.code.size());
    }
  }
  return r;
}
