// Path splicing: the workstation's path to a module that a controller
// addresses. W is the workstation-to-controller path (path text); M the
// controller-to-module path (a binary path). The plain answer is W followed
// by M; when M leaves a node back through the port W entered it by, the
// devices along the way are asked (identity, entry port, port type, IP
// address, through a controller packet server opened on W) and the round
// trip is cut out: the node before sends straight to M's first link address
// (reflection), or both hops go when the module lies back towards the
// workstation (loopback). A node whose address differs from the one W names
// (address translation, or a host name in W) is never cut out.
//
// Every step is traced in the packet log. Results: E_INVALIDARG for null
// arguments and a zero room; kPathBufferTooSmall with the length needed
// (terminator included); kPsNoHardwareInfo (0x8004250B) for a reply of the
// wrong size or a zero port; E_FAIL when a path has too few segments to
// decide; kPsTimedOut only when the caller asks for time-outs; otherwise the
// packet server's result. Nothing is thrown across these functions.
#pragma once
#include <cstdint>

#include "comm/messaging/pathseg.h"
#include "platform/types.h"

class QxASAAcPacketServer;

// The identity fields that tell two devices apart.
class QxPathSpliceIdentityInfo {
 public:
  virtual ~QxPathSpliceIdentityInfo() = default;
  bool operator==(const QxPathSpliceIdentityInfo& o) const {
    return vendorId == o.vendorId && deviceType == o.deviceType && productCode == o.productCode &&
           serialNumber == o.serialNumber;
  }

  uint16_t vendorId = 0;
  uint16_t deviceType = 0;
  uint16_t productCode = 0;
  uint32_t serialNumber = 0;
};

// A started controller packet server (no ping data) on ws2acPath; *server is
// the caller's (deleted through its virtual destructor). On failure *server
// stays null.
HRESULT QxInitCommForSplicePath(const char* networkType, const char* driverName, const char* ws2acPath,
                                QxASAAcPacketServer** server);

// The spliced path text of ws2ac and ac2mod into spliced (*size: room in,
// length written or needed out). *ioInWS2AC (optional) is 1 when the module
// lies on W itself. returnTimeoutError 0 takes a time-out while checking for
// a loopback as a loopback; timeOut 0 keeps the packet server's.
HRESULT QxSplicePath(const char* networkType, const char* driverName, const char* ws2ac, const BYTE* ac2mod,
                     char* spliced, uint32_t* size, int* ioInWS2AC, int returnTimeoutError, uint32_t timeOut);
HRESULT QxSplicePath(const char* networkType, const char* driverName, const char* ws2ac, const BYTE* ac2mod,
                     char* spliced, uint32_t* size, int* ioInWS2AC, int returnTimeoutError);
HRESULT QxSplicePath(const char* networkType, const char* driverName, const char* ws2ac, const BYTE* ac2mod,
                     char* spliced, uint32_t* size, int* ioInWS2AC);
HRESULT QxSplicePath(const char* networkType, const char* driverName, const char* ws2ac, const BYTE* ac2mod,
                     char* spliced, uint32_t* size);

// 0 when M's first hop returns through the port W's last hop entered the
// node by (and W names the node's own address), 1 when not, or a negative
// result. atController 1: the node is the controller (where a missing port
// object is decided by the ports of the hops).
HRESULT QxReflectionExists(QxASAAcPacketServer* server, PathSegList* W, PathSegList* M, int atController);

// The path to the bus behind port busPort (a port segment without a link
// address) of the module's node. *busReflected (required) is 1 when the
// spliced path's last hop already crosses that bus: that hop is copied into
// *removedSegment and the path ends on the bus.
HRESULT QxSplicePathToBus(const char* networkType, const char* driverName, const char* ws2ac, const BYTE* ac2mod,
                          uint16_t busPort, char* spliced, uint32_t* size, int* busReflected,
                          QxPathSegment* removedSegment);
