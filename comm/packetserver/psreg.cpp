// Registration with the controller object, the controller's own log and the
// attributes that describe its security and download state.
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/channel.h"
#include "comm/messaging/globals.h"
#include "comm/packetserver/psctlutil.h"
#include "formats/controller_files.h"
#include "formats/enip_wire.h"
#include "platform/com/com.h"
#include "platform/sync/sync.h"

namespace {

namespace ctl = zq::ctlfiles;
namespace rec = zq::ctlrecords;
using zq::bytes::Reader;
using zq::bytes::Writer;

constexpr uint16_t kControllerObject = 0x8E;
constexpr uint16_t kRepositoryClass = 0x378;
constexpr uint16_t kSecurityAuthorityClass = 0x36A;
constexpr uint8_t kRegisterConnection = 0x5C, kStoreLog = 0x5D, kCreateLogEntry = 0x5E, kAddLogForce = 0x5F,
                  kRegisterOperator = 0x63, kRegisterRecord = 0x4B;
constexpr uint16_t kSecurityCodeAttribute = 0x0D, kLogStoreAttribute = 0x14, kDownloadStateAttribute = 0x1A;
constexpr uint32_t kDownloadAborted = 3;
// 500 polls, 100 ms apart, let StoreControllerLog wait at least about 50 seconds for the store to
// finish.
constexpr int kStorePolls = 500;
constexpr DWORD kStorePollMs = 100;

}  // namespace

namespace zc {

// Reads the single u32 of a one-attribute GetAttributesList reply held on handle. A nonzero
// attribute status gives kPsCipError. A reply too short for the status or for the whole entry
// gives kQxENoReply. value is written only on S_OK.
HRESULT read_listed_u32(QxMsgHandle* handle, uint32_t* value) {
  std::vector<uint8_t> data;
  if (HRESULT hr = reply_data(handle, ctl::kReplyArea, &data); hr != S_OK) return hr;
  // The status first; the value only when the whole entry is there.
  uint8_t status = 0;
  if (!zq::bytes::load(std::span<const uint8_t>(data), rec::kListedStatusAt, &status)) return kQxENoReply;
  if (status != 0) return kPsCipError;
  if (data.size() < rec::kListedSize) return kQxENoReply;
  *value = zq::bytes::get<uint32_t>(data, rec::kListedValueAt);
  return S_OK;
}

}  // namespace zc

// One attribute of the controller object on a handle of its own.
static HRESULT controller_attribute(QxASAAcPacketServer* server, uint16_t attribute, uint32_t* value) {
  zc::OwnHandle h;
  if (HRESULT hr = h.make(); hr != S_OK) return hr;
  zc::OwnPath path;
  if (HRESULT hr = zc::make_request_path(&path, kControllerObject, 1); hr != S_OK) return hr;
  // The list is a count followed by attribute ids, here one id, read from instance 1 of the
  // controller object on a handle separate from any of the caller's.
  uint16_t list[2] = {1, attribute};
  if (HRESULT hr = server->GetAttributesList(h.get(), path.get(), list); hr != S_OK) return hr;
  return zc::read_listed_u32(h.get(), value);
}

// Sends three counted strings as one buffer, split into pieces that fit the connection. Each
// request carries the buffer's total size, the piece's offset and the piece itself. With 1000
// bytes and room for 400 per request, the pieces start at 0, 400 and 800. The result is the last
// call's result, so it stays kPsCipError when the final piece got status 6.
HRESULT QxASAAcPacketServer::RegisterConnection(QxMsgHandle* handle, const char16_t* text1, const char16_t* text2,
                                                const char16_t* text3) {
  if (!m_pChannel) return kPsNoChannel;
  if (!handle) return E_INVALIDARG;
  uint32_t connection = 0;
  // The connection id is read before anything is sent and is used only for the log line at the
  // end.
  if (HRESULT hr = m_pChannel->GetConnectionId(&connection); hr != S_OK) return hr;
  std::vector<uint8_t> buffer;
  // Each text is appended with its count, using the limit 0x10000 passed to put_counted. A failure
  // returns before anything is sent.
  for (const char16_t* t : {text1, text2, text3}) {
    if (HRESULT hr = zc::put_counted(&buffer, 0x10000, zc::wide_view(t)); hr != S_OK) return hr;
  }
  const uint32_t size = GetConnectionSize();
  // A connection that cannot carry the two words and a byte of the buffer.
  if (size <= rec::kRegistrationPieceRoom) return E_INVALIDARG;
  const uint32_t total = static_cast<uint32_t>(buffer.size());
  const uint32_t piece = std::min(size - rec::kRegistrationPieceRoom, total);
  HRESULT result = S_OK;
  for (uint32_t offset = 0; offset < total;) {
    const uint32_t n = std::min(piece, total - offset);
    std::vector<uint8_t> d;
    Writer w(&d);
    w.write(total);
    w.write(offset);
    w.write_bytes(buffer.data() + offset, n);
    result = GenericServiceCall_Ex(handle, kRegisterConnection, static_cast<uint16_t>(d.size()), d.data(),
                                   kControllerObject, 1);
    // A piece the controller took in part (status 6) goes on; any other failure ends the transfer.
    if (result != S_OK && !(result == kPsCipError && zc::general_status(handle) == zq::cip::kReplyDataTooLarge)) break;
    // A piece answered with status 6 still advances the offset, so it is not sent again.
    offset += n;
  }
  if (QxASADiagnostics* d = zc::process_diagnostics()) {
    d->LogGenericMessage(zc::format("Connection ID       %08x", connection).c_str(), 1);
  }
  return result;
}

