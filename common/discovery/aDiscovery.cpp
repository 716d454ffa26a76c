#include "aDiscovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libusb.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "aDebug.h"
#include "aDiscovery_internal.h"
#include "qwusb.h"

// ---------------------------------------------------------------------------------------
// Socket and record helpers of the TCP/IP and USB searches

namespace {

// Interface addresses of the TCP/IP search's sockets are in host byte order.
// Sends one module request (16 bytes, byte 0 = 1) to 232.2.2.2 port 9888 out of the
// interface, from a socket of its own; true when it went out.
bool sTCPIPMultiCast(uint32_t interfaceAddress) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int on = 1;
  bool ok = setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  struct in_addr iface;
  iface.s_addr = htonl(interfaceAddress);
  ok = ok && setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) == 0;
  uint8_t request[16] = {1};
  struct sockaddr_in group {};
  group.sin_family = AF_INET;
  group.sin_port = htons(9888);
  group.sin_addr.s_addr = inet_addr("232.2.2.2");
  ok = ok && sendto(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group),
                    sizeof group) == static_cast<ssize_t>(sizeof request);
  close(s);
  return ok;
}

// A UDP socket bound to the interface (0: every interface), port 9889, address reuse on,
// receives timing out after 2 seconds; the bound address in *address. False (nothing left
// open) on failure.
bool sTCPIPSetupListener(int* sock, struct sockaddr_in* address, uint32_t interfaceAddress) {
  if (!sock || !address) return false;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int on = 1;
  memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_port = htons(9889);
  address->sin_addr.s_addr = htonl(interfaceAddress);
  struct timeval tv {2, 0};
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(s, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    close(s);
    return false;
  }
  *sock = s;
  return true;
}

void sTCPIPCleanup(int sock) {
  if (sock >= 0) close(sock);
}

