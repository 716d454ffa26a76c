#pragma once
// Packet queue operations for the link engine: waits that a second condition can end,
// batched puts, and the count of packets dropped by overflow.

#include <cstddef>
#include <cstdint>

#include "aPacketFifo.h"

// A condition a waiter re-checks each time it wakes; it runs with the queue's mutex held.
// Whoever makes it false calls aPacketFifo_Wake afterwards, so no waiter misses the change.
typedef bool (*aPacketFifoKeepWaiting)(void* ctx);

// aPacketFifo_Await and aPacketFifo_AwaitFirst that also return null as soon as
// keepWaiting(ctx) is false (a null keepWaiting never ends the wait early).
aPacket* aPacketFifo_AwaitWhile(uint64_t fifoId, uint32_t timeoutMs,
                                aPacketFifoKeepWaiting keepWaiting, void* ctx);
aPacket* aPacketFifo_AwaitFirstWhile(uint64_t fifoId, aPacketTestProc test, void* ref,
                                     uint32_t timeoutMs, aPacketFifoKeepWaiting keepWaiting,
                                     void* ctx);
// aPacketFifo_AwaitFirstWhile for a wait made of several calls: *seen carries the id of the
// last packet tested from one call to the next (start with aPACKETFIFO_UNSEEN), so the test
// still runs at most once per packet over the whole wait. A time-out of 0 checks the queue
// without waiting.
constexpr int64_t aPACKETFIFO_UNSEEN = INT64_MIN;
aPacket* aPacketFifo_AwaitFirstFrom(uint64_t fifoId, aPacketTestProc test, void* ref,
                                    uint32_t timeoutMs, aPacketFifoKeepWaiting keepWaiting,
                                    void* ctx, int64_t* seen);
// Wakes every waiter of the queue so that it re-checks its condition.
void aPacketFifo_Wake(uint64_t fifoId);

// Queues copies of count packets under one lock with one wake-up, as count puts would
// (overflow included). Invalid packets are skipped. On a queue that refuses when full the
// packets from the first that does not fit on are refused (aErrOverrun); those before it
// stay queued.
aErr aPacketFifo_PutMany(uint64_t fifoId, const aPacket* const* packets, size_t count);

// Makes the queue refuse what does not fit instead of dropping its backlog: a put that would
// take it past aPACKETFIFO_MAX_PACKETS fails with aErrOverrun, queues nothing and leaves what
// is queued in place. For a queue whose producers can be told no (a link's outgoing queue).
// Lasts for the queue's life; aErrParam for an unknown queue.
aErr aPacketFifo_RefuseWhenFull(uint64_t fifoId);

// For a producer that can hold back (a link's reader can leave bytes in the transport):
// true at once when count more packets fit under the cap. Otherwise, when a taker is waiting
// or has taken packets since the queue was last found this full, waits up to timeoutMs (or
// until keepWaiting(ctx) is false) for it to make room; a queue nobody takes from gets no
// wait. False when there is still no room: the put then overflows as usual.
bool aPacketFifo_AwaitRoom(uint64_t fifoId, size_t count, uint32_t timeoutMs,
                           aPacketFifoKeepWaiting keepWaiting, void* ctx);

// Packets dropped because the queue overflowed, since it was created.
uint64_t aPacketFifo_DroppedCount(uint64_t fifoId);

// The writer's claim, for a queue drained onto one transport by whichever thread holds the
// claim: at most one thread writes at a time, and what is queued goes out in order after the
// packet being written. Only the claim's holder takes packets for writing.
//
// Queues a copy of the packet, unless claimed is not null and the queue is empty and
// unclaimed: then the caller gets the claim instead (*claimed true, nothing queued), writes
// the packet itself and calls aPacketFifo_Release. On a queue that refuses when full, a put
// that finds no room waits up to timeoutMs (or until keepWaiting(ctx) is false) for takers to
// free a slot, and fails with aErrOverrun, queueing nothing, when none was freed.
aErr aPacketFifo_PutOrClaim(uint64_t fifoId, const aPacket* packet, bool* claimed,
                            uint32_t timeoutMs, aPacketFifoKeepWaiting keepWaiting, void* ctx);
// Waits up to timeoutMs (or until keepWaiting(ctx) is false) for a packet while the queue is
// unclaimed; takes the oldest packet and the claim with it. Null when none came.
aPacket* aPacketFifo_AwaitClaimWhile(uint64_t fifoId, uint32_t timeoutMs,
                                     aPacketFifoKeepWaiting keepWaiting, void* ctx);
// Waits up to timeoutMs for the claim's holder to finish, then takes the oldest packet and
// the claim with it; null at once when the queue is empty (or still claimed at the end).
aPacket* aPacketFifo_ClaimNext(uint64_t fifoId, uint32_t timeoutMs);
// Gives the claim back; a waiting claimer goes on with what was queued meanwhile.
void aPacketFifo_Release(uint64_t fifoId);
// Waits until nobody holds the claim. The holder's write is bounded by its transport, so
// the wait is as well.
void aPacketFifo_AwaitUnclaimed(uint64_t fifoId);
