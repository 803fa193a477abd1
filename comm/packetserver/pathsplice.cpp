// Path splicing (pathsplice.h).
#include "comm/packetserver/pathsplice.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/messaging/msghandle.h"
#include "comm/packetserver/packetserver.h"
#include "formats/bytes.h"

namespace {

namespace bytes = zq::bytes;
using zc::kPathBufferTooSmall;

// kGetAttributesAll reads the whole identity object; every other request in this file uses
// kGetAttributeSingle with one attribute number from the list below.
constexpr uint8_t kGetAttributesAll = 0x01;
constexpr uint8_t kGetAttributeSingle = 0x0E;
constexpr uint8_t kIdentityClass = 0x01;
constexpr uint8_t kPortClass = 0xF4;
constexpr uint8_t kTcpIpClass = 0xF5;
constexpr uint8_t kLegacyTcpIpClass = 0xAA;
constexpr uint8_t kPortAttrType = 1;
constexpr uint8_t kPortAttrNumber = 2;
constexpr uint8_t kPortClassAttrEntryInstance = 8;
constexpr uint8_t kTcpIpAttrInterface = 5;
constexpr uint8_t kLegacyTcpIpAttrAddress = 1;
// The only port type for which address_translation_check goes on to compare IP addresses; any
// other type ends that check as a match.
constexpr uint16_t kPortTypeEtherNetIP = 4;
// Identity reply: vendor 0-1, device type 2-3, product code 4-5, serial 10-13.
constexpr uint32_t kIdentityReplyMin = 14;
// read_identity views at most this many reply bytes; every field it reads lies within the first
// kIdentityReplyMin.
constexpr uint32_t kIdentityReplyRoom = 90;
constexpr size_t kIdentityVendorAt = 0;
constexpr size_t kIdentityDeviceTypeAt = 2;
constexpr size_t kIdentityProductAt = 4;
constexpr size_t kIdentitySerialAt = 10;
// The routing node's answer to a hop to its own link address.
constexpr uint16_t kConnectionFailure = 0x01;
// read_identity maps this general status with exactly this two-byte extended status to
// kPsRoutingFailure, which loopback_check takes as a loopback.
constexpr uint16_t kExtLinkAddressToSelf = 0x0318;
// The legacy TCP/IP object's device.
constexpr uint16_t kLegacyVendor = 1;
// legacy_tcpip_supported reports the legacy object only when vendor, device type and product code
// all match these; the serial is not checked.
constexpr uint16_t kLegacyDeviceType = 12;
constexpr uint16_t kLegacyProductCode = 20;
// Ports the controller decides reflection by when it has no port object.
constexpr uint16_t kSerialPortA = 2;
constexpr uint16_t kSerialPortB = 3;
constexpr uint16_t kSecondBackplanePort = 7;
// Starting room for set_path's text; a longer path is retried once at the length
// QxConcatenatePaths reports.
constexpr uint32_t kFirstPathRoom = 100;
// Room ask gives GetMsgDataRaw for reply data; n comes back as the length kept.
constexpr uint32_t kReplyRoom = 512;

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed 512-byte buffer, so longer messages are cut short, then logs the text as
// one line.
void trace(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogTextNewLine(text);
}

using HandlePtr = MsgHandlePtr;

// Lets ServerPtr delete a packet server both on early returns and at scope end.
struct ServerDeleter {
  void operator()(QxASAAcPacketServer* s) const { delete s; }
};
using ServerPtr = std::unique_ptr<QxASAAcPacketServer, ServerDeleter>;

// One request's outcome: the result, the CIP statuses and the reply data.
struct Answer {
  // Filled by ask: general and extended are set only for kPsCipError and data only for S_OK, so a
  // caller checks hr first.
  HRESULT hr = S_OK;
  uint16_t general = 0;
  std::vector<uint8_t> extended;
  std::vector<uint8_t> data;
};

// A request of service to class/instance[/attribute] through a new
// synchronous handle.
Answer ask(QxASAAcPacketServer* server, uint8_t service, uint8_t cls, uint16_t instance, int attribute) {
  Answer a;
  // Layout: service, path size in 16-bit words (patched below), then a two-byte class segment.
  std::vector<uint8_t> packet = {service, 0, 0x20, cls};
  // An instance up to 255 takes a two-byte segment; a larger one takes four bytes, a pad then the
  // instance low byte first, e.g. 0x0102 becomes 0x25 0x00 0x02 0x01.
  if (instance <= 0xFF) {
    packet.insert(packet.end(), {0x24, static_cast<uint8_t>(instance)});
  } else {
    packet.insert(packet.end(), {0x25, 0x00, static_cast<uint8_t>(instance), static_cast<uint8_t>(instance >> 8)});
  }
  // A negative attribute, as read_identity passes, leaves out the attribute segment.
  if (attribute >= 0) packet.insert(packet.end(), {0x30, static_cast<uint8_t>(attribute)});
  // The size excludes the service and size bytes; e.g. class, 8-bit instance and attribute give 8
  // bytes, so (8 - 2) / 2 = 3 words.
  packet[1] = static_cast<uint8_t>((packet.size() - 2) / 2);
  QxMsgHandle* raw = nullptr;
  // Each request gets its own synchronous handle, held by HandlePtr for the rest of ask.
  if ((a.hr = QxCreateSyncMsgHandle(&raw)) != S_OK) return a;
  HandlePtr handle(raw);
  a.hr = server->GenericPacketSend(handle.get(), packet.data(), static_cast<uint32_t>(packet.size()), 0);
  // A CIP error reply carries its statuses on the handle; up to 64 extended status bytes are
  // copied, none when reading them fails.
  if (a.hr == kPsCipError) {
    a.general = handle->GetGeneralStatus();
    uint8_t ext[64] = {};
    uint32_t n = sizeof ext;
    if (handle->GetExtendedStatus(ext, &n) == S_OK) a.extended.assign(ext, ext + n);
  }
  if (a.hr == S_OK) {
    a.data.resize(kReplyRoom);
    uint32_t n = kReplyRoom;
    // On success n shrinks the buffer to the data length; a read failure replaces hr and leaves no
    // data.
    if (HRESULT hr = handle->GetMsgDataRaw(a.data.data(), &n, nullptr); hr != S_OK) {
      a.hr = hr;
      a.data.clear();
    } else {
      a.data.resize(n);
    }
  }
  return a;
}

// The packet server pointed at the list's path, followed by extra when given.
HRESULT set_path(QxASAAcPacketServer* server, const PathSegList& list, const QxPathSegment* extra) {
  // tail only borrows extra for the concatenation; with no extra it stays empty and the path is
  // the list alone.
  PathSegList tail;
  if (extra) tail.AddTail(const_cast<QxPathSegment*>(extra));
  std::vector<char> text(kFirstPathRoom);
  uint32_t size = kFirstPathRoom;
  HRESULT hr = QxConcatenatePaths(&list, &tail, text.data(), &size);
  // One retry at the length the first call reported; any other failure, or a second too-small
  // result, is returned.
  if (hr == kPathBufferTooSmall) {
    text.assign(size, '\0');
    hr = QxConcatenatePaths(&list, &tail, text.data(), &size);
  }
  if (hr != S_OK) return hr;
  trace("QxSetPathForSplicePath() setting path to \"%s\" ", text.data());
  return server->SetCommunicationsPath(text.data());
}

HRESULT read_identity(QxASAAcPacketServer* server, QxPathSpliceIdentityInfo* out) {
  trace("\nPath-splicing reading identity of module");
  const Answer a = ask(server, kGetAttributesAll, kIdentityClass, 1, -1);
  // A CIP error from the node: a hop to its own link address is kPsRoutingFailure, any other
  // status kPsNotReachable; time-outs and other failures pass through as a.hr.
  if (a.hr == kPsCipError) {
    const bool to_self = a.general == kConnectionFailure && a.extended.size() == 2 &&
                         bytes::get<uint16_t>(std::span<const uint8_t>(a.extended), 0) == kExtLinkAddressToSelf;
    return to_self ? kPsRoutingFailure : kPsNotReachable;
  }
  if (a.hr != S_OK) return a.hr;
  // Fewer bytes than kIdentityReplyMin cannot hold the serial at offsets 10 to 13.
  if (a.data.size() < kIdentityReplyMin) return kPsNoHardwareInfo;
  const std::span<const uint8_t> d(a.data.data(), std::min<size_t>(a.data.size(), kIdentityReplyRoom));
  out->vendorId = bytes::get<uint16_t>(d, kIdentityVendorAt);
  out->deviceType = bytes::get<uint16_t>(d, kIdentityDeviceTypeAt);
  out->productCode = bytes::get<uint16_t>(d, kIdentityProductAt);
  out->serialNumber = bytes::get<uint32_t>(d, kIdentitySerialAt);
  return S_OK;
}

// A u16 attribute of the port object; 0 or another size is 0x8004250B.
HRESULT read_port_u16(QxASAAcPacketServer* server, uint16_t instance, uint8_t attribute, uint16_t* out) {
  const Answer a = ask(server, kGetAttributeSingle, kPortClass, instance, attribute);
  if (a.hr != S_OK) return a.hr;
  if (a.data.size() != 2) return kPsNoHardwareInfo;
  *out = bytes::get<uint16_t>(std::span<const uint8_t>(a.data), 0);
  // *out is written even when the value is zero, though the result is then a failure.
  return *out == 0 ? kPsNoHardwareInfo : S_OK;
}

HRESULT read_entry_instance(QxASAAcPacketServer* server, uint16_t* instance) {
  trace("\nPath-splicing reading Incoming Port Instance");
  // Instance 0 reads a class-level attribute, giving the instance whose number read_entry_number
  // then reads.
  return read_port_u16(server, 0, kPortClassAttrEntryInstance, instance);
}

HRESULT read_entry_number(QxASAAcPacketServer* server, uint16_t* instance, uint16_t* number) {
  if (HRESULT hr = read_entry_instance(server, instance); hr != S_OK) return hr;
  trace("\nPath-splicing read Incoming Port Number");
  return read_port_u16(server, *instance, kPortAttrNumber, number);
}

HRESULT read_port_type(QxASAAcPacketServer* server, uint16_t instance, uint16_t* type) {
  trace("\nPath-splicing get incoming Port Type");
  const Answer a = ask(server, kGetAttributeSingle, kPortClass, instance, kPortAttrType);
  HRESULT hr = a.hr;
  // Unlike read_port_u16, a zero type is accepted; only a reply that is not two bytes is
  // kPsNoHardwareInfo.
  if (hr == S_OK && a.data.size() != 2) hr = kPsNoHardwareInfo;
  if (hr != S_OK) {
    trace("\nError getting incoming Port Type: 0x%08X", static_cast<unsigned>(hr));
    return hr;
  }
  *type = bytes::get<uint16_t>(std::span<const uint8_t>(a.data), 0);
  trace("\nIncoming port type is %d", *type);
  return S_OK;
}

// The node's own address, least significant byte first on the wire.
HRESULT read_ip_address(QxASAAcPacketServer* server, bool legacy, uint32_t* address) {
  trace(legacy ? "\nPath-splicing reading IP Address from legacy TCP/IP object"
               : "\nPath-splicing reading IP Address from open TCP/IP object");
  // Both objects are read at instance 1, each by its own attribute; only the first four reply
  // bytes are used.
  const Answer a = legacy ? ask(server, kGetAttributeSingle, kLegacyTcpIpClass, 1, kLegacyTcpIpAttrAddress)
                          : ask(server, kGetAttributeSingle, kTcpIpClass, 1, kTcpIpAttrInterface);
  HRESULT hr = a.hr;
  if (hr == S_OK && a.data.size() < 4) hr = kPsNoHardwareInfo;
  if (hr != S_OK) {
    trace("\nError reading IP address: 0x%08X", static_cast<unsigned>(hr));
    return hr;
  }
  *address = bytes::get<uint32_t>(std::span<const uint8_t>(a.data), 0);
  trace("\nIP Address read was %d.%d.%d.%d", static_cast<int>(*address >> 24),
        static_cast<int>((*address >> 16) & 0xFF), static_cast<int>((*address >> 8) & 0xFF),
        static_cast<int>(*address & 0xFF));
  return S_OK;
}

// 0 supported, 1 not, or a failure.
HRESULT legacy_tcpip_supported(QxASAAcPacketServer* server, const PathSegList& W) {
  trace("\nPath-splicing check for legacy TCP/IP object support");
  // W ending on a hop through port 1 is answered 1 at once, with no request sent.
  if (W.GetTail() && W.GetTail()->port == 1) {
    trace("\nLegacy TCP/IP legacy object not supported");
    return 1;
  }
  QxPathSpliceIdentityInfo id;
  if (HRESULT hr = read_identity(server, &id); hr != S_OK) {
    trace("\nError determining if legacy TCP/IP legacy object supported: 0x%08X", static_cast<unsigned>(hr));
    return hr;
  }
  if (id.vendorId == kLegacyVendor && id.deviceType == kLegacyDeviceType && id.productCode == kLegacyProductCode) {
    trace("\nLegacy TCP/IP legacy object supported");
    return 0;
  }
  trace("\nLegacy TCP/IP legacy object not supported");
  return 1;
}

std::string link_text(const QxPathSegment* s) {
  if (!s) return {};
  // Copies at most the link array's size even if linkLength claims more, then cuts at the first
  // NUL, so padding never reaches inet_addr.
  const size_t n = std::min<size_t>(s->linkLength, sizeof s->link);
  std::string t(reinterpret_cast<const char*>(s->link), n);
  return t.substr(0, std::strlen(t.c_str()));
}

// 1 when W names the node's own address (or the entry is no EtherNet/IP
// port), 0 when it does not (address translation or a host name), or a
// failure.
HRESULT address_translation_check(QxASAAcPacketServer* server, const PathSegList& W, uint16_t instance) {
  trace("\nPath-splicing IP address mismatch check");
  // Points the server at W so the reads below go to the node W ends at.
  if (HRESULT hr = set_path(server, W, nullptr); hr != S_OK) return hr;
  uint16_t type = 0;
  bool known = false;
  bool legacy = false;
  // Instance 0 means QxReflectionExists found no port object, so the legacy TCP/IP object is
  // tried; a CIP error on the port type also falls through to it, while other failures are
  // returned.
  if (instance != 0) {
    trace("\nPath-splicing read Incoming Port Type");
    const HRESULT hr = read_port_type(server, instance, &type);
    if (hr == S_OK) {
      known = true;
    } else if (hr != kPsCipError) {
      return hr;
    }
  } else {
    trace("\nPath-splicing port object not supported, force check of legacy TCP/IP object");
  }
  if (!known) {
    trace("\nPath-splicing determine if legacy TCP/IP object is supported");
    const HRESULT r = legacy_tcpip_supported(server, W);
    // A node with neither a port object nor the legacy object returns 1 here, so it counts as a
    // match; negative results are failures.
    if (r != 0) return r;
    trace("\nPath-splicing has determined legacy TCP/IP object is supported");
    type = kPortTypeEtherNetIP;
    legacy = true;
  }
  // Any port type but EtherNet/IP ends the check as a match, with no address to compare.
  if (type != kPortTypeEtherNetIP) return 1;
  const std::string link = link_text(W.GetTail());
  const in_addr_t named = inet_addr(link.c_str());
  // inet_addr accepts only numeric IPv4 text, so a host name, like an empty link, gives 0 and
  // keeps the node in the path.
  if (link.empty() || named == INADDR_NONE) {
    trace("\nTarget device IP address does not match path because hostname specified in path");
    return 0;
  }
  trace("\nPath-splicing read IP address");
  uint32_t own = 0;
  if (HRESULT hr = read_ip_address(server, legacy, &own); hr != S_OK) return hr;
  if (ntohl(named) == own) {
    trace("\nTarget device IP address matches IP address in path");
    return 1;
  }
  trace("\nTarget device IP address does not match IP address in path");
  return 0;
}

// 0 loopback (M's first hop returns to the node before), 1 none, or a failure.
HRESULT loopback_check(QxASAAcPacketServer* server, const PathSegList& W, const PathSegList& M,
                       int returnTimeoutError) {
  trace("\nPath-splicing checking for Loopback");
  trace("Path-splicing reading identity of first node toward module.");
  PathSegList T;
  // T is W without its last hop, ending at the node before W's target; it holds W's segment
  // pointers and only T's own list is changed.
  for (QxPathSegment* s : W.items()) T.AddTail(s);
  const QxPathSegment* last = T.RemoveTail();
  QxPathSegment toward{};
  // toward is built by QxMergePathSegments from W's last hop and M's first, and the first identity
  // request goes over T then toward.
  QxMergePathSegments(last, M.GetHead(), &toward);
  if (HRESULT hr = set_path(server, T, &toward); hr != S_OK) return hr;
  QxPathSpliceIdentityInfo first;
  bool first_timed_out = false;
  HRESULT hr = read_identity(server, &first);
  // A hop to the node's own link address means M's first hop leads back to the node before: the
  // loopback.
  if (hr == kPsRoutingFailure) {
    trace("\nLoopback exists: message status was ACEXT_ADDRESS_TO_SELF_INVALID");
    return 0;
  }
  // With returnTimeoutError 0 a time-out here is only noted, and decided after the node before has
  // been asked.
  if (hr == kPsTimedOut && returnTimeoutError) {
    trace("\nTimeout encountered while checking for Loopback");
    return hr;
  }
  if (hr == kPsTimedOut) {
    first_timed_out = true;
  } else if (hr != S_OK) {
    trace("\nUnexpected error encountered while checking for Loopback: 0x%08X", static_cast<unsigned>(hr));
    return hr;
  }
  trace("\nPath-splicing reading identity of intermediate node toward controller.");
  if (hr = set_path(server, T, nullptr); hr != S_OK) return hr;
  QxPathSpliceIdentityInfo before;
  hr = read_identity(server, &before);
  // A time-out from the node before means no loopback unless the caller asked for time-outs, in
  // which case it is returned below.
  if (hr == kPsTimedOut && !returnTimeoutError) return 1;
  if (hr != S_OK) {
    trace("\nUnexpected error encountered while identifying intermediate node: 0x%08X", static_cast<unsigned>(hr));
    return hr;
  }
  // The node before answered, so the earlier time-out is taken as a loopback.
  if (first_timed_out) {
    trace(
        "\nTimeout encountered while checking for Loopback, indicate loopback because caller doesn't want timeout "
        "returned");
    return 0;
  }
  // Equal vendor, device type, product code and serial mean the first node toward the module is
  // the node before itself.
  if (first == before) {
    trace("\nLoopback exist: identities match");
    return 0;
  }
  trace("\nLoopback does not exist: identities do not match");
  return 1;
}

// The spliced text of W and M (both owned by the caller; hops are taken off
// them as the splice goes).
HRESULT splice_core(QxASAAcPacketServer* server, PathSegListWithDelete& W, PathSegListWithDelete& M,
                    int returnTimeoutError, char* spliced, uint32_t* size, int* ioInWS2AC) {
  *ioInWS2AC = 0;
  // Only the first pass checks at the controller; later passes are at intermediate nodes after
  // hops have been cut.
  int atController = 1;
  while (!W.IsEmpty() && !M.IsEmpty()) {
    // Each pass looks at the node where W ends and M starts: no reflection keeps both paths whole,
    // reflection without loopback merges them there, and reflection with loopback cuts both hops
    // and moves one node back.
    const HRESULT reflection = QxReflectionExists(server, &W, &M, atController);
    if (reflection < 0) return reflection;
    if (reflection == 1) return QxConcatenatePaths(&W, &M, spliced, size);
    const HRESULT loopback = loopback_check(server, W, M, returnTimeoutError);
    if (loopback < 0) return loopback;
    if (loopback == 1) return QxMergePaths(&W, &M, spliced, size);
    // The cut hops come off lists the caller holds, so they are deleted here.
    delete W.RemoveTail();
    delete M.RemoveHead();
    atController = 0;
  }
  // M used up means the module lies on W, so the rest of W is the path; e.g. a three-hop W and
  // two-hop M that loop back twice leave one hop of W with ioInWS2AC 1. W used up leaves the rest
  // of M.
  if (M.IsEmpty()) {
    *ioInWS2AC = W.IsEmpty() ? 0 : 1;
    return QxConvertFromSegListToPath(&W, spliced, size);
  }
  return QxConvertFromSegListToPath(&M, spliced, size);
}

// A binary path's segments appended to list.
HRESULT parse_binary(const BYTE* path, PathSegList* list) { return QxParsePathForSegments(path, list); }

// Path text -> segments.
HRESULT parse_text(const char* text, PathSegList* list) {
  BYTE* hex = nullptr;
  // The hex path is freed whether or not parsing succeeds.
  if (HRESULT hr = QxConvertToHexPath(text, &hex); hr != S_OK) return hr;
  const HRESULT hr = QxParsePathForSegments(hex, list);
  QxFreeHexPath(hex);
  return hr;
}

// The first two bytes, low byte first, are the path's count; a null path counts 0, which
// QxSplicePath takes as a path to the controller itself.
uint32_t path_count(const BYTE* path) { return path ? (uint32_t{path[0]} | uint32_t{path[1]} << 8) : 0; }

// Success and time-out return literals; other results are formatted into the caller's buffer,
// which is returned.
const char* status_text(HRESULT hr, uint32_t size, char* buffer, size_t room) {
  if (hr == S_OK) return "Success";
  if (hr == kPsTimedOut) return "TimeOut";
  if (hr == kPathBufferTooSmall) {
    std::snprintf(buffer, room, "BufferTooSmall, required length = %ul", static_cast<unsigned>(size));
  } else {
    std::snprintf(buffer, room, "0x%08X", static_cast<unsigned>(hr));
  }
  return buffer;
}

// The length (terminator not counted) of the path text of a then b.
uint32_t text_length(const PathSegList& a, const PathSegList& b) {
  // Three characters per unit of the work buffer plus a terminator; a concatenation that fails or
  // does not fit gives 0.
  std::vector<char> text(3 * size_t{zc::kPathWorkBuffer} + 1);
  uint32_t n = static_cast<uint32_t>(text.size());
  if (QxConcatenatePaths(&a, &b, text.data(), &n) != S_OK) return 0;
  return static_cast<uint32_t>(std::strlen(text.data()));
}

}  // namespace

