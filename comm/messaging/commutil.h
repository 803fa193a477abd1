// Exported functions around the outside communication server: start its
// interface, report its version and the version of the library's own client,
// list its drivers, name the network type of a driver or of a topology
// target, and write communication-server objects and error texts to the
// packet log. Each answers 0x80042533 before the library is started, unless
// its comment says otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "comm/include/zqtypes.h"
#include "platform/types.h"

extern "C" {
// Starts the communication-server interface (again when restart or
// restartAlso is set): S_OK; 0x8004252E when the server refuses (185);
// 0x80042534 for another failure.
HRESULT QxASA_KBL_INIT_OZT(uint32_t maxDefines, int32_t restart, int32_t restartAlso);
// The server's version text (cut to size - 1) and its four numbers. E_INVALIDARG
// for a text with size 0 or neither text nor words; E_FAIL when the server
// gives no version.
HRESULT QxGetTelvaroVersion(char* text, uint32_t size, uint32_t* words);
// The version of the library's own client: "kbl.lib : %d.%02d.%02d.%d" and its
// four numbers; 0x80042517 when the text does not fit.
HRESULT QxGetTelvaroStaticLibraryVersion(char* text, uint32_t size, uint32_t* words);
// The server's text of a code as one packet-log line (nothing for 0 or
// without a packet log).
void QxDisplayKBLErrorString(int32_t code);
// names: count slots of nameSize bytes each (may be null); count: in the
// slots, out the names found; longest: out the longest name + 1. 0x80042000
// when more names were found than slots or a name is longer than nameSize.
HRESULT QxGetListofDriverNames(char** names, uint16_t* count, uint16_t* longest, uint16_t nameSize,
                               int32_t skipDriver23);
// The network-type text of a topology target ("ERROR" when it has none).
const char* QxReturnNavlinNetworkType(const void* target, uint16_t* sourceNetworkType,
                                      uint16_t* destinationNetworkType);
// Logs a station-address block; E_INVALIDARG for null.
HRESULT QxDisplayNavlinDtsaType(const void* dtsa);
// Logs a target and, with withBlock, its station-address block.
HRESULT QxDisplayNavlinTarget(const void* target, int32_t withBlock);
// Reads target bytes from a file (at most 512) and logs them as a target.
HRESULT QxDisplayNavlinTargetFile(const char* fileName, int32_t withBlock);
}

// The server's driver names in list order (the list is emptied first).
HRESULT QxGetDriverNameList(zc::StringList* list);
// The network-type text of a driver ("DF1", "DHP", "ENET", "CNET", "OTHER",
// "ERROR") with its network type, driver id and handle.
const char* QxReturnNetworkType(const char* driverName, uint16_t* networkType, uint16_t* driverId, uint32_t* handle);
const char* QxReturnNetworkType(const char* driverName, uint16_t* networkType, uint16_t* driverId);

namespace zc {

// One entry of the server's driver list, as far as the library reads it.
struct DriverListEntry {
  uint16_t networkType = 0;  // extended entries only
  uint16_t driverId = 0;
  uint16_t dstDriverId = 0;  // extended entries only
  uint32_t handle = 0;       // extended entries only
  uint16_t mtu = 0;          // extended entries only
  std::string serverName;    // extended entries only
  std::string driverName;
};

// Reads one entry of the basic (64 bytes) or extended (128 bytes) form from
// the bytes given; names end at their terminator or at the end of their
// field, whichever comes first. Nothing when the bytes are shorter than the
// entry.
std::optional<DriverListEntry> read_driver_list_entry(std::span<const uint8_t> bytes, bool extended);

// The network-type text of a network type and driver id.
const char* network_type_text(uint16_t networkType, uint16_t driverId);

// Whether the library uses its two fixed drivers instead of the server's
// list (a PCCC protocol with a CNET, ENET or ONET network or the soft
// controller's port options 0 and 9).
bool fixed_driver_list();
// The communication server's driver list into the call log (the interface is
// started); the call log writes it after a call that failed with 181.
void log_driver_list();

}  // namespace zc
