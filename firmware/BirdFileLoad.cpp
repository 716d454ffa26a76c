// Reading BIRD files from disk; the in-memory work is in BirdFile.cpp.
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "BirdFile.h"
#include "Log.h"
#include "aFile.h"

namespace {

// A FIFO or device given as a BIRD file would block open (or read) for ever: only regular
// files are opened. stat never blocks.
bool isRegularFile(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

struct FileCloser {
  void operator()(aFile* f) const { aFile_Close(&f); }
};
using FileHandle = std::unique_ptr<aFile, FileCloser>;
}  // namespace

// Each step can end the load with false and a log line: existence, regular file, open, size, size
// cap, allocation, full read; only then does LoadFromMemory inflate and scan the bytes.
bool BirdFile::Load() {
  const char* p = path.c_str();
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", p);
  if (!aFile_Exists(p)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", p);
    return false;
  }
  if (!isRegularFile(p)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - not a regular file: '%s'\n", p);
    return false;
  }
  FileHandle file(aFile_Open(p, aFileModeRead));
  if (!file) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", p);
    return false;
  }
  size_t size = 0;
  aErr err = aFile_GetSize(file.get(), &size);
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n",
             static_cast<int>(err), p);
    return false;
  }
  // Refused before allocating, so an oversized file never costs its size in memory.
  if (size > MAX_FILE_SIZE) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is %zu bytes, more than a bird file can be\n", p,
             size);
    return false;
  }
  // At least one byte, so an empty file still gets a buffer; nothrow lets allocation failure
  // return false instead of throwing.
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size ? size : 1]);
  if (!bytes) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(aErrMemory), p);
    return false;
  }
  size_t got = 0;
  // An empty file skips the read; got stays 0, passes the check below, and LoadFromMemory judges
  // the zero-byte image.
  if (size > 0) {
    err = aFile_Read(file.get(), bytes.get(), size, &got);
    if (err != aErrNone) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(err), p);
      return false;
    }
  }
  // A short read fails the load rather than handing a truncated stream on.
  if (got != size) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", p, got,
             size);
    return false;
  }
  return LoadFromMemory(bytes.get(), size);
}

// Reads only the six header bytes and inflates nothing, so it accepts files whose stream or blocks
// are broken.
bool BirdFile::VerifyFile(const char* p) {
  if (!isRegularFile(p)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", p ? p : "");
    return false;
  }
  FileHandle file(aFile_Open(p, aFileModeRead));
  if (!file) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", p ? p : "");
    return false;
  }
  unsigned char header[6];
  size_t got = 0;
  if (aFile_Read(file.get(), header, sizeof header, &got) != aErrNone || got != sizeof header)
    return false;
  // For example "bird" followed by 0x01 0x01 passes; a zero in either format byte fails.
  return std::memcmp(header, BIRD_FILE_SIGNATURE, 4) == 0 && header[4] != 0 && header[5] != 0;
}
