// Link: store slots, factory data and the packet log.

#include <cstring>

#include "Link_internal.h"
#include "aLink.h"
#include "aTime.h"
#include "aUEI.h"

namespace Vantorel {
namespace Quarkwire {

namespace {

constexpr uint32_t kOpenWaitMS = 3000;
constexpr uint8_t kNoHandle = 255;
// Three header bytes (cmdSLOT, opWrite, handle) plus 25 data bytes make a 28-byte write packet.
constexpr size_t kSlotChunk = 25;
// Two header bytes (cmdFACTORY, block and flags) plus 26 data bytes make a 28-byte factory packet.
constexpr size_t kFactoryChunk = 26;
// Flag bits ORed into the block byte: kFactoryFirst opens a transfer, kFactoryWrite marks a set,
// kFactoryEnd marks the closing count packet.
constexpr uint8_t kFactoryFirst = 0x40, kFactoryWrite = 0x10, kFactoryEnd = 0x20;

// Operation codes, sent in data[1] of a slot request and echoed in data[1] of its reply.
enum SlotOp : uint8_t {
  opCapacity = 1,
  opSize = 2,
  opOpenRead = 3,
  opOpenWrite = 4,
  opRead = 6,
  opWrite = 7,
  opClose = 8,
};

// The reference handed to sSlotFilter. sSlotRequest fills in module; store and slot are compared
// for operations up to opOpenWrite, the handle for the later ones.
struct SlotMatch {
  uint8_t module, op, store, slot, handle;
};

// Replies to slot operations: operations 1..4 echo store and slot, 6..8 the handle; an
// error reply carries the operation with bit 7 set.
bool sSlotFilter(const aPacket* p, void* ref) {
  const SlotMatch* m = static_cast<const SlotMatch*>(ref);
  // The length test keeps data[2] and data[3] readable. Masking bit 7 lets error replies pass the
  // filter, so they reach the caller instead of timing out.
  if (p->address != m->module || p->length <= 3 || p->data[0] != cmdSLOT ||
      (p->data[1] & 0x7F) != m->op)
    return false;
  // This relies on the numbering: opCapacity..opOpenWrite (1..4) echo store and slot, the higher
  // codes echo the handle.
  if (m->op <= opOpenWrite) return p->data[2] == m->store && p->data[3] == m->slot;
  return p->data[2] == m->handle;
}

bool sIsError(const aPacket* p) { return (p->data[1] & 0x80) != 0; }

// The module's code in an error reply, found after the addressing bytes (store and slot,
// or the handle); a reply too short to hold it is malformed.
aErr sSlotError(const aPacket* p, uint8_t op) {
  // Example: an opClose error reply [cmdSLOT, 0x88, handle, code] gives at = 3, and length 4 > 3
  // returns data[3].
  const uint8_t at = op <= opOpenWrite ? 4 : 3;
  return p->length > at ? aErr(p->data[at]) : aErr(aErrPacket);
}

// Builds the request packet and runs one request/reply exchange through LinkInternal::request. On
// success the caller gets the matched reply in *reply and must destroy it.
aErr sSlotRequest(Link& link, uint8_t module, SlotMatch m, const uint8_t* data, uint8_t length,
                  uint32_t timeoutMs, aPacket** reply) {
  *reply = nullptr;
  if (!isModuleAddress(module)) return aErrPacket;
  aPacket* request = aPacket_CreateWithData(module, length, data);
  if (!request) return aErrResource;
  m.module = module;
  aErr err = LinkInternal::request(link, request, sSlotFilter, &m, timeoutMs, reply);
  aPacket_Destroy(&request);
  return err;
}

// Opens a slot for reading or writing and returns the module's handle from data[4]. A failed
// request, an error reply or a reply shorter than 5 bytes all give kNoHandle, which callers report
// as aErrMedia.
uint8_t sOpenSlot(Link& link, uint8_t module, uint8_t store, uint8_t slot, bool write) {
  const uint8_t op = write ? opOpenWrite : opOpenRead;
  const uint8_t bytes[] = {cmdSLOT, op, store, slot};
  aPacket* reply = nullptr;
  // Any non-zero aErr counts as failure here.
  if (sSlotRequest(link, module, SlotMatch{0, op, store, slot, 0}, bytes, 4, kOpenWaitMS, &reply))
    return kNoHandle;
  uint8_t handle = kNoHandle;
  if (!sIsError(reply) && reply->length >= 5) handle = reply->data[4];
  aPacket_Destroy(&reply);
  return handle;
}

aErr sCloseSlot(Link& link, uint8_t module, uint8_t handle) {
  const uint8_t bytes[] = {cmdSLOT, opClose, handle};
  aPacket* reply = nullptr;
  aErr err = sSlotRequest(link, module, SlotMatch{0, opClose, 0, 0, handle}, bytes, 3, kReplyWaitMS,
                          &reply);
  if (err != aErrNone) return err;
  // A close succeeds only with a non-error reply of exactly 4 bytes; any other length gives
  // aErrIO.
  if (sIsError(reply))
    err = sSlotError(reply, opClose);
  else if (reply->length != 4)
    err = aErrIO;
  aPacket_Destroy(&reply);
  return err;
}

// Shared by storeSlotSize and storeSlotCapacity. A good reply is 6 bytes: the four echoed request
// bytes, then a 16-bit value at data[4].
aErr sSlotQuery(Link& link, uint8_t module, uint8_t op, uint8_t store, uint8_t slot,
                size_t* value) {
  const uint8_t bytes[] = {cmdSLOT, op, store, slot};
  aPacket* reply = nullptr;
  aErr err =
      sSlotRequest(link, module, SlotMatch{0, op, store, slot, 0}, bytes, 4, kReplyWaitMS, &reply);
  if (err != aErrNone) return err;
  if (sIsError(reply))
    err = sSlotError(reply, op);
  else if (reply->length == 6)
    *value = aUEI_RetrieveShort(&reply->data[4]);
  else
    err = aErrUnknown;
  aPacket_Destroy(&reply);
  return err;
}

struct FactoryMatch {
  uint8_t module, block;
};

// Replies echo only the block, not the flags. For block 3 the filter accepts data[1] of 3
// (success) or 131 (error, bit 7 set).
bool sFactoryFilter(const aPacket* p, void* ref) {
  const FactoryMatch* m = static_cast<const FactoryMatch*>(ref);
  const uint8_t block = m->block & 0x0F;
  return p->address == m->module && p->length > 1 && p->data[0] == cmdFACTORY &&
         (p->data[1] == block || p->data[1] == block + 128);
}

aErr sFactoryRequest(Link& link, uint8_t module, uint8_t block, const uint8_t* data, uint8_t length,
                     aPacket** reply) {
  *reply = nullptr;
  if (!isModuleAddress(module)) return aErrPacket;
  aPacket* request = aPacket_CreateWithData(module, length, data);
  if (!request) return aErrResource;
  FactoryMatch m{module, block};
  aErr err = LinkInternal::request(link, request, sFactoryFilter, &m, kReplyWaitMS, reply);
  aPacket_Destroy(&request);
  return err;
}

aErr sFactoryErrorCode(const aPacket* p) {
  // An error reply carries the module's code in data[2].
  return p->length >= 3 ? aErr(p->data[2]) : aErr(aErrPacket);
}

// Tells the module how many bytes went across; it checks the count and ends the transfer.
aErr sFactoryEnd(Link& link, uint8_t module, uint8_t block, size_t count) {
  // The count goes out as a high byte then a low byte: 300 becomes 0x01, 0x2C. Callers keep the
  // count at or below 0xFFFF.
  const uint8_t bytes[] = {cmdFACTORY, kFactoryEnd, static_cast<uint8_t>(count >> 8),
                           static_cast<uint8_t>(count)};
  aPacket* reply = nullptr;
  aErr err = sFactoryRequest(link, module, block, bytes, 4, &reply);
  if (err != aErrNone) return err;
  if (reply->data[1] & 0x80) err = sFactoryErrorCode(reply);
  aPacket_Destroy(&reply);
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Store slots

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length) {
  // A missing data pointer is refused before the connection is checked, even when length is 0.
  if (!data) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(module)) return aErrPacket;
  const uint8_t handle = sOpenSlot(*this, module, store, slot, true);
  if (handle == kNoHandle) return aErrMedia;
  aErr err = aErrNone;
  // With length 0 no write packet is sent; the slot is still opened and closed.
  for (size_t offset = 0; err == aErrNone && offset < length;) {
    // Example: 60 bytes go out as chunks of 25, 25 and 10.
    const size_t take = length - offset < kSlotChunk ? length - offset : kSlotChunk;
    uint8_t bytes[aPACKET_MAX_DATA] = {cmdSLOT, opWrite, handle};
    memcpy(bytes + 3, data + offset, take);
    // An 8-bit wrapping sum of the chunk's bytes; a 4-byte non-error reply must echo it in
    // data[3], or the load stops with aErrIO.
    uint8_t sum = 0;
    for (size_t i = 0; i < take; ++i) sum = static_cast<uint8_t>(sum + data[offset + i]);
    aPacket* reply = nullptr;
    err = sSlotRequest(*this, module, SlotMatch{0, opWrite, 0, 0, handle}, bytes,
                       static_cast<uint8_t>(take + 3), kReplyWaitMS, &reply);
    if (err != aErrNone) break;
    // Only 4-byte replies are checked; a reply of any other length lets the loop continue.
    if (reply->length == 4) {
      if (sIsError(reply))
        err = sSlotError(reply, opWrite);
      else if (reply->data[3] != sum)
        err = aErrIO;
    }
    aPacket_Destroy(&reply);
    offset += take;
  }
  // The slot is closed whatever happened; its result counts only when all else went well.
  aErr closed = sCloseSlot(*this, module, handle);
  return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           size_t capacity, size_t* length) {
  if (!buffer || !length) return aErrParam;
  *length = 0;
  if (!isConnected()) return aErrConnection;
  size_t size = 0;
  // The slot's size is read first, so reading stops at min(size, capacity) bytes. A size error
  // returns before the slot is opened.
  aErr err = storeSlotSize(module, store, slot, &size);
  if (err != aErrNone) return err;
  const uint8_t handle = sOpenSlot(*this, module, store, slot, false);
  if (handle == kNoHandle) return aErrMedia;
  // Example: size 100 and capacity 40 give wanted 40; reads stop at 40 bytes, and the call ends
  // with aErrOverrun and *length 40.
  const size_t wanted = size < capacity ? size : capacity;
  size_t got = 0;
  while (err == aErrNone && got < wanted) {
    const uint8_t bytes[] = {cmdSLOT, opRead, handle};
    aPacket* reply = nullptr;
    err = sSlotRequest(*this, module, SlotMatch{0, opRead, 0, 0, handle}, bytes, 3, kReplyWaitMS,
                       &reply);
    if (err != aErrNone) break;
    if (sIsError(reply)) {
      err = sSlotError(reply, opRead);
    } else if (reply->length <= 3) {
      // A read that brings nothing would never end the transfer.
      err = aErrUnknown;
    } else {
      // Read data follow the three echoed bytes (cmdSLOT, opRead, handle). Any surplus beyond what
      // is still wanted is dropped.
      size_t take = static_cast<size_t>(reply->length - 3);
      if (take > wanted - got) take = wanted - got;
      memcpy(buffer + got, reply->data + 3, take);
      got += take;
    }
    aPacket_Destroy(&reply);
  }
  aErr closed = sCloseSlot(*this, module, handle);
  *length = got;
  if (err != aErrNone) return err;
  if (closed != aErrNone) return closed;
  // The overrun is reported only when reading and closing both succeeded.
  return size > capacity ? aErrOverrun : aErrNone;
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
  if (!size) return aErrParam;
  if (!isConnected()) return aErrConnection;
  return sSlotQuery(*this, module, opSize, store, slot, size);
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
  if (!isConnected()) return aErrConnection;
  if (!capacity) return aErrParam;
  return sSlotQuery(*this, module, opCapacity, store, slot, capacity);
}

// ---------------------------------------------------------------------------------------
// Factory data

aErr Link::getFactoryData(uint8_t module, uint8_t block, uint8_t* buffer, size_t capacity,
                          size_t* length) {
  if (!isConnected()) return aErrConnection;
  // The block must fit in the low four bits, since the upper bits of the same byte carry the
  // flags.
  if (!buffer || !length || block > 0x0F) return aErrParam;
  *length = 0;
  aErr err = aErrNone;
  size_t got = 0;
  bool more = true;
  for (bool first = true; err == aErrNone && more; first = false) {
    // Only the first request carries kFactoryFirst; later requests send the bare block and get the
    // next piece.
    const uint8_t bytes[] = {cmdFACTORY, static_cast<uint8_t>(block | (first ? kFactoryFirst : 0))};
    aPacket* reply = nullptr;
    err = sFactoryRequest(*this, module, block, bytes, 2, &reply);
    if (err != aErrNone) break;
    if (reply->data[1] & 0x80) {
      err = sFactoryErrorCode(reply);
    } else {
      // The payload follows the two echoed bytes (cmdFACTORY, block).
      const size_t payload = static_cast<size_t>(reply->length - 2);
      // Data exactly as large as the buffer fit; only more than that is an overrun.
      if (got + payload > capacity) {
        err = aErrOverrun;
      } else {
        memcpy(buffer + got, reply->data + 2, payload);
        got += payload;
      }
      // A full 28-byte reply means more data follow. Example: 60 bytes arrive as 26, 26 and 8.
      // Data of exactly 52 bytes take a third, empty reply to end.
      more = reply->length == aPACKET_MAX_DATA;
    }
    aPacket_Destroy(&reply);
  }
  // The total must fit the 16-bit count of the end packet.
  if (err == aErrNone && got > 0xFFFF) err = aErrSize;
  // The end packet goes out only after a clean transfer, and *length is set only when the module
  // accepts it.
  if (err == aErrNone) err = sFactoryEnd(*this, module, block, got);
  if (err == aErrNone) *length = got;
  return err;
}

aErr Link::setFactoryData(uint8_t module, uint8_t block, const uint8_t* data, size_t length) {
  if (!isConnected()) return aErrConnection;
  // A length of 0 with null data is allowed. No write packet is sent, only an end packet with
  // count 0.
  if ((length && !data) || block > 0x0F) return aErrParam;
  if (length > 0xFFFF) return aErrSize;
  aErr err = aErrNone;
  for (size_t offset = 0; err == aErrNone && offset < length;) {
    const size_t take = length - offset < kFactoryChunk ? length - offset : kFactoryChunk;
    uint8_t bytes[aPACKET_MAX_DATA] = {
        cmdFACTORY,
        static_cast<uint8_t>(block | kFactoryWrite | (offset == 0 ? kFactoryFirst : 0))};
    memcpy(bytes + 2, data + offset, take);
    aPacket* reply = nullptr;
    err = sFactoryRequest(*this, module, block, bytes, static_cast<uint8_t>(take + 2), &reply);
    if (err != aErrNone) break;
    if (reply->data[1] & 0x80)
      err = sFactoryErrorCode(reply);
    else if (reply->length != 2)
      err = aErrSize;
    aPacket_Destroy(&reply);
    offset += take;
  }
  // The module checks this count against the bytes it received.
  if (err == aErrNone) err = sFactoryEnd(*this, module, block, length);
  return err;
}

// ---------------------------------------------------------------------------------------
// Packet log

namespace {

// The logger thread's pump: one record per call, written as a line of text.
aErr readDebugBuffer(aFile* file, uint32_t linkId) {
  // Each line reads "size direction bytes": tag 1 prints ">", every other tag prints "<". Tag 3
  // records print as text, all others as hex bytes.
  uint8_t tag = 0;
  uint8_t buffer[64];
  uint32_t size = sizeof buffer;
  aErr err = aLink_PacketDebug_Read(linkId, &tag, &size, buffer);
  if (err != aErrNone) {
    // Nothing to read (or the link is gone): wait a little instead of spinning.
    aTime_MSSleep(5);
    return err;
  }
  aFile_Printf(file, "%d %s ", static_cast<int>(size), tag == 1 ? ">" : "<");
  for (uint32_t i = 0; i < size; ++i) {
    if (tag == 3) {
      if (buffer[i] == 0) break;  // text records end with their terminator
      aFile_Printf(file, "%c", buffer[i]);
    } else {
      aFile_Printf(file, "0x%X ", buffer[i]);
    }
  }
  aFile_Printf(file, "\r\n");
  return aErrNone;
}

}  // namespace

// The logger is created once and then reused. While it exists, a later call's fileName is not
// used.
aErr Link::enablePacketLog(const char* fileName) {
  const uint32_t id = m_impl->linkId;
  if (!id) return aErrConfiguration;
  if (!fileName) return aErrParam;
  aErr err = aLink_PacketDebug_Enable(id);
  if (err != aErrNone) return err;
  if (!m_impl->logger) {
    m_impl->logger = aLogger_Create(id, readDebugBuffer, fileName);
    if (!m_impl->logger) return aErrIO;
  }
  err = aLogger_Enable(m_impl->logger);
  if (err == aErrNone) {
    // sizeof includes the terminator, so the record is 6 bytes with tag 3. It logs as "6 < START",
    // and readDebugBuffer stops printing at the terminator.
    static const uint8_t start[] = "START";
    err = aLink_PacketDebug_Write(id, 3, sizeof start, start);
  }
  return err;
}

aErr Link::disablePacketLog() {
  const uint32_t id = m_impl->linkId;
  if (!id) return aErrConfiguration;
  // The logger object is kept after disabling, so the next enablePacketLog reuses it.
  aLink_PacketDebug_Disable(id);
  return m_impl->logger ? aLogger_Disable(m_impl->logger) : aErr(aErrNone);
}

}  // namespace Quarkwire
}  // namespace Vantorel
