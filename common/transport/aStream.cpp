/*
 * Implements the generic byte stream on top of a transport's callbacks. Each aStream keeps the
 * get, put, write and delete callbacks and the transport's ref, plus a put-back ring. Every read
 * takes bytes from the ring before it asks the transport. When the transport answers aErrNotReady
 * part-way through, the all-or-nothing reads push what they took back into the ring, so a later
 * call sees the same bytes again. Writes choose between the block write and the per-byte put. The
 * descriptor helpers at the end wait with poll and bound their waits by a timeout.
 */
#include "aStream.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "aStream_internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The put-back ring grows by this many bytes each time. The first buffered byte allocates 512
// bytes, and a ring holding 511 bytes grows to 1024.
const size_t kPutBackStep = 512;
// Reads of up to this many bytes use a buffer on the stack.
const size_t kSmallRead = 64;

}  // namespace

// The stream handle. All calls check marker through sIsValid before they touch any other field.
// Destroy clears the marker before it frees the handle.
struct aStream {
  // Set to aSTREAM_MARKER by aStream_Create and zeroed by aStream_Destroy.
  uint16_t marker;
  aStreamGetProc getProc;
  aStreamPutProc putProc;
  aStreamWriteProc writeProc;
  aStreamDeleteProc deleteProc;
  aStreamReadProc readProc;  // optional block read
  aStreamTryWriteProc tryWriteProc;  // optional write without waiting
  void* ref;
  // Put-back ring; reading side only.
  uint8_t* putBack;
  // The ring's size in bytes. It is 0 until the first byte is buffered, and the ring always keeps
  // at least one slot free.
  size_t capacity;
  // Bytes waiting in the ring. While this is above zero, reads never call the transport.
  size_t held;
  // Index of the oldest held byte, which is the next one read.
  size_t readPos;
  // Index where the next buffered byte goes. It always equals (readPos + held) % capacity.
  size_t writePos;
};

static bool sIsValid(const aStream* stream) {
  return stream != nullptr && stream->marker == aSTREAM_MARKER;
}

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc,
                        aStreamWriteProc writeProc, aStreamDeleteProc deleteProc, void* ref) {
  aStream* stream = static_cast<aStream*>(calloc(1, sizeof(aStream)));
  if (stream == nullptr) {
    return nullptr;
  }
  stream->marker = aSTREAM_MARKER;
  stream->getProc = getProc;
  stream->putProc = putProc;
  stream->writeProc = writeProc;
  stream->deleteProc = deleteProc;
  stream->ref = ref;
  return stream;
}

aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
  if (!sIsValid(stream)) {
    return aErrParam;
  }
  // Growth happens on the first call, when putBack is null and capacity is 0, or when one more
  // byte would fill the last slot. With capacity 0 the copy loop runs no iterations and no modulo
  // by zero is reached.
  if (stream->putBack == nullptr || stream->held + 1 >= stream->capacity) {
    // Grow by one step, unwrapping the held bytes to the start of the new ring.
    size_t capacity = stream->capacity + kPutBackStep;
    uint8_t* grown = static_cast<uint8_t*>(malloc(capacity));
    if (grown == nullptr) {
      return aErrMemory;
    }
    for (size_t i = 0; i < stream->held; i++) {
      grown[i] = stream->putBack[(stream->readPos + i) % stream->capacity];
    }
    free(stream->putBack);
    stream->putBack = grown;
    stream->capacity = capacity;
    stream->readPos = 0;
    stream->writePos = stream->held;
  }
  stream->putBack[stream->writePos] = byte;
  stream->writePos = (stream->writePos + 1) % stream->capacity;
  stream->held++;
  return aErrNone;
}

// The next byte: put-back bytes first, then the transport.
static aErr sStreamGetBufferedChar(aStream* stream, uint8_t* byte) {
  if (stream->held > 0) {
    *byte = stream->putBack[stream->readPos];
    stream->readPos = (stream->readPos + 1) % stream->capacity;
    stream->held--;
    return aErrNone;
  }
  // The transport is only reached once the ring is empty, so put-back bytes are never skipped.
  return stream->getProc(byte, stream->ref);
}

