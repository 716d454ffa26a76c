#pragma once
// Thread-safe packet queues, known to callers by a 64-bit identifier (0 never names a
// queue). A link puts received packets into one and callers take them, optionally waiting
// with a time-out for the first packet that passes their own test.
//
// Queues hold copies: a put copies the caller's packet in, and every take hands out a new
// packet that the caller frees with aPacket_Destroy.

#include <cstdint>

#include "aErr.h"
#include "aPacket.h"

// A queue that nobody reads is emptied when it would hold more than this many packets, unless
// it refuses what does not fit (aPacketFifo_RefuseWhenFull).
#define aPACKETFIFO_MAX_PACKETS 1000

uint64_t aPacketFifo_Create(void);
aErr aPacketFifo_Destroy(uint64_t* fifoId);
uint32_t aPacketFifo_GetLength(uint64_t fifoId);
// A full queue drops its whole backlog to take the packet; one that refuses when full
// (aPacketFifo_RefuseWhenFull) keeps its backlog and returns aErrOverrun instead.
aErr aPacketFifo_Put(uint64_t fifoId, const aPacket* packet);
aPacket* aPacketFifo_Get(uint64_t fifoId);
aPacket* aPacketFifo_Await(uint64_t fifoId, uint32_t timeoutMs);
aPacket* aPacketFifo_GetFirst(uint64_t fifoId, aPacketTestProc test, void* ref);
// Waits up to timeoutMs for the oldest packet that passes the test. The test runs with the
// queue locked (it must not call back into the same queue) and at most once per packet
// during one wait, however often the waiter is woken.
aPacket* aPacketFifo_AwaitFirst(uint64_t fifoId, aPacketTestProc test, void* ref,
                                uint32_t timeoutMs);
// Removes and frees every packet that passes the test; returns how many were removed.
uint32_t aPacketFifo_DrainPackets(uint64_t fifoId, aPacketTestProc test, void* ref);
