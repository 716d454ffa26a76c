#pragma once
// Link: one application's connection to one module over the link engine, with synchronous
// request/reply messaging (raw command packets and typed UEI messages), store slots,
// factory data, the packet log, and stream samples delivered to callbacks.
//
// Every call returns an aErr code (aErrNone = 0 is success) unless stated otherwise, and
// blocks the caller until the reply arrives or its wait ends; nothing is thrown. "Connected"
// means the Link holds an engine link and the engine reports it running.
//
// Engine links are shared per module: two Links (in one process) connected to the same
// module serial number over the same kind of transport share one engine link and its queue.
// A reply goes to whichever caller's match takes it first.
//
// Link sharing (aWeaveConfig.enabled, on by default): connecting to a module over USB or
// TCP/IP opens it, serves it to other processes through a link-sharing server on the
// loopback interface (or on aWeaveConfig.networkInterface when localOnly is off), and talks
// to it as a client of that server. When another process already serves the module, the
// Link connects to that server instead (aWeaveConfig.fallback). The networked link kinds
// (AWEAVE..AWEAVE_SERIAL) connect to a server that discovery found. Switch sharing off with
// setConfig before connecting to talk to a module over a direct link of this process only.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "aErr.h"
#include "aLinkDescriptor.h"
#include "aPacket.h"

namespace Vantorel {
namespace Quarkwire {

// Link-sharing settings of a Link.
struct aWeaveConfig {
  uint8_t enabled = 1;    // share the module through a link-sharing server
  uint8_t fallback = 1;   // discoverAndConnect retries once with the other link family
  uint8_t localOnly = 1;  // the server listens and answers discovery on loopback only
  uint16_t port = 0;      // the server's frontend port (host order)
  uint32_t networkInterface = htonl(INADDR_LOOPBACK);  // IPv4, network byte order
};

// Value types of a typed message.
enum : uint32_t {
  ueiTypeNone = 0,
  ueiTypeByte = 1,
  ueiTypeShort = 2,
  ueiTypeInt = 4,
  ueiTypeBytes = 5,
};

// One typed (UEI) request or reply.
struct uei {
  uint8_t module = 0;     // module address: even and non-zero
  uint8_t command = 0;    // entity class
  uint8_t option = 0;     // option code (bits 0..5) and the get (0x40) / set (0x80) flags
  uint8_t specifier = 0;  // entity index (bits 0..4) and flags; bit 7 set: error reply
  union {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    const uint8_t* bytes;  // ueiTypeBytes: the caller's bytes, not copied or owned
  } value{};
  size_t length = 0;  // ueiTypeBytes: number of bytes at value.bytes
  uint32_t type = ueiTypeNone;
};

// Threads: requests (sendPacket/receivePacket, the typed gets and sets, store slots, factory
// data) may be made from several threads at once on one Link; each caller gets the reply
// its own match takes. Connecting, disconnecting, setConfig, stream-callback registration
// and the packet log are for one thread at a time, while no request is in flight.
class Link {
 public:
  // Kinds of stream packets (byte 3 of a sample, or 4 for a byte-array run).
  enum STREAM_PACKET : uint8_t {
    STREAM_PACKET_NONE = 0,
    STREAM_PACKET_U8 = 1,
    STREAM_PACKET_U16 = 2,
    STREAM_PACKET_U32 = 3,
    STREAM_PACKET_BYTES = 4,
    STREAM_PACKET_U8_SUBINDEX = 5,
    STREAM_PACKET_U16_SUBINDEX = 6,
    STREAM_PACKET_U32_SUBINDEX = 7,
  };
  // Elements of a stream key.
  enum STREAM_KEY : uint8_t {
    STREAM_KEY_MODULE = 0,
    STREAM_KEY_COMMAND = 1,
    STREAM_KEY_OPTION = 2,
    STREAM_KEY_INDEX = 3,
    STREAM_KEY_SUBINDEX = 4,
  };
  struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
  };
  // Runs on the Link's callback worker thread (never on a thread reading the engine link)
  // with the sample packet (valid during the call only) and the user pointer given at
  // registration. The result is ignored.
  using streamCallback = std::function<uint8_t(const aPacket* packet, void* user)>;

  // A name of at most 1024 characters is kept (longer names are cut); null for none.
  explicit Link(const char* name);
  Link(linkSpec spec, const char* name);
  // Stops the stream worker, releases the engine link and the packet logger.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Settings. setConfig is refused with aErrMode while connected; setLinkSpecifier with
  // aErrBusy. getLinkSpecifier: aErrNotFound when no spec is stored.
  aErr getConfig(aWeaveConfig* out) const;
  aErr setConfig(aWeaveConfig config);
  aErr setLinkSpecifier(linkSpec spec);
  aErr getLinkSpecifier(linkSpec* out) const;
  // The name given at construction, or null. Owned by the Link.
  const char* getName() const;