// Returns bytes to the front of the put-back buffer, so they are read again before
// anything already held.
static aErr sUnget(aStream* stream, const uint8_t* bytes, size_t count) {
  // With an empty ring, appending the bytes in order is already the same as putting them in front.
  if (stream->held == 0) {
    for (size_t i = 0; i < count; i++) {
      aErr err = aStreamBufferChar(stream, bytes[i]);
      if (err != aErrNone) {
        return err;
      }
    }
    return aErrNone;
  }
  // Rare: bytes are held already. Take them out, queue ours, then queue them again.
  uint8_t* rest = static_cast<uint8_t*>(malloc(stream->held));
  if (rest == nullptr) {
    return aErrMemory;
  }
  size_t restCount = stream->held;
  // Each call here succeeds, because held is above zero, so the bytes come from the ring. For
  // example, with held [x y] and ungot [a b], the ring ends as [a b x y].
  for (size_t i = 0; i < restCount; i++) {
    sStreamGetBufferedChar(stream, &rest[i]);
  }
  aErr err = aErrNone;
  for (size_t i = 0; i < count && err == aErrNone; i++) {
    err = aStreamBufferChar(stream, bytes[i]);
  }
  for (size_t i = 0; i < restCount && err == aErrNone; i++) {
    err = aStreamBufferChar(stream, rest[i]);
  }
  free(rest);
  return err;
}

aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t count) {
  if (!sIsValid(stream) || buffer == nullptr) {
    return aErrParam;
  }
  if (stream->getProc == nullptr) {
    return aErrMode;
  }
  // Bytes are collected in a scratch buffer first, so the caller's buffer is untouched when the
  // read is undone.
  uint8_t small[kSmallRead];
  uint8_t* bytes = small;
  if (count > kSmallRead) {
    bytes = static_cast<uint8_t*>(malloc(count));
    if (bytes == nullptr) {
      return aErrResource;
    }
  }
  aErr err = aErrNone;
  size_t got = 0;
  // A count of 0 reads nothing and returns aErrNone.
  while (got < count) {
    err = sStreamGetBufferedChar(stream, &bytes[got]);
    if (err != aErrNone) {
      break;
    }
    got++;
  }
  // aErrNotReady after some bytes puts them all back, so a retry starts from the same byte.
  // aErrNotReady with no bytes needs no undo.
  if (err == aErrNotReady && got > 0) {
    aErr undo = sUnget(stream, bytes, got);
    if (undo != aErrNone) {
      err = undo;
    }
  } else if (err == aErrNone || err == aErrEOF) {
    // On aErrEOF the bytes got before the end are still copied, and the function still returns
    // aErrEOF.
    memcpy(buffer, bytes, got);
  }
  if (bytes != small) {
    free(bytes);
  }
  return err;
}

