/*
 * Wraps a stdio stream in a heap-allocated aFile handle holding a validity marker, the open mode
 * and the last transfer direction. aFile_Open checks the path length and mode, opens the stream
 * and sets the marker last. Every other call first checks the marker and then whether the mode
 * allows the operation. Reads and writes go through sSwitchTo so that a change of direction gets a
 * positioning call. aFile_Close clears the caller's pointer and the marker before freeing the
 * handle.
 */
#include "aFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {
constexpr uint32_t kFileMarker = 0xFEED;

// The last transfer on the stream. A stream opened for reading and writing needs a
// positioning call between a write and a following read (and the other way round).
enum class LastOp { None, Read, Write };
}  // namespace

struct aFile {
  uint32_t marker;  // kFileMarker while open, 0 once closed
  FILE* stream;
  uint32_t mode;
  LastOp last;
};

static bool sValid(const aFile* f) { return f != nullptr && f->marker == kFileMarker; }
// Only append mode opens the stream for both directions, so it alone passes both checks.
static bool sCanRead(const aFile* f) { return f->mode == aFileModeRead || f->mode == aFileModeAppend; }
static bool sCanWrite(const aFile* f) { return f->mode == aFileModeWrite || f->mode == aFileModeAppend; }

static void sSwitchTo(aFile* f, LastOp op) {
  // A seek of 0 from the current position moves nothing but counts as the positioning call stdio
  // needs between a write and a read; the first transfer after opening or after a seek needs none.
  if (f->last != LastOp::None && f->last != op) fseeko(f->stream, 0, SEEK_CUR);
  f->last = op;
}

aFile* aFile_Open(const char* path, int mode) {
  if (path == nullptr || path[0] == '\0' || strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH)
    return nullptr;
  // "e": the descriptor is close-on-exec, so programs the caller starts do not inherit it.
  const char* how;
  switch (mode) {
    case aFileModeRead: how = "rbe"; break;
    case aFileModeWrite: how = "wbe"; break;
    case aFileModeAppend: how = "ab+e"; break;
    default: return nullptr;
  }
  // With nothrow, a failed allocation gives nullptr like the other failures instead of throwing.
  aFile* f = new (std::nothrow) aFile;
  if (f == nullptr) return nullptr;
  f->stream = fopen(path, how);
  if (f->stream == nullptr) {
    delete f;
    return nullptr;
  }
  // Starts reads and reported positions at the end.
  if (mode == aFileModeAppend) fseeko(f->stream, 0, SEEK_END);
  f->mode = static_cast<uint32_t>(mode);
  f->last = LastOp::None;
  f->marker = kFileMarker;
  return f;
}

aErr aFile_Close(aFile** file) {
  if (file == nullptr || *file == nullptr) return aErrParam;
  aFile* f = *file;
  *file = nullptr;
  if (!sValid(f)) return aErrParam;
  // The handle is freed even when fclose fails; aErrIO is returned then.
  aErr err = fclose(f->stream) == 0 ? aErrNone : aErrIO;
  f->marker = 0;
  delete f;
  return err;
}

aErr aFile_Read(aFile* file, void* buffer, size_t length, size_t* count) {
  if (!sValid(file) || buffer == nullptr) return aErrParam;
  if (!sCanRead(file)) return aErrMode;
  sSwitchTo(file, LastOp::Read);
  size_t n = fread(buffer, 1, length, file->stream);
  if (count != nullptr) *count = n;
  // A read that got some bytes is aErrNone; getting nothing for a nonzero length gives aErrEOF,
  // read errors included.
  return (n == 0 && length > 0) ? aErrEOF : aErrNone;
}

aErr aFile_Write(aFile* file, const void* data, size_t length, size_t* count) {
  if (!sValid(file) || (data == nullptr && length > 0)) return aErrParam;
  if (!sCanWrite(file)) return aErrMode;
  sSwitchTo(file, LastOp::Write);
  size_t n = length > 0 ? fwrite(data, 1, length, file->stream) : 0;
  if (count != nullptr) *count = n;
  return n < length ? aErrIO : aErrNone;
}

aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length) {
  if (!sValid(file) || buffer == nullptr || length == nullptr) return aErrParam;
  *length = 0;
  if (size > 0) buffer[0] = '\0';
  // One character plus the terminator need at least two bytes; buffer and length are already
  // cleared for the caller.
  if (size < 2) return aErrParam;
  if (!sCanRead(file)) return aErrMode;
  sSwitchTo(file, LastOp::Read);
  FILE* s = file->stream;
  size_t n = 0;
  bool newline = false;
  while (n < size - 1) {
    int c = getc(s);
    if (c == EOF) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') {
      newline = true;
      break;
    }
  }
  buffer[n] = '\0';
  *length = n;
  if (ferror(s)) return aErrIO;
  if (n == 0) return aErrEOF;
  // Example: size 4 and the line "abc\n" read "abc" and then peek '\n', push it back and return
  // aErrOverrun, so the next call starts at the newline.
  if (!newline && n == size - 1) {
    // Full buffer: the line goes on unless the file ends right here.
    int c = getc(s);
    if (c == EOF) return ferror(s) ? aErrIO : aErrNone;
    ungetc(c, s);
    return aErrOverrun;
  }
  return aErrNone;
}

aErr aFile_Printf(aFile* file, const char* format, ...) {
  if (!sValid(file) || format == nullptr) return aErrParam;
  if (!sCanWrite(file)) return aErrMode;
  sSwitchTo(file, LastOp::Write);
  va_list ap;
  va_start(ap, format);
  int rc = vfprintf(file->stream, format, ap);
  va_end(ap);
  return rc < 0 ? aErrIO : aErrNone;
}

// Size of the stream, restoring the position; -1 on failure.
static off_t sSize(FILE* s) {
  off_t here = ftello(s);
  if (here < 0 || fseeko(s, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(s);
  if (fseeko(s, here, SEEK_SET) != 0) return -1;
  return end;
}

aErr aFile_Seek(aFile* file, int64_t offset, int origin) {
  if (!sValid(file)) return aErrParam;
  off_t here = ftello(file->stream);
  off_t size = here < 0 ? -1 : sSize(file->stream);
  if (here < 0 || size < 0) return aErrIO;
  // Any origin other than these two counts from the start. Example: size 100 at position 40,
  // offset -50 from current gives -10 and aErrRange; offset 60 gives 100, which is allowed.
  int64_t base = origin == aSeekFromCurrent ? here : origin == aSeekFromEnd ? size : 0;
  // Offsets so large that base + offset would overflow are out of range anyway.
  if ((offset > 0 && offset > INT64_MAX - base) || base + offset < 0 || base + offset > size)
    return aErrRange;
  if (fseeko(file->stream, static_cast<off_t>(base + offset), SEEK_SET) != 0) return aErrIO;
  // The seek counts as a positioning call, so the next transfer in either direction needs none;
  // the same holds after sSize in aFile_GetSize.
  file->last = LastOp::None;
  return ftello(file->stream) < 0 ? aErrIO : aErrNone;
}

aErr aFile_GetSize(aFile* file, size_t* size) {
  if (!sValid(file) || size == nullptr) return aErrParam;
  *size = 0;
  off_t n = sSize(file->stream);
  if (n < 0) return aErrIO;
  file->last = LastOp::None;
  *size = static_cast<size_t>(n);
  return aErrNone;
}

aErr aFile_GetPosition(aFile* file, size_t* position) {
  if (!sValid(file) || position == nullptr) return aErrParam;
  off_t here = ftello(file->stream);
  if (here < 0) return aErrIO;
  if (here > 0) *position = static_cast<size_t>(here);
  return aErrNone;
}

aErr aFile_SetUnbuffered(aFile* file) {
  if (!sValid(file)) return aErrParam;
  if (!sCanWrite(file)) return aErrMode;
  return setvbuf(file->stream, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

bool aFile_Exists(const char* path) {
  if (path == nullptr || strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH) return false;
  struct stat st;
  // Whatever exists and is not a directory counts; stat follows links.
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aErr aFile_Delete(const char* path) {
  if (path == nullptr) return aErrParam;
  if (strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH) return aErrFileNameLength;
  if (unlink(path) == 0) return aErrNone;
  // ENOENT, EACCES and EPERM get their own codes; every other cause is aErrIO.
  switch (errno) {
    case ENOENT: return aErrNotFound;
    case EACCES:
    case EPERM: return aErrPermission;
    default: return aErrIO;
  }
}
