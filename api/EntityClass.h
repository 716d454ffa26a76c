#pragma once
// EntityClass: one entity of a module (an entity class, the command byte, and an index),
// read and written with typed (UEI) requests over the module's Link. Usable after init; it
// does not own the Module, which must outlive it. Every call that needs the module returns
// aErrResource before init.
//
// A module's error reply becomes the result (its own aErr code). Getters deliver the value
// on aErrNone and on aErrStreamStale: while a value is streamed (setStreamEnabled,
// registerOptionCallback) gets are answered from the last sample without traffic,
// aErrStreamStale meaning no new sample came since the last read.

#include <cstddef>
#include <cstdint>

#include "Link.h"
#include "aErr.h"
#include "aPacket.h"

namespace Vantorel {
namespace Quarkwire {

class Module;

// Threads: an entity only forwards to its Module, so its requests may be made from several
// threads at once as the Module's; init from one thread before they start.
class EntityClass {
 public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  // Binds the entity; no traffic.
  aErr init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex() const;

  // Raw command packets to and from the module's address (see Link).
  aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data);

  // Typed get: u->type ueiTypeByte asks for the subindex in u->value.u8. The reply's value
  // is in u->value.u32 (and its type in u->type).
  aErr getUEI(uint8_t option, uei* u);
  aErr setUEI(uint8_t option, uei* u);
  aErr setUEI(uint8_t option, uint8_t subindex, uei* u);
  aErr callUEI(uint8_t option);

  aErr getUEI8(uint8_t option, uint8_t* value);
  aErr getUEI16(uint8_t option, uint16_t* value);
  aErr getUEI32(uint8_t option, uint32_t* value);
  aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
  aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
  aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
  aErr setUEI8(uint8_t option, uint8_t value);
  aErr setUEI16(uint8_t option, uint16_t value);
  aErr setUEI32(uint8_t option, uint32_t value);
  aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
  aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
  aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
  // Sends the bytes as a numbered run of packets and waits for the module's reply.
  aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
  // Reads a byte array into buffer; *length counts the bytes received. aErrMemory when the
  // array does not fit (the bytes that did fit stay in the buffer).
  aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length);

  static uint8_t getUEIBytesSequence(const aPacket* packet);
  static uint8_t getUEIBytesContinue(const aPacket* packet);
  // Turns a byte count into a count of `size`-byte elements; aErrMemory (count unchanged)
  // when it is not a multiple of size.
  static aErr getUEIBytesCheck(size_t* count, size_t size);

  // Waits up to 1000 ms for a typed message from the module for this entity with the given
  // option byte (flags included); *value is its 32-bit value. The third argument is unused.
  aErr awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t unused = 0);
  // Drops queued replies for the option (the option byte as the reply carries it).
  aErr drainUEI(uint8_t option);

  // Streams: every option of this entity, or one option with a callback (see Link).
  aErr setStreamEnabled(uint8_t enable);
  aErr registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback,
                              void* user);
  aErr getStreamStatus(Link::StreamStatusEntry* out, size_t capacity, size_t* count);

  // The entity's settings in the module's store.
  aErr saveEntityToStore();
  aErr resetEntityToFactoryDefaults();
  aErr loadEntityFromStore();

 protected:
  Module* getModule() const;
  uint8_t getCommand() const;

 private:
  aErr storeOperation(uint8_t option);
  struct impl;
  impl* m_impl;
};

}  // namespace Quarkwire
}  // namespace Vantorel