HRESULT QxInitCommForSplicePath(const char* networkType, const char* driverName, const char* ws2acPath,
                                QxASAAcPacketServer** server) {
  if (!networkType || !driverName || !server) return E_INVALIDARG;
  *server = nullptr;
  QxASAAcPacketServer* raw = nullptr;
  if (HRESULT hr = QxCreateASAAcPacketServer(&raw, nullptr); hr != S_OK) return hr;
  // s deletes the server on any failure below; only a fully started server is released to the
  // caller.
  ServerPtr s(raw);
  if (HRESULT hr = s->SetCommParams(networkType, ws2acPath, driverName); hr != S_OK) return hr;
  if (HRESULT hr = s->StartCommunicating(1, nullptr); hr != S_OK) return hr;
  *server = s.release();
  return S_OK;
}

HRESULT QxReflectionExists(QxASAAcPacketServer* server, PathSegList* W, PathSegList* M, int atController) {
  if (!server || !W || !M) return E_INVALIDARG;
  const char* node = atController == 1 ? "the Controller" : "an intermediate node";
  trace("\nPath-splicing checking for Reflection at %s", node);
  // P becomes 0 when the entry port is M's outgoing port, stays 1 for none (also when M is empty),
  // or is kPsCipError for no port object, or a failure.
  HRESULT P = 1;
  uint16_t instance = 0;
  if (!M->IsEmpty()) {
    P = set_path(server, *W, nullptr);
    uint16_t number = 0;
    if (P == S_OK) P = read_entry_number(server, &instance, &number);
    // E.g. a request entering by port 2 and M's first hop leaving by port 2 gives 0.
    if (P == S_OK) P = M->GetHead()->port == number ? 0 : 1;
    // A CIP error means no port object, so instance 0 sends address_translation_check to the
    // legacy TCP/IP object.
    if (P == kPsCipError) instance = 0;
  }
  if (P == 0 || P == kPsCipError) {
    const HRESULT check = address_translation_check(server, *W, instance);
    // 0 means the node's address differs from W's, or W names a host, so the round trip through
    // the node must stay.
    if (check == 0) {
      trace(
          "\nPath-splicing has determined a NAT case exists, a spliced path that takes advantage of reflection "
          "will be created");
      trace("\nReflection does not exists at %s", node);
      return 1;
    }
    // A CIP error from the address check is treated like a match.
    if (check != 1 && check != kPsCipError) return check;
    if (P == 0) {
      trace("\nReflection exists at %s: Incoming port matches outgoing port", node);
      return 0;
    }
    // Without a port object an intermediate node is taken to reflect; only the controller is
    // decided by the hops' ports below.
    if (atController != 1) {
      trace("Reflection exists at %s because Port Object is not supported.", node);
      return 0;
    }
    const QxPathSegment* in = W->GetTail();
    const QxPathSegment* out = M->GetHead();
    if (!in || !out) {
      trace("\nReflection undetermined: Insufficient number of segments in path");
      return E_FAIL;
    }
    if (in->port == kSerialPortA || in->port == kSerialPortB) {
      trace(
          "\nReflection does not exist at Controller: Incoming link is serial. Outgoing port of node before "
          "controller == %d",
          in->port);
      return 1;
    }
    if (out->port == kSecondBackplanePort) {
      trace("\nReflection does not exist at Controller: Controller has two backplanes and Outgoing port == %d",
            in->port);
      return 1;
    }
    trace("\nReflection exists at Controller: Controller Outgoing port = %d", in->port);
    return 0;
  }
  // Failures from set_path or the port reads, other than kPsCipError, end here.
  if (P < 0) {
    trace("\nError determining Reflection at %s: 0x%08X", node, static_cast<unsigned>(P));
    return P;
  }
  trace("\nReflection does not exists at %s", node);
  return P;
}

