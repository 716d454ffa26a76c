#pragma once
// Discovery internals shared by its enumerations and by the link-sharing server. Not part
// of the library's public interface.

#include <cstdint>
#include <vector>

#include "aDiscovery.h"

// Sets the calling thread's aDiscovery_LastError.
void aDiscovery_SetLastError(aErr err);

// One search's record of the linkSpecs already reported, so that a module heard twice (on
// two interfaces, or in two beacons of one server) reaches the callback once. Two specs
// are the same module when type, serial number, IP address and port are equal.
class aDiscoverySearch {
 public:
  aDiscoverySearch(aDiscoveryModuleFoundProc callback, void* user)
      : callback_(callback), user_(user) {}

  // Hands spec to the callback unless an equal one was offered before in this search.
  // Returns false once the callback has asked to stop.
  bool offer(const linkSpec& spec);

  bool stopped() const { return stopped_; }
  uint8_t accepted() const { return accepted_; }

 private:
  aDiscoveryModuleFoundProc callback_;
  void* user_;
  std::vector<linkSpec> seen_;
  uint8_t accepted_ = 0;
  bool stopped_ = false;
};

// How link-sharing servers are found; the servers (aServer_ZeroMQ) answer on the same terms.
// On the loopback interface a server holds slot j by receiving on port
// aDISCOVERY_PROBE_PORT + j of the group and answers a probe (the 4 magic bytes) with its
// 128-byte linkSpec on aDISCOVERY_ANSWER_PORT + j. On a real interface a searcher
// publishes the beacon probe text and servers publish their linkSpec as beacons.
constexpr uint32_t aDISCOVERY_SLOT_GROUP = 0xE0000007;  // 224.0.0.7, host byte order
constexpr uint16_t aDISCOVERY_PROBE_PORT = 9850;
constexpr uint16_t aDISCOVERY_ANSWER_PORT = 9950;
constexpr int aDISCOVERY_SLOTS = 50;
constexpr uint8_t aDISCOVERY_PROBE_MAGIC[4] = {0xBA, 0xDC, 0xCD, 0xAB};
constexpr int aDISCOVERY_BEACON_PORT = 8585;
constexpr char aDISCOVERY_BEACON_PROBE[] = "Quarkwire2-Discovery";  // sent without the zero
constexpr size_t aDISCOVERY_BEACON_PROBE_SIZE = sizeof aDISCOVERY_BEACON_PROBE - 1;

// A server's answer is used only when it names a networked link kind (AWEAVE_USB ..
// AWEAVE_SERIAL): anything else would make the searcher open a device the sender chose.
// The bytes after the port, unused by those kinds, are cleared. False: ignore the answer.
bool aDiscovery_AcceptServerAnswer(linkSpec* spec);

// The search behind the AWEAVE kinds of aDiscovery_EnumerateModules. The sharing library
// installs it when the program starts; until then those kinds find nothing and
// aDiscovery_LastError says aErrUnimplemented. Returns true.
typedef uint8_t (*aDiscoveryServerSearchProc)(aDiscoveryModuleFoundProc callback, void* user,
                                              uint32_t networkInterface);
bool aDiscovery_SetServerSearch(aDiscoveryServerSearchProc search);
