#pragma once
// Module: one module, reached over its own Link (created with the Module and destroyed with
// it), directly, from a linkSpec, by discovery, or through a routing module whose bus it sits
// on. The module address is the destination of every request of the module's entities.
//
// Results are aErr codes; calls block until the reply arrives or the wait ends (1000 ms per
// reply unless stated otherwise).

#include <cstdint>

#include "Link.h"
#include "aErr.h"
#include "aLinkDescriptor.h"

namespace Vantorel {
namespace Quarkwire {

// Threads: as Link (its requests may come from several threads at once; connecting,
// disconnecting and changing the module address from one thread while no request is in
// flight).
class Module {
 public:
  // Networking mode on: every successful connect asks the module for its address (see
  // connect below). model filters discovery (0: any model).
  explicit Module(uint8_t address, uint8_t model = 0);
  Module(uint8_t address, bool networkingMode, uint8_t model);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Finds the module by serial number (aErrParam for 0) and connects (see
  // Link::discoverAndConnect). In networking mode the module is then asked for its address;
  // a module that does not answer makes the connect report aErrNotReady although the link
  // is up.
  aErr connect(linkType type, uint32_t serialNumber);
  aErr discoverAndConnect(linkType type, uint32_t serialNumber);
  // Connects with the given spec; aErrBusy when connected already.
  aErr connectFromSpec(linkSpec spec);
  // Reaches this module through `router`'s engine link (the router must be connected). The
  // caller then sets this module's address on the router's bus with setModuleAddress;
  // networking mode is switched off so a later reconnect keeps that address. Returns
  // aErrNone without change when connected already.
  aErr connectThroughLinkModule(Module* router);
  // Connects again with the stored spec; an engine link that has stopped running is released
  // first.
  aErr reconnect();
  aErr disconnect();
  bool isConnected() const;
  // The link's status (Link::getStatus): aLinkStatusRunning while it runs,
  // aLinkStatusPacketError without a link.
  uint32_t getStatus() const;

  uint8_t getModuleAddress() const;
  void setModuleAddress(uint8_t address);
  void setNetworkingMode(bool on);
  // The Module's own Link (owned by the Module).
  Link* getLink() const;
  aErr getLinkSpecifier(linkSpec* out) const;
  aErr getConfig(aWeaveConfig* out) const;
  aErr setConfig(aWeaveConfig config);  // aErrMode while connected
  aErr enablePacketLog(const char* fileName);
  aErr disablePacketLog();

  // Echo test: the module returns the bytes (at most 27); aErrIO when they differ.
  aErr debug(const uint8_t* data, uint8_t length);
  aErr getBuild(uint32_t* build);
  // aErrNone when the module implements the typed value; otherwise the module's code.
  // flags: 0, 0x40 (get) or 0x80 (set); anything else is aErrParam.
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  aErr classQuantity(uint8_t command, uint8_t* count);
  aErr subClassQuantity(uint8_t command, uint8_t index, uint8_t* count);
  aErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);

 private:
  aErr _autoNetwork();
  aErr infoQuery(const uint8_t* request, uint8_t length, uint8_t replyLength, uint8_t* answer);

  Link* m_link;
  uint8_t m_address;
  bool m_networkingMode;
  uint8_t m_model;
};

}  // namespace Quarkwire
}  // namespace Vantorel