aErr aStream_Write(aStream* stream, const uint8_t* data, size_t count) {
  if (!sIsValid(stream) || data == nullptr) {
    return aErrParam;
  }
  if (stream->writeProc == nullptr && stream->putProc == nullptr) {
    return aErrMode;
  }
  // The block write is used for more than one byte, or when there is no put. A single byte, or a
  // count of 0, goes through the put loop when put exists; a count of 0 calls neither callback.
  if (stream->writeProc != nullptr && (count > 1 || stream->putProc == nullptr)) {
    return stream->writeProc(data, count, stream->ref);
  }
  for (size_t i = 0; i < count; i++) {
    aErr err = stream->putProc(data[i], stream->ref);
    if (err != aErrNone) {
      return err == aErrBusy && i > 0 ? aErr(aErrWrite) : err;  // busy means nothing written
    }
  }
  return aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t maxLength,
                        const uint8_t* terminator, size_t terminatorLength) {
  if (!sIsValid(stream) || buffer == nullptr || terminator == nullptr || terminatorLength == 0) {
    return aErrParam;
  }
  if (stream->getProc == nullptr && stream->held == 0) {
    return aErrMode;
  }
  // Room for maxLength data bytes plus the terminator bytes matched on top of them.
  uint8_t* stored = static_cast<uint8_t*>(malloc(maxLength + terminatorLength + 1));
  if (stored == nullptr) {
    return aErrResource;
  }
  // Everything consumed so far (stored bytes and matched terminator bytes), so that a read
  // that runs dry can be undone exactly.
  uint8_t* consumed = static_cast<uint8_t*>(malloc(maxLength + terminatorLength + 1));
  if (consumed == nullptr) {
    free(stored);
    return aErrResource;
  }
  size_t count = 0, consumedCount = 0, matched = 0;
  aErr err = aErrNone;
  while (count < maxLength) {
    uint8_t byte;
    err = stream->held > 0 || stream->getProc != nullptr ? sStreamGetBufferedChar(stream, &byte)
                                                          : aErr(aErrEOF);
    if (err != aErrNone) {
      break;
    }
    consumed[consumedCount++] = byte;
    // Terminator bytes are matched but not stored; only data bytes reach stored.
    if (byte == terminator[matched]) {
      if (++matched == terminatorLength) {
        break;
      }
      continue;
    }
    if (matched > 0) {
      // A terminator that was only partly matched: its first byte is data, and the search
      // starts again with the bytes after it.
      stored[count++] = terminator[0];
      // Example with terminator "\r\n" and input "a\r\r\n". The second "\r" breaks the match, so
      // the first "\r" is stored as data, the second "\r" is put back, and it then starts a full
      // match. The record is "a\r". consumedCount drops by matched because those bytes go back to
      // the ring and will be consumed again.
      size_t again = matched;  // terminator[1..matched) and this byte
      uint8_t replay[64];
      bool small = again <= sizeof replay;
      uint8_t* r = small ? replay : static_cast<uint8_t*>(malloc(again));
      if (r == nullptr) {
        err = aErrResource;
        break;
      }
      memcpy(r, terminator + 1, matched - 1);
      r[matched - 1] = byte;
      matched = 0;
      consumedCount -= again;
      err = sUnget(stream, r, again);
      if (!small) free(r);
      if (err != aErrNone) {
        break;
      }
      continue;
    }
    stored[count++] = byte;
  }
  // An end of input after some data completes a record. An end of input with no data returns
  // aErrEOF and a length of 0.
  if (err == aErrEOF && count > 0) {
    err = aErrNone;
  }
  if (err == aErrNotReady) {
    // Every consumed byte, terminator bytes included, is returned to the ring, so a retry sees the
    // identical input.
    aErr undo = consumedCount > 0 ? sUnget(stream, consumed, consumedCount) : aErr(aErrNone);
    if (undo != aErrNone) {
      err = undo;
    }
  } else if (err == aErrNone || err == aErrEOF) {
    memcpy(buffer, stored, count);
    if (length != nullptr) {
      *length = count;
    }
  }
  free(stored);
  free(consumed);
  return err;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t length,
                         const uint8_t* terminator, size_t terminatorLength) {
  if (data == nullptr || terminator == nullptr || terminatorLength == 0) {
    return aErrParam;
  }
  // A length of 0 skips the data write and sends only the terminator. The stream itself is
  // validated inside aStream_Write.
  aErr err = length > 0 ? aStream_Write(stream, data, length) : aErr(aErrNone);
  if (err == aErrNone) {
    err = aStream_Write(stream, terminator, terminatorLength);
  }
  return err;
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size) {
  static const uint8_t kZero = 0;
  // The text at kZero has length zero, so aStream_ReadCStringRecord ends the record at a zero
  // byte.
  return aStream_ReadCStringRecord(stream, buffer, size, reinterpret_cast<const char*>(&kZero));
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
  if (text == nullptr) {
    return aErrParam;
  }
  // The +1 sends the text's closing zero byte as well.
  return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator) {
  if (buffer == nullptr || size == 0 || terminator == nullptr) {
    return aErrParam;
  }
  // An empty terminator text stands for the zero byte.
  size_t terminatorLength = strlen(terminator);
  const uint8_t zero = 0;
  const uint8_t* term = terminatorLength > 0 ? reinterpret_cast<const uint8_t*>(terminator) : &zero;
  size_t length = 0;
  aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, term,
                                terminatorLength > 0 ? terminatorLength : 1);
  // On any other error the buffer becomes an empty string, whatever bytes were read.
  buffer[err == aErrNone || err == aErrEOF ? length : 0] = '\0';
  return err;
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator) {
  if (text == nullptr || terminator == nullptr) {
    return aErrParam;
  }
  return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                             reinterpret_cast<const uint8_t*>(terminator), strlen(terminator) + 1);
}

aErr aStream_Flush(aStream* source, aStream* destination) {
  if (!sIsValid(source) || !sIsValid(destination)) {
    return aErrParam;
  }
  if (source->getProc == nullptr || destination->putProc == nullptr) {
    return aErrMode;
  }
  for (;;) {
    uint8_t byte;
    // Reading goes through the source's ring first. The destination is fed only through its
    // per-byte put, one byte per call. aErrNotReady from the source stops the copy and is
    // returned.
    aErr err = sStreamGetBufferedChar(source, &byte);
    if (err == aErrEOF) {
      return aErrNone;
    }
    if (err != aErrNone) {
      return err;
    }
    err = destination->putProc(byte, destination->ref);
    if (err != aErrNone) {
      return err;
    }
  }
}

aErr aStream_Destroy(aStream** stream) {
  if (stream == nullptr || !sIsValid(*stream)) {
    return aErrParam;
  }
  aStream* s = *stream;
  // The transport is deleted first; the put-back ring and the handle are freed whatever its result
  // is.
  aErr err = s->deleteProc != nullptr ? s->deleteProc(s->ref) : aErr(aErrNone);
  free(s->putBack);
  s->marker = 0;
  free(s);
  *stream = nullptr;
  return err;
}