// The payload is only the 4-byte value, sent to instance 1 of the controller object.
HRESULT QxASAAcPacketServer::RegisterOperatorIdentity(QxMsgHandle* handle, const uint32_t* value) {
  if (!handle || !value) return E_INVALIDARG;
  std::vector<uint8_t> d;
  Writer(&d).write(*value);
  return GenericServiceCall_Ex(handle, kRegisterOperator, static_cast<uint16_t>(d.size()), d.data(), kControllerObject,
                               1);
}

// The request is a, b and then length bytes of data. TransferFragmentedWrite writes it in pieces
// to instance 1 of the repository class. The reply's first u32 goes to out when out is given, and
// a reply shorter than 4 bytes gives kQxENoReply.
HRESULT QxASAAcPacketServer::RegisterVelmoraRepositoryRecord(QxMsgHandle* handle, uint16_t a, uint16_t b,
                                                             const uint8_t* data, uint16_t length, uint32_t* out) {
  if (!handle || !data) return E_INVALIDARG;
  std::vector<uint8_t> request;
  Writer w(&request);
  w.write(a);
  w.write(b);
  w.write_bytes(data, length);
  zc::OwnPath path;
  if (HRESULT hr = zc::make_request_path(&path, kRepositoryClass, 1); hr != S_OK) return hr;
  std::vector<uint8_t> reply;
  if (HRESULT hr = TransferFragmentedWrite(handle, kRegisterRecord, path.get(), request, reply, 0, nullptr, nullptr);
      hr != S_OK) {
    return hr;
  }
  Reader r(reply);
  const uint32_t first = r.read<uint32_t>();
  if (!r.ok()) return kQxENoReply;  // the record's number is missing from the reply
  if (out) *out = first;
  return S_OK;
}

// Builds a zero-filled, fixed-size block with a u32 length and the text of each string at fixed
// positions. text1 must be non-empty, and a null text2 counts as empty. A text longer than
// kLogTextMax fails with kQxEBufferTooSmall before anything is sent.
HRESULT QxASAAcPacketServer::CreateControllerLogEntry(QxMsgHandle* handle, const char* text1, const char* text2) {
  if (!handle || !text1 || !text1[0]) return E_INVALIDARG;
  const std::string_view first(text1), second(text2 ? text2 : "");
  if (first.size() > rec::kLogTextMax || second.size() > rec::kLogTextMax) return kQxEBufferTooSmall;
  std::vector<uint8_t> block(rec::kLogEntrySize, 0);
  const std::span<uint8_t> b(block);
  zq::bytes::store<uint32_t>(b, rec::kLogFirstLengthAt, static_cast<uint32_t>(first.size()));
  zq::bytes::store_bytes(b, rec::kLogFirstTextAt, first.data(), first.size());
  zq::bytes::store<uint32_t>(b, rec::kLogSecondLengthAt, static_cast<uint32_t>(second.size()));
  zq::bytes::store_bytes(b, rec::kLogSecondTextAt, second.data(), second.size());
  return GenericServiceCall_Ex(handle, kCreateLogEntry, static_cast<uint16_t>(block.size()), block.data(),
                               kControllerObject, 1);
}

// The text goes out as a counted string limited to the request area. A null or empty text is
// refused.
HRESULT QxASAAcPacketServer::AddControllerLogForce(QxMsgHandle* handle, const char16_t* text) {
  if (!handle || !text || !text[0]) return E_INVALIDARG;
  std::vector<uint8_t> d;
  if (HRESULT hr = zc::put_counted(&d, ctl::kRequestArea, zc::wide_view(text)); hr != S_OK) return hr;
  return GenericServiceCall_Ex(handle, kAddLogForce, static_cast<uint16_t>(d.size()), d.data(), kControllerObject, 1);
}

