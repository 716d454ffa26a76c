/*
 * Packs and unpacks 16- and 32-bit numbers most significant byte first, turns arrays of such words
 * into host order in place, and classifies packets by their length, their first data byte and bits
 * of the second, third and last bytes. The payload test is the negation of the link-command test,
 * and the stream-sample test builds on the payload test but checks for a null packet itself.
 */
#include "aUEI.h"

#include <cstring>

// For example, 0x1234 is stored as 0x12 then 0x34.
void aUEI_StoreShort(uint8_t* buffer, uint16_t value) {
  buffer[0] = static_cast<uint8_t>(value >> 8);
  buffer[1] = static_cast<uint8_t>(value);
}

uint16_t aUEI_RetrieveShort(const uint8_t* buffer) {
  return static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
}

void aUEI_StoreInt(uint8_t* buffer, uint32_t value) {
  buffer[0] = static_cast<uint8_t>(value >> 24);
  buffer[1] = static_cast<uint8_t>(value >> 16);
  buffer[2] = static_cast<uint8_t>(value >> 8);
  buffer[3] = static_cast<uint8_t>(value);
}

uint32_t aUEI_RetrieveInt(const uint8_t* buffer) {
  // Each byte is widened to 32 bits before its shift, so a first byte of 0x80 or more is shifted
  // as an unsigned value and never as an int.
  return (static_cast<uint32_t>(buffer[0]) << 24) | (static_cast<uint32_t>(buffer[1]) << 16) |
         (static_cast<uint32_t>(buffer[2]) << 8) | buffer[3];
}

void aUEI_ModifyIntBuffer(uint32_t* buffer, uint32_t count) {
  if (buffer == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    uint8_t bytes[4];
    // Copying the word's bytes as they lie in memory makes the result host order on any host:
    // bytes 12 34 56 78 give 0x12345678.
    memcpy(bytes, &buffer[i], 4);
    buffer[i] = aUEI_RetrieveInt(bytes);
  }
}

// The last data byte of a packet, or 0 for a packet without data.
static uint8_t sLastByte(const aPacket* packet) {
  // The bound keeps the index inside data. An empty packet gives 0, so its sequence and continue
  // flag are both 0.
  if (packet == nullptr || packet->length == 0 || packet->length > aPACKET_MAX_DATA) {
    return 0;
  }
  return packet->data[packet->length - 1];
}

// For example, a last byte of 0x85 gives sequence 5, and aUEI_getBytesContinue gives 1.
uint8_t aUEI_getBytesSequence(const aPacket* packet) { return sLastByte(packet) & 0x7F; }

uint8_t aUEI_getBytesContinue(const aPacket* packet) {
  return static_cast<uint8_t>(sLastByte(packet) >> 7);
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
  return packet != nullptr && (packet->length == 27 || packet->length == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
  if (packet == nullptr) {
    return false;
  }
  // Commands that belong to the link itself (sync, heartbeat, routing and the like) rather
  // than to a typed message.
  switch (packet->data[0]) {
    case 0: case 1: case 2: case 4: case 8: case 9: case 23: case 24:
    case 73: case 94: case 95: case 173: case 175:
      return true;
    default:
      return false;
  }
}

bool aUEI_isUEIPayload(const aPacket* packet) { return !aUEI_isNotUEIPayload(packet); }

bool aUEI_isStreamPacket(const aPacket* packet) {
  // A length above 4 means data[1] and data[2] are present. For example, data[1]=0x00 and
  // data[2]=0x40 is a sample, while data[1]=0x40 is not.
  return packet != nullptr && packet->length > 4 && aUEI_isUEIPayload(packet) &&
         (packet->data[1] & 0xC0) == 0 && (packet->data[2] & 0x40) != 0;
}
