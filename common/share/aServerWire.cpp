/*
 * Converts packets to and from the server's wire frames (address byte, length byte, data) and
 * sorts out the packets the broker and filter treat specially: typed messages, continued
 * byte-array runs and heartbeats.
 */
#include "aServerWire.h"

#include <cstring>

#include "aUEI.h"

void aServerWire_TracePacket(const aPacket* p) {
  if (!aDebug_On(aDEBUG_SERVER)) return;
  // Packets with fewer than two data bytes are traced without their data.
  if (p->length < 2) {
    SERVER_TRACE("Weird Packet: Address: %d, Size: %d\n", p->address, p->length);
    return;
  }
  SERVER_TRACE("Address: %d, Size: %d Data: ", p->address, p->length);
  for (int i = 0; i < p->length; ++i) SERVER_TRACE("0x%X ", p->data[i]);
  SERVER_TRACE("\n");
}

std::string aServerWire_Frame(const aPacket* p) {
  std::string w(2 + p->length, '\0');
  w[0] = static_cast<char>(p->address);
  w[1] = static_cast<char>(p->length);
  memcpy(&w[2], p->data, p->length);
  return w;
}

bool aServerWire_Parse(const uint8_t* bytes, size_t size, std::vector<aPacket>* out) {
  size_t at = 0;
  while (at < size) {
    // Rejects a short header, an oversized length or a length past the end: for bytes {5, 3, a,
    // b}, 2 < 3 fails; packets parsed before stay in *out.
    if (size - at < 2 || bytes[at + 1] > aPACKET_MAX_DATA || size - at - 2 < bytes[at + 1]) {
      SERVER_TRACE("Bad content packet: dSize: %d\n", static_cast<int>(size - at));
      return false;
    }
    aPacket p{};
    p.marker = aPACKET_MARKER;
    p.address = bytes[at];
    p.length = bytes[at + 1];
    p.count = static_cast<uint8_t>(p.length + 2);
    memcpy(p.data, bytes + at + 2, p.length);
    out->push_back(p);
    at += 2u + p.length;
  }
  // Empty input gives false.
  return size > 0;
}

bool aServerWire_IsUEI(const aPacket& p) { return p.length >= 3 && aUEI_isUEIPayload(&p); }

bool aServerWire_Continues(const aPacket& p) {
  return aServerWire_IsUEI(p) && aUEI_getBytesFullPacket(&p) && aUEI_getBytesContinue(&p);
}

bool aServerWire_IsHeartbeat(const aPacket& p) { return p.length == 2 && p.data[0] == 0; }
