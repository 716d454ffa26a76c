/*
 * Module owns one Link, made in the constructor and deleted in the destructor, and sends its calls
 * through it. Each successful connect path then runs _autoNetwork, which asks the link for the
 * module address, retrying while it is not ready, and adopts a non-zero answer.
 * connectThroughLinkModule copies the router's spec and config instead, and turns networking mode
 * off so later reconnects keep m_address. Queries send a request to m_address through
 * Link::request, which waits kReplyWaitMS for a reply starting with a given prefix of the request.
 * The reply's length and echoed bytes are then checked.
 */
#include "Module.h"

#include <cstring>

#include "Link_internal.h"
#include "aDebug.h"
#include "aLink.h"
#include "aTime.h"
#include "aUEI.h"

#define CONNECTION_TRACE(...) aDEBUG_PRINTF(aDEBUG_CONNECTION, __VA_ARGS__)

namespace Vantorel {
namespace Quarkwire {

namespace {
// With 5 ms sleeps between attempts, _autoNetwork sleeps at most 15 ms in all.
constexpr int kAddressAttempts = 4;
}

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : m_link(new Link("Link")),
      m_address(address),
      m_networkingMode(networkingMode),
      m_model(model) {}

Module::~Module() { delete m_link; }

aErr Module::_autoNetwork() {
  if (!m_networkingMode || !m_link) return aErrNone;
  aErr err = aErrNotReady;
  uint8_t address = 0;
  int attempts = 0;
  // Only aErrNotReady leads to another attempt; success or any other error ends the loop at once,
  // and no sleep follows the last attempt.
  while (attempts < kAddressAttempts) {
    ++attempts;
    err = m_link->getModuleAddress(&address);
    if (err != aErrNotReady) break;
    if (attempts < kAddressAttempts) aTime_MSSleep(5);
  }
  // The trace fires only when all four attempts ran and the last one failed; an early non-NotReady
  // error returns without it.
  if (attempts == kAddressAttempts && err != aErrNone)
    CONNECTION_TRACE("BOO! Failed to autoNetwork\n");
  // A zero address, as when no attempt produced one, leaves m_address as the caller set it.
  if (address != 0 && address != m_address) m_address = address;
  return err;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
  // connect refuses serial number 0, while discoverAndConnect passes any value on to the link.
  if (serialNumber == 0) return aErrParam;
  return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
  if (!m_link) return aErrInitialization;
  aErr err = m_link->discoverAndConnect(type, serialNumber, m_model);
  return err == aErrNone ? _autoNetwork() : err;
}

aErr Module::connectFromSpec(linkSpec spec) {
  if (!m_link) return aErrInitialization;
  // A connected link returns aErrBusy before its spec is touched.
  if (m_link->isConnected()) return aErrBusy;
  aErr err = m_link->setLinkSpecifier(spec);
  if (err == aErrNone) err = m_link->connect();
  if (err != aErrNone) return err;
  err = _autoNetwork();
  CONNECTION_TRACE("Post autoNetwork err: %d\n", static_cast<int>(err));
  return err;
}

aErr Module::connectThroughLinkModule(Module* router) {
  if (!m_link) return aErrInitialization;
  // Already being connected counts as success here, unlike connectFromSpec.
  if (m_link->isConnected()) return aErrNone;
  if (!router || !router->m_link) return aErrInitialization;
  linkSpec spec;
  aErr err = router->m_link->getLinkSpecifier(&spec);
  if (err != aErrNone) return err;
  aWeaveConfig config;
  err = router->m_link->getConfig(&config);
  if (err == aErrNone) err = m_link->setConfig(config);
  if (err != aErrNone) return err;
  if (config.enabled) {
    // The router is served by a link-sharing server: reach it as that server's client.
    spec.type = AWEAVE;
    spec.ipAddress = config.networkInterface;
    spec.port = config.port;
  }
  err = m_link->setLinkSpecifier(spec);
  if (err == aErrNone) err = m_link->connectThroughLinkModule(*router->m_link);
  // With networking mode off, _autoNetwork returns aErrNone without querying, so reconnect keeps
  // the current address.
  if (err == aErrNone) m_networkingMode = false;
  return err;
}

aErr Module::reconnect() {
  if (!m_link) return aErrInitialization;
  // An engine link that stopped running (the module restarted) is let go, so the connect
  // below makes a new one instead of refusing because one is held.
  if (LinkInternal::of(*m_link)->linkId && !m_link->isConnected()) m_link->disconnect();
  aErr err = m_link->connect();
  return err == aErrNone ? _autoNetwork() : err;
}

aErr Module::disconnect() {
  if (!m_link) return aErrInitialization;
  return m_link->disconnect();
}

bool Module::isConnected() const { return m_link && m_link->isConnected(); }

uint32_t Module::getStatus() const {
  return m_link ? m_link->getStatus() : uint32_t(aLinkStatusPacketError);
}

uint8_t Module::getModuleAddress() const { return m_address; }

void Module::setModuleAddress(uint8_t address) { m_address = address; }

void Module::setNetworkingMode(bool on) { m_networkingMode = on; }

Link* Module::getLink() const { return m_link; }

aErr Module::getLinkSpecifier(linkSpec* out) const {
  if (!m_link) return aErrNotReady;
  return m_link->getLinkSpecifier(out);
}

aErr Module::getConfig(aWeaveConfig* out) const {
  if (!m_link) return aErrNotReady;
  if (!out) return aErrParam;
  return m_link->getConfig(out);
}

aErr Module::setConfig(aWeaveConfig config) {
  if (!m_link) return aErrNotReady;
  return m_link->setConfig(config);
}

aErr Module::enablePacketLog(const char* fileName) {
  if (!m_link) return aErrConfiguration;
  return m_link->enablePacketLog(fileName);
}

aErr Module::disablePacketLog() {
  if (!m_link) return aErrConfiguration;
  return m_link->disablePacketLog();
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
  if (!m_link || !m_link->isConnected()) return aErrConnection;
  // Byte 0 of the request is cmdDEBUG, so the payload may use at most aPACKET_MAX_DATA - 1 bytes;
  // the rest of the buffer is zero-filled.
  if (length > aPACKET_MAX_DATA - 1 || (length && !data)) return aErrParam;
  uint8_t request[aPACKET_MAX_DATA] = {cmdDEBUG};
  if (length) memcpy(request + 1, data, length);
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  // The reply is matched on its first byte only; the full echo is checked below. Example: 3
  // payload bytes send 4, and the reply must be the same 4 bytes.
  aErr err = m_link->request(m_address, request, static_cast<uint8_t>(length + 1), request, 1,
                             kReplyWaitMS, reply, &replyLength);
  if (err != aErrNone) return err;
  if (replyLength != length + 1 || memcmp(reply, request, length + 1u) != 0) return aErrIO;
  return aErrNone;
}

aErr Module::getBuild(uint32_t* build) {
  if (!build) return aErrParam;
  if (!m_link) return aErrInitialization;
  if (!m_link->isConnected()) return aErrConnection;
  const uint8_t request[] = {cmdINFO, 0xFF};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  // The reply must start with {cmdINFO, 0xFF} and hold 6 bytes: the 2 echoed ones, then the 4-byte
  // build read from offset 2.
  aErr err = m_link->request(m_address, request, 2, request, 2, kReplyWaitMS, reply, &replyLength);
  if (err != aErrNone) return err;
  if (replyLength != 6) return aErrSize;
  *build = aUEI_RetrieveInt(&reply[2]);
  return aErrNone;
}

// Sends an information query and checks that the reply (first data byte cmdINFO) has the
// expected length and echoes the request; *answer is the reply's last byte.
aErr Module::infoQuery(const uint8_t* request, uint8_t length, uint8_t replyLength,
                       uint8_t* answer) {
  if (!m_link) return aErrConnection;
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t got = 0;
  aErr err = m_link->request(m_address, request, length, request, 1, kReplyWaitMS, reply, &got);
  if (err != aErrNone) return err;
  // All reply bytes but the last must equal the request. For classQuantity a 3-byte request gets a
  // 4-byte reply, and byte 3 is the count.
  if (got != replyLength || memcmp(reply, request, replyLength - 1u) != 0) return aErrUnknown;
  *answer = reply[replyLength - 1];
  return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // The low six flag bits must be clear and the top two not both set, so only 0x00, 0x40 and 0x80
  // pass.
  if ((flags & 0x3F) || (flags & 0xC0) == 0xC0) return aErrParam;
  const uint8_t request[] = {cmdINFO, 1, command, option, index, flags};
  uint8_t answer = 0;
  aErr err = infoQuery(request, 6, 6, &answer);
  // The answer byte itself is returned as the result code.
  return err != aErrNone ? err : answer;
}

aErr Module::classQuantity(uint8_t command, uint8_t* count) {
  if (!count) return aErrParam;
  *count = 0;
  const uint8_t request[] = {cmdINFO, 4, command};
  return infoQuery(request, 3, 4, count);
}

aErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* count) {
  if (!count) return aErrParam;
  *count = 0;
  const uint8_t request[] = {cmdINFO, 5, command, index};
  return infoQuery(request, 4, 5, count);
}

aErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group) {
  if (!group) return aErrParam;
  *group = 0;
  const uint8_t request[] = {cmdINFO, 6, command, index};
  return infoQuery(request, 4, 5, group);
}

}  // namespace Quarkwire
}  // namespace Vantorel
