#pragma once
// Finding modules. Each enumeration describes every module it finds by a linkSpec (see
// aLinkDescriptor.h: the link kinds, the record and aLinkSpec_Create/Copy/Destroy) and
// hands it to a callback of the caller, which decides whether to accept it and whether
// the enumeration goes on.
//
//   USB     modules on the USB bus (through the process-wide libusb context; the family test
//           is is_quarkwire_device of qwusb.h). A module that another process holds open
//           cannot be opened and is skipped; so is a device whose serial-number string is
//           not exactly eight hexadecimal digits.
//   TCPIP   modules with their own network interface: a UDP request to the multicast group
//           232.2.2.2 port 9888, answered by each module with a 16-byte datagram on port
//           9889. The search ends 2 seconds after the last request went out, whatever
//           arrives meanwhile; a module that answers on several interfaces is reported once.
//   AWEAVE, AWEAVE_USB, AWEAVE_TCPIP, AWEAVE_SERIAL
//           modules served by link-sharing servers (any of the four kinds finds them all;
//           each is offered as AWEAVE_USB, AWEAVE_TCPIP or AWEAVE_SERIAL with the server's
//           address and port). With no particular interface: the servers of this host, by
//           a multicast probe of their slots on the loopback interface (up to a second per
//           server). With an interface: servers on that network, by UDP beacons on port
//           8585, for about 2.2 seconds.
//
// Network interfaces are IPv4 addresses in network byte order (as in struct in_addr); 0
// or 127.0.0.1 means "no particular interface": every interface of the host is searched.
//
// Discovery runs on the caller's thread and keeps no state between calls. Every wait in it
// is bounded: a USB enumeration takes as long as the descriptors take to read, a TCP/IP
// enumeration about 2 seconds.

#include <cstdint>

#include "aErr.h"
#include "aLinkDescriptor.h"

// Called once for every module found, with *success false. Set *success to true to accept
// (count) the module; return non-zero to go on, 0 to stop the enumeration. The linkSpec
// belongs to the enumeration and is valid only during the call: copy it to keep it.
typedef int (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* success, void* user);

// Enumerates the modules reachable by the link kind and returns how many the callback
// accepted (at most 255). USB searches the bus, TCPIP the local network (networkInterface:
// the IPv4 address of the interface to search from, network byte order; 0 means every
// interface). The AWEAVE kinds find link-sharing servers when the program links the
// sharing library, which installs that search. A kind without an enumeration (SERIAL,
// unknown values), a null callback or a failure of the bus or network gives 0. May be
// called from several threads at once; the callback runs on the calling thread.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                    void* user, uint32_t networkInterface);

// The first module of the kind whose serial number is serialNumber, or null when none was
// found. The caller owns the result and releases it with aLinkSpec_Destroy.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber,
                                uint32_t networkInterface);

// The first module of the kind with a non-zero serial number, or null. The caller owns the
// result and releases it with aLinkSpec_Destroy.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// The error of the calling thread's last enumeration that found nothing because it could
// not run: aErrNone after one that ran (even when it found nothing), aErrUnimplemented for
// a kind this build cannot search, aErrParam for a null callback, aErrIO when the bus or
// the network could not be used.
aErr aDiscovery_LastError(void);

// Fills list with at most max IPv4 addresses of the host's interfaces (network byte order),
// in the order the system lists them, and returns how many. A null list or max <= 0: 0.
int aDiscovery_GetIPv4Interfaces(uint32_t* list, int max);

// Writes the dotted form of address (network byte order) into text, which holds size
// bytes, and returns its length. A buffer of fewer than 16 bytes is left untouched: 0.
int aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int size);