  // Creates the engine link for the stored spec and waits up to about 2 s for it to run.
  // aErrConnection when this Link already holds an engine link (disconnect first);
  // aErrConfiguration without a stored spec; aErrMode for an unknown link kind. Any failure
  // releases what was created, so calling connect again really tries again.
  aErr connect();
  // Finds the module (by serial number when non-zero, else the first of the given model, 0
  // meaning any) and connects to it. With fallback on, a failed search or connection is
  // retried once with the other link family. aErrNotFound when no module was found.
  aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
  // Connects to the module behind `other` through the same engine link: `other` must be
  // connected (aErrInitialization otherwise) and this Link's spec must name the same
  // module connection (typically a copy of `other`'s spec).
  aErr connectThroughLinkModule(Link& other);
  bool isConnected() const;
  // The engine link's status, one of the aLinkStatus values of aLink.h: aLinkStatusRunning
  // while it runs, aLinkStatusPacketError when this Link holds no engine link.
  uint32_t getStatus() const;
  // Removes the stream filter, stops the callback worker and the packet logger, and releases
  // the engine link (destroyed with its last user). Always aErrNone.
  aErr disconnect();
  // Restarts the engine link (new transport connection, fresh queues). Always aErrNone.
  aErr reset();
  // Asks whatever module answers on the link for its address (1000 ms). *address is 0
  // unless an answer came; aErrNotReady when not connected or no answer came.
  aErr getModuleAddress(uint8_t* address);
  // Writes queued packets to the transport in batches (fewer, larger writes).
  aErr enablePooledPackets(bool enable);

  // Raw command packets. sendPacket queues [command, data...] (length <= 27 data bytes).
  aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
  // Waits up to 1000 ms for the first packet from `module` whose first *length data bytes
  // equal `match` (0 matches any packet). On success *length is the packet's data length
  // and `data` (28 bytes of room) holds its data. aErrTimeout when none came.
  aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data);
  // One raw request/reply exchange. First drops every queued packet from `module` whose
  // data start with the `matchLength` bytes of `match` (a late reply to an earlier request
  // must not be taken for this one's), then queues the packet [data...] (1 to 28 bytes) to
  // `module` and waits up to timeoutMs for the first packet from `module` whose data start
  // with `match` (matchLength 0: any packet from it). On success *replyLength is the reply's
  // data length and `reply` (28 bytes of room) holds its data. aErrConnection when not
  // connected, aErrPacket for an invalid module address, aErrParam for a bad length or a
  // missing pointer, aErrTimeout when no reply came (or the link stopped meanwhile).
  aErr request(uint8_t module, const uint8_t* data, uint8_t length, const uint8_t* match,
               uint8_t matchLength, uint32_t timeoutMs, uint8_t* reply, uint8_t* replyLength);

  // Typed messages. sendUEI first drops queued replies that would match the reply to this
  // request (a late reply to an earlier one must not be taken for it).
  aErr sendUEI(uei u);
  aErr sendUEI(uei u, uint8_t subindex);
  // Waits for the reply that matches u.module, u.command, u.option and the index in
  // u.specifier, and stores its value and type in *u. An error reply sets bit 7 of
  // u->specifier and puts the module's aErr code in u->value.u32. aErrTimeout when no reply
  // came (1000 ms, longer after a large byte-array set). Match functions get `u` as their
  // reference and must not block.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* u);
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* u,
                  aPacketTestProc match);
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

  // Store slots: a slot holds up to its capacity of bytes. unloadStoreSlot delivers at most
  // `capacity` bytes into `buffer` (*length = bytes delivered) and returns aErrOverrun when
  // the slot held more. aErrMedia when the module refuses to open the slot.
  aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                     size_t length);
  aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                       size_t capacity, size_t* length);
  aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
  aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);

  // Factory data of one block (0..15). getFactoryData: aErrOverrun when the data do not fit
  // in `capacity` bytes; on success *length is the byte count.
  aErr getFactoryData(uint8_t module, uint8_t block, uint8_t* buffer, size_t capacity,
                      size_t* length);
  aErr setFactoryData(uint8_t module, uint8_t block, const uint8_t* data, size_t length);

  // Appends every packet sent (">") and received ("<") to the file, one line per packet, on
  // a logger thread. aErrConfiguration when not connected. The logger stops at disconnect.
  aErr enablePacketLog(const char* fileName);
  aErr disablePacketLog();

  // Streams. A registration asks the module to stream the values of (command, option, index)
  // (0xFF in option or index: every value) and routes their samples to `callback` (may be
  // empty) on the callback worker; the last value of every stream is kept for
  // getStreamValue. Samples are taken off the link before they reach its queue. Only one
  // Link may intercept samples on a shared engine link: a second one gets aErrBusy.
  // module: even, not 0xFF (aErrParam).
  aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                              bool enable, streamCallback callback, void* user);
  // Asks the module whether it streams anything; *state is its answer (0 none).
  aErr isLinkStreaming(uint8_t module, uint8_t* state);
  // The last sample value of one stream: aErrNone the first time it is read after a new
  // sample, aErrStreamStale (with the same value) after that; aErrNotFound for no sample.
  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                      uint8_t subindex, uint32_t* value);
  // Keys in the stream table matching the elements (0xFF: any), in key order.
  std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                               uint8_t index, uint8_t subindex, bool lock);
  // Key and last value of the concrete (wildcard-free) streams matching the elements;
  // aErrSize after filling `capacity` entries when more match.
  aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                       uint8_t subindex, StreamStatusEntry* out, size_t capacity, size_t* count);

  // Stream key: subindex in bits 32..39, module 24..31, command 16..23, option 8..15,
  // index 0..7.
  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  uint8_t subindex);
  static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
  static bool isStreamPacket(const aPacket* packet);
  // False (and *type NONE) for anything that is not a known stream packet.
  static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* type);
  static bool isStreamSample(const aPacket* packet);
  static bool isSubindexType(STREAM_PACKET type);
  // Decodes a sample; null outputs are skipped. aErrPacket (not a stream packet or wrong
  // length), aErrSize (a byte-array run), aErrUnknown (unknown kind).
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                              uint8_t* subindex);
  static void getTimestampParts(uint64_t timestamp, uint32_t* upper, uint32_t* lower);

  struct impl;

 private:
  friend struct LinkInternal;
  impl* m_impl;
};

}  // namespace Quarkwire
}  // namespace Vantorel