HRESULT QxSplicePath(const char* networkType, const char* driverName, const char* ws2ac, const BYTE* ac2mod,
                     char* spliced, uint32_t* size, int* ioInWS2AC, int returnTimeoutError, uint32_t timeOut) {
  // A zero room is rejected so the one-byte empty answer below always fits.
  if (!networkType || !driverName || !spliced || !size || *size == 0) return E_INVALIDARG;
  // The caller's room, kept because *size is overwritten with lengths on the way.
  const uint32_t room = *size;
  {
    trace("\nQxSplicePath() invoked.");
    trace("WS2AC = \"%s\" ", ws2ac ? ws2ac : "");
    // Three characters per counted unit plus a terminator, for the trace only; its conversion
    // result is not checked.
    std::vector<char> m(ac2mod ? 3 * size_t{path_count(ac2mod)} + 1 : 1, '\0');
    uint32_t n = static_cast<uint32_t>(m.size());
    if (ac2mod) QxConvertToAsciiPath(ac2mod, m.data(), &n);
    trace("AC2Mod = \"%s\" ", m.data());
    trace(returnTimeoutError ? "returnTimeoutError = true" : "returnTimeoutError = false");
  }
  int io = 0;
  HRESULT hr = S_OK;
  // A null W or one under four characters has no hops to splice, so M's text alone is the answer.
  if (!ws2ac || std::strlen(ws2ac) < 4) {
    trace("\nQxSplicePath: WS2AC is serial direct connect");
    if (ac2mod) {
      hr = QxConvertToAsciiPath(ac2mod, spliced, size);
    } else {
      spliced[0] = '\0';
      *size = 1;
    }
  } else if (path_count(ac2mod) == 0) {
    // An empty or null M targets the controller, so W is copied as it is.
    trace("\nQxSplicePath: Target is the Controller");
    const uint32_t needed = static_cast<uint32_t>(std::strlen(ws2ac)) + 1;
    // needed counts the terminator, e.g. a 20-character W needs 21.
    if (needed > room) {
      *size = needed;
      hr = kPathBufferTooSmall;
    } else {
      std::memcpy(spliced, ws2ac, needed);
      *size = needed;
    }
  } else {
    PathSegListWithDelete W;
    PathSegListWithDelete M;
    hr = parse_text(ws2ac, &W);
    if (hr == S_OK) hr = parse_binary(ac2mod, &M);
    if (hr == S_OK) {
      // A trial concatenation reports kPathBufferTooSmall with the needed length before any device
      // is contacted.
      std::vector<char> scratch(size_t{room} + 1);
      uint32_t n = room + 1;
      hr = QxConcatenatePaths(&W, &M, scratch.data(), &n);
      if (hr == kPathBufferTooSmall) *size = n;
    }
    if (hr == S_OK) {
      QxASAAcPacketServer* raw = nullptr;
      // The server is opened on W, so its requests travel along W; ServerPtr deletes it when this
      // block ends and holds null on failure.
      hr = QxInitCommForSplicePath(networkType, driverName, ws2ac, &raw);
      ServerPtr server(raw);
      if (hr == S_OK && timeOut) server->SetTimeOut(timeOut);
      if (hr == S_OK) hr = splice_core(server.get(), W, M, returnTimeoutError, spliced, size, &io);
    }
  }
  char status[64];
  trace("\nQxSplicePath() complete. Status = %s", status_text(hr, *size, status, sizeof status));
  if (hr == S_OK) {
    trace("Spliced Path = \"%s\" ", spliced);
    if (ioInWS2AC) trace("IOinWS2AC = %s", io ? "TRUE" : "FALSE");
  }
  // ioInWS2AC is 0 on any failure, whatever splice_core set.
  if (ioInWS2AC) *ioInWS2AC = hr == S_OK ? io : 0;
  return hr;
}

