#pragma once
// Packets as the sharing server sees them: a packet frame on the wire is the packet's
// address, its data length (0..28) and its data; a frame may hold several back to back.
// Internal to the sharing library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "aDebug.h"
#include "aPacket.h"

#define SERVER_TRACE(...) aDEBUG_PRINTF(aDEBUG_SERVER, __VA_ARGS__)

// Traces a packet's address, size and data bytes.
void aServerWire_TracePacket(const aPacket* p);
// A packet's frame: address, length, data.
std::string aServerWire_Frame(const aPacket* p);
// Appends the packets a frame holds, back to back, to *out. False (nothing usable after the
// last whole packet) when the bytes are not packets or there are none.
bool aServerWire_Parse(const uint8_t* bytes, size_t size, std::vector<aPacket>* out);
// A typed (UEI) message.
bool aServerWire_IsUEI(const aPacket& p);
// A full byte-array packet with more to follow: the module answers only the last one.
bool aServerWire_Continues(const aPacket& p);
// The module's heartbeat.
bool aServerWire_IsHeartbeat(const aPacket& p);