void aStream_SetReadProc(aStream* stream, aStreamReadProc readProc) {
  if (sIsValid(stream)) {
    stream->readProc = readProc;
  }
}

void aStream_SetTryWriteProc(aStream* stream, aStreamTryWriteProc tryWriteProc) {
  if (sIsValid(stream)) {
    stream->tryWriteProc = tryWriteProc;
  }
}

aErr aStream_TryWrite(aStream* stream, const uint8_t* data, size_t count) {
  if (!sIsValid(stream) || data == nullptr) {
    return aErrParam;
  }
  if (stream->tryWriteProc == nullptr) {
    return aErrUnimplemented;
  }
  return stream->tryWriteProc(data, count, stream->ref);
}

aErr aStream_ReadAvailable(aStream* stream, uint8_t* buffer, size_t size, size_t* count,
                           int timeoutMs, int wakeFd) {
  if (!sIsValid(stream) || buffer == nullptr || count == nullptr || size == 0) {
    return aErrParam;
  }
  *count = 0;
  // Held bytes are returned on their own, up to size, even if fewer than size; the transport is
  // not asked for more.
  if (stream->held > 0) {
    size_t n = 0;
    while (n < size && stream->held > 0) {
      sStreamGetBufferedChar(stream, &buffer[n++]);
    }
    *count = n;
    return aErrNone;
  }
  if (stream->readProc != nullptr) {
    return stream->readProc(buffer, size, count, timeoutMs, wakeFd, stream->ref);
  }
  if (stream->getProc == nullptr) {
    return aErrMode;
  }
  // Without a block read, at most one byte comes back, and timeoutMs and wakeFd are not used.
  aErr err = stream->getProc(buffer, stream->ref);
  if (err == aErrNone) {
    *count = 1;
  }
  return err;
}

int aStream_WaitReadable(int fd, int wakeFd, int timeoutMs) {
  // Returns 1 when fd is readable, 0 on timeout, on EINTR, or when only wakeFd fired, and -1 on a
  // poll failure or a hang-up or error on fd. A negative timeout waits without limit, and a
  // negative wakeFd is not watched.
  pollfd watch[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  int ready = poll(watch, wakeFd >= 0 ? 2 : 1, timeoutMs < 0 ? -1 : timeoutMs);
  if (ready <= 0) {
    return ready < 0 && errno != EINTR ? -1 : 0;
  }
  if (watch[0].revents & POLLIN) {
    return 1;  // data first: bytes that arrived before a hang-up are still delivered
  }
  if (watch[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
    return -1;
  }
  return 0;
}

int aStream_WaitWritable(int fd, int timeoutMs) {
  pollfd watch = {fd, POLLOUT, 0};
  // A negative timeout polls once without waiting.
  int ready = poll(&watch, 1, timeoutMs < 0 ? 0 : timeoutMs);
  if (ready <= 0) {
    return ready < 0 && errno != EINTR ? -1 : 0;
  }
  if (watch.revents & POLLOUT) {
    return 1;
  }
  return -1;
}

aErr aStream_FdWrite(int fd, const uint8_t* data, size_t length, int timeoutMs) {
  if (data == nullptr && length > 0) {
    return aErrParam;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = write(fd, data + sent, length - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return aErrIO;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: starting at 10.900 s, a retry at 11.100 s gives 1 * 1000 + (-800000000) / 1000000 =
    // 200 ms.
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeoutMs) {
      // aErrBusy promises that no byte was written; after a partial write the result is
      // aErrTimeout.
      return sent == 0 ? aErrBusy : aErrTimeout;
    }
    // A zero-byte write or EAGAIN waits for room with whatever time is left, then retries.
    if (aStream_WaitWritable(fd, static_cast<int>(timeoutMs - elapsed)) < 0) {
      return aErrIO;
    }
  }
  return aErrNone;
}

aErr aStream_FdRead(int fd, uint8_t* buffer, size_t size, size_t* count, int timeoutMs,
                    int wakeFd) {
  *count = 0;
  // A result of -1 (hang-up or error) still reaches read, so bytes left in the descriptor are
  // delivered before aErrIO.
  int ready = aStream_WaitReadable(fd, wakeFd, timeoutMs);
  if (ready == 0) {
    return aErrNotReady;
  }
  // On a hang-up read reports the end (0) or EIO; either way the transport is gone.
  ssize_t n = read(fd, buffer, size);
  if (n > 0) {
    *count = static_cast<size_t>(n);
    return aErrNone;
  }
  // A spurious wake-up after a real readable report counts as no data yet, not as a failure.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && ready == 1) {
    return aErrNotReady;
  }
  return aErrIO;
}
