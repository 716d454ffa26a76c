#pragma once
// Block reads for the link engine's reader. A transport that can hand over everything it
// has in one call, and wait on a second descriptor at the same time, installs a read
// operation; the others are read through their get operation one byte at a time.

#include <cstddef>
#include <cstdint>

#include "aStream.h"

// Reads what is available now, up to size bytes, into buffer and stores the count. When
// nothing is available it waits up to timeoutMs (negative: no limit) for data, or until
// wakeFd (when >= 0) becomes readable. aErrNone with *count >= 1; aErrNotReady when the wait
// ended without data; any other code is a failure of the transport. A hang-up is aErrIO.
typedef aErr (*aStreamReadProc)(uint8_t* buffer, size_t size, size_t* count, int timeoutMs,
                                int wakeFd, void* ref);

void aStream_SetReadProc(aStream* stream, aStreamReadProc readProc);

// Writes all the bytes at once, or none: aErrBusy (nothing written) when the transport cannot
// take them without waiting or is not connected, leaving the waiting, reconnecting and
// error reporting to a normal write. Once some bytes went, the rest go as a write does.
typedef aErr (*aStreamTryWriteProc)(const uint8_t* data, size_t count, void* ref);

void aStream_SetTryWriteProc(aStream* stream, aStreamTryWriteProc tryWriteProc);
// aErrUnimplemented for a transport without the operation.
aErr aStream_TryWrite(aStream* stream, const uint8_t* data, size_t count);

// Put-back bytes first; then the read operation, or one get when there is none (the get
// waits as its transport does and cannot be woken).
aErr aStream_ReadAvailable(aStream* stream, uint8_t* buffer, size_t size, size_t* count,
                           int timeoutMs, int wakeFd);

// Waits until fd is readable or wakeFd (when >= 0) is, at most timeoutMs (negative: no
// limit). 1: fd has data; 0: time-out, woken or interrupted; -1: hang-up or error on fd.
int aStream_WaitReadable(int fd, int wakeFd, int timeoutMs);

// Waits until fd takes more bytes, at most timeoutMs. 1: writable; 0: time-out; -1: error
// or hang-up.
int aStream_WaitWritable(int fd, int timeoutMs);

// Descriptor transports (serial ports, the kernel driver's node), descriptor in
// non-blocking mode. Writes everything within timeoutMs: aErrNone, aErrBusy when the peer
// took none of the bytes in time (nothing written), aErrTimeout when it took only some,
// aErrIO on failure.
aErr aStream_FdWrite(int fd, const uint8_t* data, size_t length, int timeoutMs);
// Reads what is available as a read operation does; end of file is a hang-up (aErrIO).
aErr aStream_FdRead(int fd, uint8_t* buffer, size_t size, size_t* count, int timeoutMs,
                    int wakeFd);

// A COBS stream whose transport also has a read operation: it then reads frames in blocks.
aErr aStream_CreateCobsEncodingWithRead(aStreamGetProc getProc, aStreamPutProc putProc,
                                        aStreamWriteProc writeProc, aStreamDeleteProc deleteProc,
                                        aStreamReadProc readProc, void* ref, aStream** stream);