// The IPv4 address of an IPv4 socket address, host byte order; 0 for anything else.
uint32_t sSockAddrToUint32(const struct sockaddr* address) {
  if (!address || address->sa_family != AF_INET) return 0;
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// Fill a linkSpec from a module's 16-byte answer and its sender (serial number and port
// little-endian in the answer), and for a USB module from its serial number and model.
void sCopyToTCPIPLinkspec(linkSpec* spec, const uint8_t answer[16], linkType type,
                          const struct sockaddr_in* sender) {
  if (!spec || !answer) return;
  spec->type = type;
  spec->module = answer[1];
  spec->router = answer[1];
  spec->port = static_cast<uint32_t>(answer[2] | (answer[3] << 8));
  uint32_t serial = static_cast<uint32_t>(answer[4]) | (static_cast<uint32_t>(answer[5]) << 8) |
                    (static_cast<uint32_t>(answer[6]) << 16) |
                    (static_cast<uint32_t>(answer[7]) << 24);
  spec->serialNumber = serial;
  spec->routerSerialNumber = serial;
  spec->model = answer[12];
  spec->ipAddress = sender ? sender->sin_addr.s_addr : 0;
}

void sCopyToUSBLinkspec(linkSpec* spec, uint32_t serialNumber, uint32_t model) {
  if (!spec) return;
  spec->type = USB;
  spec->serialNumber = serialNumber;
  spec->model = model;
  spec->module = 0;
  spec->router = 0;
  spec->routerSerialNumber = 0;
  spec->usbSerial = serialNumber;
}

thread_local aErr tLastError = aErrNone;

// The search for link-sharing servers, installed by the sharing layer above this one.
std::atomic<aDiscoveryServerSearchProc> gServerSearch{nullptr};

uint8_t sServerSearch(aDiscoveryModuleFoundProc callback, void* user, uint32_t networkInterface) {
  aDiscoveryServerSearchProc search = gServerSearch.load();
  if (!search) {
    aDiscovery_SetLastError(aErrUnimplemented);
    return 0;
  }
  return search(callback, user, networkInterface);
}

// Interfaces a search goes out of: up, able to broadcast, neither loopback nor
// point-to-point nor a bonding member.
bool sSearchableInterface(unsigned flags) {
  return (flags & IFF_UP) && (flags & IFF_BROADCAST) && !(flags & IFF_LOOPBACK) &&
         !(flags & IFF_POINTOPOINT) && !(flags & IFF_SLAVE);
}

// How long answers to the TCP/IP request are collected after the last request went out.
constexpr int kAnswerWindowMs = 2000;

// A module answer is exactly this long; anything else on the port is not an answer.
constexpr size_t kAnswerSize = 16;

// Up to 8 hexadecimal digits (either case) as a number; false for anything else.
bool sParseSerialText(const unsigned char* text, int length, uint32_t* serial) {
  if (length != 8) return false;
  uint32_t value = 0;
  for (int i = 0; i < length; ++i) {
    unsigned char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  *serial = value;
  return true;
}

uint8_t sEnumerateUSB(aDiscoveryModuleFoundProc callback, void* user) {
  libusb_context* context = Quarkwire_libusb_context();
  libusb_device** list = nullptr;
  ssize_t count = context ? libusb_get_device_list(context, &list) : -1;
  if (count < 0) {
    aDiscovery_SetLastError(aErrIO);
    return 0;
  }
  uint8_t accepted = 0;
  bool goOn = true;
  for (ssize_t i = 0; i < count && goOn; ++i) {
    libusb_device* device = list[i];
    if (!is_quarkwire_device(device)) continue;
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) continue;
    // A device another process holds cannot be opened; it is not offered.
    libusb_device_handle* opened = nullptr;
    if (libusb_open(device, &opened) != LIBUSB_SUCCESS) continue;
    unsigned char text[32] = {};
    int length = descriptor.iSerialNumber == 0
                     ? 0
                     : libusb_get_string_descriptor_ascii(opened, descriptor.iSerialNumber,
                                                          text, sizeof text);
    // Closed before the callback, so that the callback may connect to the module.
    libusb_close(opened);
    uint32_t serial = 0;
    if (!sParseSerialText(text, length, &serial)) continue;
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    sCopyToUSBLinkspec(&spec, serial, descriptor.idProduct & 0xFF);
    bool success = false;
    goOn = callback(&spec, &success, user) != 0;
    if (success && accepted < 255) ++accepted;
  }
  libusb_free_device_list(list, 1);
  return accepted;
}

// The host's IPv4 interfaces that a request can go out of (up, multicast-capable, neither
// loopback nor unnumbered), in host byte order. False when the list cannot be read.
bool sRequestInterfaces(std::vector<uint32_t>* out) {
  struct ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  for (struct ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
    uint32_t address = sSockAddrToUint32(i->ifa_addr);
    if (address == INADDR_LOOPBACK || address == INADDR_ANY) continue;
    out->push_back(address);
  }
  freeifaddrs(all);
  return true;
}

uint8_t sEnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* user,
                        uint32_t networkInterface) {
  uint32_t iface = ntohl(networkInterface);
  if (iface == INADDR_LOOPBACK) iface = INADDR_ANY;

  int listener = -1;
  struct sockaddr_in bound;
  if (!sTCPIPSetupListener(&listener, &bound, iface)) {
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "aDiscovery: cannot listen on port 9889\n");
    aDiscovery_SetLastError(aErrIO);
    return 0;
  }

  std::vector<uint32_t> interfaces;
  if (iface != INADDR_ANY || !sRequestInterfaces(&interfaces)) interfaces.assign(1, iface);
  bool sent = false;
  for (uint32_t address : interfaces) {
    if (sTCPIPMultiCast(address)) sent = true;
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "aDiscovery: request through 0x%08X\n", address);
  }
  if (!sent) {
    sTCPIPCleanup(listener);
    aDiscovery_SetLastError(aErrIO);
    return 0;
  }

  // The window is fixed when the last request has gone out: datagrams arriving meanwhile,
  // answers or not, do not extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWindowMs);
  aDiscoverySearch search(callback, user);
  while (!search.stopped()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    struct pollfd ready = {listener, POLLIN, 0};
    int rc = poll(&ready, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    uint8_t answer[kAnswerSize + 1];
    struct sockaddr_in sender;
    socklen_t senderSize = sizeof sender;
    memset(&sender, 0, sizeof sender);
    ssize_t n = recvfrom(listener, answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&sender), &senderSize);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    if (static_cast<size_t>(n) != kAnswerSize || sender.sin_family != AF_INET) {
      aDEBUG_PRINTF(aDEBUG_DISCOVERY, "aDiscovery: ignoring a datagram of %d bytes\n",
                    static_cast<int>(n));
      continue;
    }
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    sCopyToTCPIPLinkspec(&spec, answer, TCPIP, &sender);
    search.offer(spec);
  }
  sTCPIPCleanup(listener);
  return search.accepted();
}

