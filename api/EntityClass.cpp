/*
 * Binds an entity (command byte and index) to a Module and turns its reads, writes, byte-array
 * transfers, stream settings and store operations into typed UEI packets on that module's Link.
 * Every request first resolves the Link and module address through ENTITY_LINK and fails with
 * aErrResource when either is absent. Gets consult the Link's stream cache before sending
 * anything. Sets and gets then send one request and wait for the matching reply, and an error
 * reply's code becomes the result. Byte arrays are collected packet by packet through BytesContext
 * and sUEIBytesFilter.
 */
#include "EntityClass.h"

#include <cstring>

#include "Link_internal.h"
#include "Module.h"
#include "aLink.h"
#include "aUEI.h"

namespace Vantorel {
namespace Quarkwire {

// Binding set by init; module stays null until then, which makes every networked call fail with
// aErrResource.
struct EntityClass::impl {
  EntityClass* owner = nullptr;
  Module* module = nullptr;
  uint8_t command = 0;
  uint8_t index = 0;
};

namespace {

// Receives one byte-array run, packet by packet, straight into the caller's buffer.
struct BytesContext {
  uint8_t module, command, option, index;
  uint8_t* position;
  uint8_t sequence;  // expected next sequence number
  bool more;         // continuation flag of the last accepted packet
  size_t capacity;
  size_t* length;
  aErr result;
};

// Accepts only this entity's replies for the given option, skipping stream samples (bit 6).
// Returning true ends the wait, either with data appended or with c->result set.
bool sUEIBytesFilter(const aPacket* p, void* ref) {
  BytesContext* c = static_cast<BytesContext*>(ref);
  if (p->address != c->module || p->length <= 2 || p->data[0] != c->command ||
      p->data[1] != c->option || (p->data[2] & 0x1F) != c->index || (p->data[2] & 0x40))
    return false;
  // Error reply: its code byte, when present, becomes the result and ends the run.
  if (p->data[2] & 0x80) {
    c->result = p->length >= 4 ? aErr(p->data[3]) : aErr(aErrPacket);
    return true;
  }
  if (p->length < 4) {
    // No sequence byte: not part of a run.
    c->result = aErrPacket;
    return true;
  }
  // A packet out of sequence is not accepted, so the wait goes on for the expected one.
  if (aUEI_getBytesSequence(p) != c->sequence) return false;
  // Data is three header bytes, the payload, then one sequence/continue byte; a 28-byte packet
  // carries 24 payload bytes.
  const size_t payload = static_cast<size_t>(p->length - 4);
  // Overflow stops the run; bytes copied by earlier packets stay in the buffer and in *length.
  if (*c->length + payload > c->capacity) {
    c->result = aErrMemory;
    return true;
  }
  memcpy(c->position, p->data + 3, payload);
  c->position += payload;
  *c->length += payload;
  c->more = aUEI_getBytesContinue(p) != 0;
  return true;
}

}  // namespace

EntityClass::EntityClass() : m_impl(new impl) { m_impl->owner = this; }

EntityClass::~EntityClass() { delete m_impl; }

aErr EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  m_impl->module = module;
  m_impl->command = command;
  m_impl->index = index;
  return aErrNone;
}

uint8_t EntityClass::getIndex() const { return m_impl->index; }

Module* EntityClass::getModule() const { return m_impl->module; }

uint8_t EntityClass::getCommand() const { return m_impl->command; }

// Declares `link` and `address` in the calling method, returning aErrResource when there is no
// module or the module has no Link.
#define ENTITY_LINK(link)                                            \
  Link* link = m_impl->module ? m_impl->module->getLink() : nullptr; \
  if (!link) return aErrResource;                                    \
  const uint8_t address = m_impl->module->getModuleAddress()

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  ENTITY_LINK(link);
  return link->sendPacket(address, command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data) {
  ENTITY_LINK(link);
  return link->receivePacket(address, match, length, data);
}

// A streamed value is answered from the Link's cache; only aErrNotFound (not streamed) leads to a
// request on the wire.
aErr EntityClass::getUEI(uint8_t option, uei* u) {
  ENTITY_LINK(link);
  if (!u) return aErrParam;
  // Only a byte-typed uei carries a subindex; any other type asks with subindex 0.
  const uint8_t subindex = u->type == ueiTypeByte ? u->value.u8 : 0;
  uint32_t streamed = 0;
  aErr err =
      link->getStreamValue(address, m_impl->command, option, m_impl->index, subindex, &streamed);
  if (err != aErrNotFound) {
    // aErrStreamStale still delivers the last sample, as a plain success does.
    if (err == aErrNone || err == aErrStreamStale) u->value.u32 = streamed;
    return err;
  }
  u->module = address;
  u->command = m_impl->command;
  // Bit 6 marks a get in the request, while the reply is matched on the plain option passed to
  // receiveUEI.
  u->option = static_cast<uint8_t>(option | 0x40);
  u->specifier = static_cast<uint8_t>(m_impl->index | 0x20);
  err = link->sendUEI(*u);
  if (err == aErrNone) err = link->receiveUEI(address, m_impl->command, option, m_impl->index, u);
  // Bit 7 of the reply's specifier marks an error reply, whose code sits in the low byte of the
  // value.
  if (err == aErrNone && (u->specifier & 0x80)) err = u->value.u32 & 0xFF;
  return err;
}

aErr EntityClass::setUEI(uint8_t option, uei* u) {
  ENTITY_LINK(link);
  if (!u) return aErrParam;
  u->module = address;
  u->command = m_impl->command;
  // Bit 7 marks a set; the reply carries the option with both bits 6 and 7 set, hence the 0xC0
  // match below.
  u->option = static_cast<uint8_t>(option | 0x80);
  u->specifier = static_cast<uint8_t>(m_impl->index | 0x20);
  aErr err = link->sendUEI(*u);
  if (err == aErrNone)
    err = link->receiveUEI(address, m_impl->command, static_cast<uint8_t>(option | 0xC0),
                           m_impl->index, u);
  if (err == aErrNone && (u->specifier & 0x80)) err = u->value.u32 & 0xFF;
  return err;
}

// Same exchange as the two-argument setUEI, with the subindex placed before the value in the
// request.
aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* u) {
  ENTITY_LINK(link);
  if (!u) return aErrParam;
  u->module = address;
  u->command = m_impl->command;
  u->option = static_cast<uint8_t>(option | 0x80);
  u->specifier = static_cast<uint8_t>(m_impl->index | 0x20);
  aErr err = link->sendUEI(*u, subindex);
  if (err == aErrNone)
    err = link->receiveUEI(address, m_impl->command, static_cast<uint8_t>(option | 0xC0),
                           m_impl->index, u);
  if (err == aErrNone && (u->specifier & 0x80)) err = u->value.u32 & 0xFF;
  return err;
}