// Sends the store service with no data. With wait set, it then polls the log-store attribute on a
// second handle until that attribute reads 0. The handle is reset before each poll so every read
// sees only its own reply. A failure building or sending a poll returns at once. After the last
// poll, that poll's read result is returned.
HRESULT QxASAAcPacketServer::StoreControllerLog(QxMsgHandle* handle, int wait) {
  HRESULT hr = GenericServiceCall_Ex(handle, kStoreLog, 0, nullptr, kControllerObject, 1);
  if (hr != S_OK || !wait) return hr;
  zc::OwnPath path;
  if (hr = zc::make_request_path(&path, kControllerObject, 1); hr != S_OK) return hr;
  zc::OwnHandle second;
  if (hr = second.make(); hr != S_OK) return hr;
  uint16_t list[2] = {1, kLogStoreAttribute};
  for (int i = 0; i < kStorePolls; ++i) {
    if (hr = second.reset(); hr != S_OK) return hr;
    if (hr = GetAttributesList(second.get(), path.get(), list); hr != S_OK) return hr;
    uint32_t value = 1;
    hr = zc::read_listed_u32(second.get(), &value);
    if (hr == S_OK && value == 0) return S_OK;
    Sleep(kStorePollMs);
  }
  return hr;
}

// code is zeroed first, so on any failure the caller sees 0.
HRESULT QxASAAcPacketServer::GetControllerSecurityCodeAttribute(uint32_t& code) {
  code = 0;
  if (!m_bCommunicating) return kPsNotCommunicating;
  uint32_t value = 0;
  const HRESULT hr = controller_attribute(this, kSecurityCodeAttribute, &value);
  if (hr == S_OK) code = value;
  return hr;
}

// aborted becomes 1 only when the download-state attribute reads exactly 3.
HRESULT QxASAAcPacketServer::IsControllerDownloadStateAborted(int& aborted) {
  aborted = 0;
  if (!m_bCommunicating) return kPsNotCommunicating;
  uint32_t value = 0;
  const HRESULT hr = controller_attribute(this, kDownloadStateAttribute, &value);
  if (hr == S_OK && value == kDownloadAborted) aborted = 1;
  return hr;
}

// Reads attributes 1 and 2 of a security authority instance, which must be nonzero. When the
// channel reports no connection, one is opened for this read and closed afterwards. Once the read
// itself has succeeded, the close's result is what gets returned. An instance the device does not
// know leaves both outputs empty.
HRESULT QxASAAcPacketServer::GetSecurityAuthorityAttributes(uint32_t instance, std::u16string& identifier,
                                                            std::string& name) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!m_pChannel) return kPsNoChannel;
  if (!instance) return E_INVALIDARG;
  identifier.clear();
  name.clear();
  zc::OwnHandle h;
  if (HRESULT hr = h.make(); hr != S_OK) return hr;
  zc::OwnPath path;
  if (HRESULT hr = zc::make_request_path(&path, kSecurityAuthorityClass, instance); hr != S_OK) return hr;
  // A count of 2, followed by attribute ids 1 and 2.
  uint16_t list[3] = {2, 1, 2};
  uint32_t connection = 0;
  bool opened = false;
  // Only kQxENoConnection opens a connection. Any other result of GetConnectionId goes ahead on
  // the channel as it is.
  if (m_pChannel->GetConnectionId(&connection) == kQxENoConnection) {
    zc::OwnHandle open;
    if (HRESULT hr = open.make(); hr != S_OK) return hr;
    if (HRESULT hr = ForwardOpen(open.get()); FAILED(hr)) return hr;
    opened = true;
  }
  HRESULT hr = GetAttributesList(h.get(), path.get(), list);
  // The general status is taken before the close, which runs on another handle.
  const uint16_t general = zc::general_status(h.get());
  if (hr == kPsCipError && general == zq::cip::kPathDestinationUnknown) hr = S_OK;
  HRESULT closed = S_OK;
  if (opened) {
    zc::OwnHandle close;
    if (close.make() == S_OK) closed = ForwardClose(close.get());
  }
  if (hr != S_OK) return hr;
  // A nonzero general status here can only be the unknown destination turned into S_OK above.
  if (general != 0) return closed;
  // u16 count; attribute 1: u16 id, u16 status, 16-byte GUID; attribute 2:
  // u16 id, u16 status, u16 length and the bytes.
  std::vector<uint8_t> data;
  if (HRESULT rd = zc::reply_data(h.get(), ctl::kReplyArea, &data); rd != S_OK) return rd;
  Reader r(data);
  r.skip(2 + 4);
  GUID guid{};
  guid.Data1 = r.read<uint32_t>();
  guid.Data2 = r.read<uint16_t>();
  guid.Data3 = r.read<uint16_t>();
  r.read_bytes(guid.Data4, sizeof guid.Data4);
  r.skip(4);
  const uint16_t length = r.read<uint16_t>();
  const std::span<const uint8_t> bytes = r.take(length);
  // Reader failures are checked once, after the last read, so a reply that ends early anywhere
  // gives kQxENoReply.
  if (!r.ok()) return kQxENoReply;
  OLECHAR text[40] = {};
  // identifier is set only when the GUID converts into the 40-character buffer. name takes each
  // byte as one char.
  if (StringFromGUID2(guid, text, 40) > 0) identifier = text;
  name.assign(bytes.begin(), bytes.end());
  return closed;
}
