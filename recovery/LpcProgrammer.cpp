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
  return whole + (rest ? lpcflash::copyLength(static_cast<unsigned int>(rest)) : 0);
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

namespace {

// One copy from RAM to flash: `size` bytes of code at `data`, programmed at `address` as
// `length` bytes (the code padded with 0xFF).
struct Copy {
  size_t piece;
  size_t end;  // bytes of the piece written once this copy is done
  uint32_t address;
  const unsigned char* data;
  size_t size;
  unsigned int length;
};

// Marks in `erase` every sector of first..last that holds anything: one blank check of the
// whole range, and one per sector only when the range is not blank.
aErr findUsedSectors(NXPSerialClass& isp, unsigned int first, unsigned int last, bool* erase) {
  bool blank = false;
  aErr err = isp.BlankCheck(first, last, &blank);
  if (err != aErrNone || blank) return err;
  for (unsigned int s = first; s <= last; ++s) {
    if ((err = isp.BlankCheck(s, s, &blank)) != aErrNone) return err;
    erase[s] = !blank;
  }
  return aErrNone;
}

}  // namespace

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
  // Without the echo every command and data line crosses the line once.
  if ((err = isp.SetEcho(false)) != aErrNone) return stop(Step::echoOff, err);
  if ((err = isp.Unlock()) != aErrNone) return stop(Step::unlock, err);

  // Erase what is not blank: each sector costs the chip ~100 ms, a blank check a few.
  bool erase[kLastSector + 1] = {true};
  if ((err = findUsedSectors(isp, 1, kLastSector, erase)) != aErrNone) return stop(Step::erase, err);
  for (unsigned int first = 0; first <= kLastSector; ++first) {
    if (!erase[first]) continue;
    unsigned int last = first;
    while (last < kLastSector && erase[last + 1]) ++last;
    if ((err = isp.Prepare(first, last)) != aErrNone) return stop(Step::prepare, err);
    err = isp.Erase(first, last);
    if (err == aErrParam && !(first == 0 && last == kLastSector)) {
      // A read-protected chip erases only the whole flash at once.
      if ((err = isp.Prepare(0, kLastSector)) != aErrNone) return stop(Step::prepare, err);
      err = isp.Erase(0, kLastSector);
      last = kLastSector;
    }
    if (err != aErrNone) return stop(Step::erase, err);
    first = last;
  }

  std::vector<Copy> copies;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const LpcPiece& p = pieces[i];
    for (size_t offset = 0; offset < p.code.size(); offset += 4096) {
      size_t n = std::min<size_t>(4096, p.code.size() - offset);
      copies.push_back({i, offset + n, p.address + static_cast<uint32_t>(offset), p.code.data() + offset, n,
                        lpcflash::copyLength(static_cast<unsigned int>(n))});
    }
  }
  std::vector<unsigned char> ram;
  for (size_t batch = 0; batch < copies.size(); batch += kCopiesPerWrite) {
    const size_t batchEnd = std::min(copies.size(), batch + kCopiesPerWrite);
    ram.clear();
    for (size_t c = batch; c < batchEnd; ++c) {
      ram.insert(ram.end(), copies[c].data, copies[c].data + copies[c].size);
      ram.resize(ram.size() + copies[c].length - copies[c].size, 0xFF);
    }
    if ((err = isp.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<unsigned int>(ram.size()), ram.data())) !=
        aErrNone)
      return stop(Step::write, err);
    unsigned int from = NXPSerialClass::WRITE_ADDRESS;
    for (size_t c = batch; c < batchEnd; ++c) {
      const Copy& copy = copies[c];
      if (progress && copy.end == copy.size) progress(copy.piece, 0, pieces[copy.piece].code.size());
      bool copyFailed = false;
      if ((err = isp.PrepareAndCopy(lpcflash::sectorFromAddress(copy.address),
                                    lpcflash::sectorFromAddress(copy.address + copy.length - 1),
                                    copy.address, from, copy.length, &copyFailed)) != aErrNone)
        return stop(copyFailed ? Step::copy : Step::preparePiece, err);
      from += copy.length;
      if (progress) progress(copy.piece, copy.end, pieces[copy.piece].code.size());
    }
  }
  return r;
}