HRESULT QxSplicePath(const char* networkType, const char* driverName, const char* ws2ac, const BYTE* ac2mod,
                     char* spliced, uint32_t* size, int* ioInWS2AC, int returnTimeoutError) {
  // The shorter overloads default returnTimeoutError to 1, timeOut to 0 and ioInWS2AC to none.
  return QxSplicePath(networkType, driverName, ws2ac, ac2mod, spliced, size, ioInWS2AC, returnTimeoutError, 0);
}
HRESULT QxSplicePath(const char* networkType, const char* driverName, const char* ws2ac, const BYTE* ac2mod,
                     char* spliced, uint32_t* size, int* ioInWS2AC) {
  return QxSplicePath(networkType, driverName, ws2ac, ac2mod, spliced, size, ioInWS2AC, 1, 0);
}
HRESULT QxSplicePath(const char* networkType, const char* driverName, const char* ws2ac, const BYTE* ac2mod,
                     char* spliced, uint32_t* size) {
  return QxSplicePath(networkType, driverName, ws2ac, ac2mod, spliced, size, nullptr, 1, 0);
}

HRESULT QxSplicePathToBus(const char* networkType, const char* driverName, const char* ws2ac, const BYTE* ac2mod,
                          uint16_t busPort, char* spliced, uint32_t* size, int* busReflected,
                          QxPathSegment* removedSegment) {
  if (!networkType || !driverName || !spliced || !size || *size == 0 || !removedSegment || !busReflected)
    return E_INVALIDARG;
  // bus is a port segment with no link address; withBus and busOnly only borrow its stack address.
  QxPathSegment bus{};
  bus.port = busPort;
  // The room the answer may need.
  uint32_t needed = 1;
  // needed sums the terminator, W's text and M's text with the bus added, checked before any
  // device is contacted.
  if (ws2ac && std::strlen(ws2ac) >= 4) {
    PathSegListWithDelete W;
    if (HRESULT hr = parse_text(ws2ac, &W); hr != S_OK) return hr;
    needed += text_length(W, PathSegList{});
  }
  if (ac2mod) {
    PathSegListWithDelete M;
    if (HRESULT hr = parse_binary(ac2mod, &M); hr != S_OK) return hr;
    PathSegList withBus;
    withBus.AddTail(&bus);
    needed += text_length(M, withBus);
  }
  if (*size < needed) {
    *size = needed;
    return kPathBufferTooSmall;
  }
  const uint32_t room = *size;
  int io = 0;
  uint32_t splicedSize = room;
  // returnTimeoutError 0: a time-out while checking for a loopback counts as one; io tells whether
  // the module lies on W.
  if (HRESULT hr = QxSplicePath(networkType, driverName, ws2ac, ac2mod, spliced, &splicedSize, &io, 0); hr != S_OK) {
    if (hr == kPathBufferTooSmall) *size = splicedSize;
    return hr;
  }
  *busReflected = 0;
  PathSegListWithDelete L;
  // Appends a heap copy of bus, so L never holds the stack segment.
  auto append_bus = [&]() -> HRESULT {
    auto* s = new (std::nothrow) QxPathSegment(bus);
    if (!s) return E_OUTOFMEMORY;
    L.AddTail(s);
    return S_OK;
  };
  // A spliced path under four characters holds no hops, so the path is the bus port alone.
  if (std::strlen(spliced) >= 4) {
    if (HRESULT hr = parse_text(spliced, &L); hr != S_OK) return hr;
    // A module reached through M gets the bus port simply appended after its last hop.
    if (!io && path_count(ac2mod) != 0) {
      if (HRESULT hr = append_bus(); hr != S_OK) return hr;
    } else {
      PathSegList busOnly;
      busOnly.AddTail(&bus);
      // When the module lies on W or the controller is the target, the bus may leave the path's
      // end node by the port its last hop entered, so reflection is checked there with
      // atController 1 on a new server.
      QxASAAcPacketServer* raw = nullptr;
      HRESULT hr = QxInitCommForSplicePath(networkType, driverName, ws2ac, &raw);
      ServerPtr server(raw);
      if (hr == S_OK) hr = QxReflectionExists(server.get(), &L, &busOnly, 1);
      // The server is closed before the path is rebuilt.
      server.reset();
      if (hr < 0) return hr;
      if (hr == 0) *busReflected = 1;
      if (*busReflected) {
        if (L.IsEmpty()) return E_FAIL;
        *removedSegment = *L.GetTail();
        // The reflected hop is kept for the caller and loses its link address, so the path ends at
        // that port, on the bus.
        L.GetTail()->linkLength = 0;
        std::memset(L.GetTail()->link, 0, sizeof L.GetTail()->link);
      } else if (HRESULT b = append_bus(); b != S_OK) {
        return b;
      }
    }
  } else if (HRESULT hr = append_bus(); hr != S_OK) {
    return hr;
  }
  *size = room;
  // The answer is written into the full room checked above.
  return QxConvertFromSegListToPath(&L, spliced, size);
}
