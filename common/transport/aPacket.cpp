/*
 * Makes, copies, fills and reads module packets; every operation on an existing packet first
 * checks the marker, which Create sets and Destroy clears before freeing. A packet is either built
 * whole (CreateWithData, Copy) with count set to length + 2, or assembled by AddByte from stream
 * bytes, where count tracks the bytes taken and IsComplete reports when it reaches length + 2.
 * GetBytes writes the wire image, and the getters read masked data bytes.
 */
#include "aPacket.h"

#include <cstdlib>
#include <cstring>

static bool sIsValid(const aPacket* packet) {
  return packet != nullptr && packet->marker == aPACKET_MARKER;
}

aPacket* aPacket_Create(void) {
  aPacket* packet = static_cast<aPacket*>(calloc(1, sizeof(aPacket)));
  if (packet != nullptr) {
    packet->marker = aPACKET_MARKER;
  }
  return packet;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
  if (data == nullptr || length > aPACKET_MAX_DATA) {
    return nullptr;
  }
  aPacket* packet = aPacket_Create();
  if (packet != nullptr) {
    packet->address = address;
    packet->length = length;
    // Count is set as if every byte had arrived through AddByte, so IsComplete holds: length 5
    // gives count 7.
    packet->count = static_cast<uint8_t>(length + 2);
    memcpy(packet->data, data, length);
  }
  return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
  if (!sIsValid(packet)) {
    return nullptr;
  }
  aPacket* copy = aPacket_Create();
  if (copy != nullptr) {
    // A copy is always a whole packet, even if the source was still being assembled.
    uint8_t length = packet->length > aPACKET_MAX_DATA ? aPACKET_MAX_DATA : packet->length;
    copy->address = packet->address;
    copy->length = length;
    copy->count = static_cast<uint8_t>(length + 2);
    memcpy(copy->data, packet->data, length);
  }
  return copy;
}

bool aPacket_MatchAll(const aPacket*, void*) { return true; }

aErr aPacket_Reset(aPacket* packet) {
  if (!sIsValid(packet)) {
    return aErrParam;
  }
  packet->count = 0;
  packet->address = 0;
  packet->length = 0;
  memset(packet->data, 0, sizeof packet->data);
  return aErrNone;
}

// The byte's role follows from count after the increment: count 1 is the address, count 2 the
// length, count 3 onward data[count - 3]; a packet of length 2 takes data at counts 3 and 4, and a
// fifth byte (count 5 > 4) gives aErrPacket.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
  if (!sIsValid(packet)) {
    return aErrParam;
  }
  // The count saturates so that a packet fed garbage without a reset cannot wrap around
  // and start accepting bytes again.
  if (packet->count < 0xFF) {
    packet->count++;
  }
  if (packet->count > aPACKET_MAX_WIRE) {
    return aErrOverrun;
  }
  if (packet->address == 0) {
    if (byte == 0) {
      return aErrPacket;
    }
    packet->address = byte;
    return aErrNone;
  }
  // A zero length byte leaves length 0 with count 2 equal to length + 2, so the packet is complete
  // and any further byte fails the check below.
  if (packet->length == 0 && packet->count == 2) {
    packet->length = byte;
    return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
  }
  if (packet->length > aPACKET_MAX_DATA || packet->count > packet->length + 2) {
    return aErrPacket;
  }
  packet->data[packet->count - 3] = byte;
  return aErrNone;
}

// A length byte above 28 is stored by AddByte, so completeness also requires a valid length.
bool aPacket_IsComplete(const aPacket* packet) {
  return sIsValid(packet) && packet->length <= aPACKET_MAX_DATA &&
         packet->count == packet->length + 2;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t size, size_t* count) {
  if (!sIsValid(packet) || buffer == nullptr || packet->length > aPACKET_MAX_DATA) {
    return aErrParam;
  }
  // Needs two header bytes plus the data: length 28 needs 30; a smaller buffer gets aErrOverrun
  // with nothing written.
  size_t needed = static_cast<size_t>(packet->length) + 2;
  if (size < needed) {
    return aErrOverrun;
  }
  buffer[0] = packet->address;
  buffer[1] = packet->length;
  memcpy(buffer + 2, packet->data, packet->length);
  if (count != nullptr) {
    *count = needed;
  }
  return aErrNone;
}

// A null out is aErrParam; an invalid packet or one with too few data bytes for the position is
// aErrPacket; option keeps 6 bits, index 5.
static aErr sGetByte(const aPacket* packet, uint8_t* out, uint8_t position, uint8_t mask) {
  if (out == nullptr) {
    return aErrParam;
  }
  if (!sIsValid(packet) || packet->length <= position) {
    return aErrPacket;
  }
  *out = packet->data[position] & mask;
  return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd) { return sGetByte(packet, cmd, 0, 0xFF); }

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
  return sGetByte(packet, option, 1, 0x3F);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
  return sGetByte(packet, index, 2, 0x1F);
}

aErr aPacket_Destroy(aPacket** packet) {
  if (packet == nullptr || *packet == nullptr) {
    return aErrParam;
  }
  (*packet)->marker = 0;
  free(*packet);
  *packet = nullptr;
  return aErrNone;
}