struct SerialSought {
  uint32_t serialNumber;
  linkSpec* found;
};

int cbSNCallback(const linkSpec* spec, bool* success, void* user) {
  auto* sought = static_cast<SerialSought*>(user);
  if (spec->serialNumber != sought->serialNumber) return 1;
  sought->found = aLinkSpec_Copy(spec);
  *success = sought->found != nullptr;
  return 0;
}

int cbFirstCallback(const linkSpec* spec, bool* success, void* user) {
  if (spec->serialNumber == 0) return 1;
  auto** found = static_cast<linkSpec**>(user);
  *found = aLinkSpec_Copy(spec);
  *success = *found != nullptr;
  return 0;
}

}  // namespace

void aDiscovery_SetLastError(aErr err) { tLastError = err; }

bool aDiscovery_SetServerSearch(aDiscoveryServerSearchProc search) {
  gServerSearch.store(search);
  return true;
}

aErr aDiscovery_LastError(void) { return tLastError; }

bool aDiscoverySearch::offer(const linkSpec& spec) {
  if (stopped_) return false;
  for (const linkSpec& s : seen_) {
    if (s.type == spec.type && s.serialNumber == spec.serialNumber &&
        s.ipAddress == spec.ipAddress && s.port == spec.port) {
      return true;
    }
  }
  seen_.push_back(spec);
  bool success = false;
  stopped_ = callback_(&seen_.back(), &success, user_) == 0;
  if (success && accepted_ < 255) ++accepted_;
  return !stopped_;
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                    void* user, uint32_t networkInterface) {
  aDiscovery_SetLastError(aErrNone);
  if (!callback) {
    aDiscovery_SetLastError(aErrParam);
    return 0;
  }
  switch (type) {
    case USB:
      return sEnumerateUSB(callback, user);
    case TCPIP:
      return sEnumerateTCPIP(callback, user, networkInterface);
    case AWEAVE:
    case AWEAVE_USB:
    case AWEAVE_TCPIP:
    case AWEAVE_SERIAL:
      return sServerSearch(callback, user, networkInterface);
    default:
      return 0;
  }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber,
                                uint32_t networkInterface) {
  SerialSought sought = {serialNumber, nullptr};
  aDiscovery_EnumerateModules(type, cbSNCallback, &sought, networkInterface);
  return sought.found;
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  linkSpec* found = nullptr;
  aDiscovery_EnumerateModules(type, cbFirstCallback, &found, networkInterface);
  return found;
}

int aDiscovery_GetIPv4Interfaces(uint32_t* list, int max) {
  if (!list || max <= 0) return 0;
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return 0;
  int count = 0;
  for (struct ifaddrs* i = interfaces; i && count < max; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !sSearchableInterface(i->ifa_flags))
      continue;
    list[count++] = reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Interface Found: %d\n", count);
  }
  freeifaddrs(interfaces);
  aDEBUG_PRINTF(aDEBUG_DISCOVERY, "aDiscovery_GetIPv4Interfaces count: %d\n", count);
  return count;
}

int aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int size) {
  if (!text || size < INET_ADDRSTRLEN) return 0;
  memset(text, 0, static_cast<size_t>(size));
  struct in_addr in;
  in.s_addr = address;
  if (!inet_ntop(AF_INET, &in, text, static_cast<socklen_t>(size))) return 0;
  return static_cast<int>(strlen(text));
}