// Sends a set with a default-constructed uei and waits for the module's acknowledgement.
aErr EntityClass::callUEI(uint8_t option) {
  uei u;
  return setUEI(option, &u);
}

namespace {

// Shared body of the typed getters; a subindex travels as a byte-typed uei value.
template <typename T>
aErr sGet(EntityClass* e, uint8_t option, bool subindexed, uint8_t subindex, T* value) {
  if (!value) return aErrParam;
  uei u;
  if (subindexed) {
    u.type = ueiTypeByte;
    u.value.u8 = subindex;
  }
  aErr err = e->getUEI(option, &u);
  // The 32-bit reply value is narrowed to T, so a wider reply is truncated for getUEI8 and
  // getUEI16.
  if (err == aErrNone || err == aErrStreamStale) *value = static_cast<T>(u.value.u32);
  return err;
}

// Clears the whole value first so that a byte or short leaves no stray upper bytes in u32.
uei sValue(uint32_t type, uint32_t value) {
  uei u;
  u.type = type;
  u.value.u32 = 0;
  switch (type) {
    case ueiTypeByte:
      u.value.u8 = static_cast<uint8_t>(value);
      break;
    case ueiTypeShort:
      u.value.u16 = static_cast<uint16_t>(value);
      break;
    default:
      u.value.u32 = value;
      break;
  }
  return u;
}

}  // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
  return sGet(this, option, false, 0, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
  return sGet(this, option, false, 0, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
  return sGet(this, option, false, 0, value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  return sGet(this, option, true, subindex, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  return sGet(this, option, true, subindex, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  return sGet(this, option, true, subindex, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
  uei u = sValue(ueiTypeByte, value);
  return setUEI(option, &u);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  uei u = sValue(ueiTypeShort, value);
  return setUEI(option, &u);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
  uei u = sValue(ueiTypeInt, value);
  return setUEI(option, &u);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  uei u = sValue(ueiTypeByte, value);
  return setUEI(option, subindex, &u);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  uei u = sValue(ueiTypeShort, value);
  return setUEI(option, subindex, &u);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  uei u = sValue(ueiTypeInt, value);
  return setUEI(option, subindex, &u);
}

// A zero length with null data is allowed and sends an empty run.
aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  if (length && !data) return aErrParam;
  uei u;
  u.type = ueiTypeBytes;
  u.value.bytes = data;
  u.length = length;
  return setUEI(option, &u);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length) {
  ENTITY_LINK(link);
  // *length is reset only after the arguments pass, so on aErrParam it is left untouched.
  if (!buffer || !length || capacity == 0) return aErrParam;
  *length = 0;
  uei u;
  u.module = address;
  u.command = m_impl->command;
  u.option = static_cast<uint8_t>(option | 0x40);
  u.specifier = static_cast<uint8_t>(m_impl->index | 0x20);
  aErr err = link->sendUEI(u);
  if (err != aErrNone) return err;
  const uint32_t id = LinkInternal::of(*link)->linkId;
  // more starts true so that at least one packet is awaited; sequence starts at 0 to match the
  // sender's first packet.
  BytesContext c{address, m_impl->command, option, m_impl->index, buffer, 0,
                 true,    capacity,        length, aErrNone};
  while (err == aErrNone && c.more) {
    c.more = false;
    aPacket* p = aLink_AwaitFirst(id, sUEIBytesFilter, &c, kReplyWaitMS);
    // On timeout the bytes received so far remain counted in *length.
    if (!p) return aErrTimeout;
    aPacket_Destroy(&p);
    err = c.result;
    // Sequence numbers wrap within 7 bits, so 127 is followed by 0.
    c.sequence = static_cast<uint8_t>((c.sequence + 1) & 0x7F);
  }
  return err;
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet) {
  return aUEI_getBytesSequence(packet);
}

uint8_t EntityClass::getUEIBytesContinue(const aPacket* packet) {
  return aUEI_getBytesContinue(packet);
}

// For example, count 12 with size 4 becomes 3, while count 10 with size 4 gives aErrMemory.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t size) {
  if (!count || size == 0) return aErrParam;
  if (*count % size != 0) return aErrMemory;
  *count /= size;
  return aErrNone;
}

// Sends nothing; it only waits for a message whose option byte equals `option` exactly, with the
// flags included.
aErr EntityClass::awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t) {
  ENTITY_LINK(link);
  if (!value) return aErrParam;
  uei u;
  aErr err =
      link->receiveUEI(address, m_impl->command, static_cast<uint8_t>(option), m_impl->index, &u);
  if (err != aErrNone) return err;
  if (u.specifier & 0x80) return u.value.u32 & 0xFF;
  *value = u.value.u32;
  return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
  ENTITY_LINK(link);
  return link->dropMatchingUEIPackets(address, m_impl->command, option, m_impl->index);
}

aErr EntityClass::setStreamEnabled(uint8_t enable) {
  ENTITY_LINK(link);
  // Passes 0xFF as the option, so the whole entity is switched rather than one option.
  return link->enableStream(address, m_impl->command, 0xFF, m_impl->index, enable != 0);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback,
                                         void* user) {
  ENTITY_LINK(link);
  return link->registerStreamCallback(address, m_impl->command, option, m_impl->index, enable,
                                      std::move(callback), user);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* out, size_t capacity, size_t* count) {
  ENTITY_LINK(link);
  // Passes 0xFF for both the option and the trailing selector, the same value setStreamEnabled
  // uses for the option.
  return link->getStreamStatus(address, m_impl->command, 0xFF, m_impl->index, 0xFF, out, capacity,
                               count);
}

// Uses a temporary entity on cmdSTORE, index 0, whose value packs the command into bits 8–15 and
// the index into the low byte. For example, command 0x12 with index 3 sends 0x1203.
aErr EntityClass::storeOperation(uint8_t option) {
  if (!m_impl->module || !m_impl->module->getLink()) return aErrResource;
  EntityClass store;
  store.init(m_impl->module, cmdSTORE, 0);
  return store.setUEI32(option, static_cast<uint32_t>(m_impl->command << 8 | m_impl->index));
}

// The store options are 0 for save, 1 for factory reset and 2 for load.
aErr EntityClass::saveEntityToStore() { return storeOperation(0); }
aErr EntityClass::resetEntityToFactoryDefaults() { return storeOperation(1); }
aErr EntityClass::loadEntityFromStore() { return storeOperation(2); }

}  // namespace Quarkwire
}  // namespace Vantorel
