// Internals of cross-process calls (not for use outside platform/): the byte
// images of requests and replies, their bounds-checked readers and writers,
// and the marshalling of values by parameter kind.
//
// Every frame on the socket is a 4-byte little-endian body length followed by
// the body. A body starts with a one-byte message type and a 4-byte call id.
// All numbers are little-endian; texts are BSTRs by byte length.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/oleauto.h"

namespace zq::remote::wire {

inline constexpr size_t kFrameHeader = 4;

// The largest request frame a server takes; a larger one ends its connection
// (and a client never sends one). Every argument of the described interfaces
// is a number, a bounded text (a name of at most 255 UTF-16 units, an item
// expression of 500, a folder of 260) or a fixed-size record in a BSTR (the
// largest request of that kind, AddTBDataStreaming with its two 4118-byte
// events, its operation and two actions, stays under 12 KiB), with two
// exceptions: the item list of a read selection by names or aliases
// (SetReadItemsByName/ByAlias: at most 512 bytes per item with its separator,
// plus a 4-byte data scope) and the user data written into a stream file
// (WriteUserData). 16 MiB takes a selection of 32,000 items with names of full
// length (16,512,000 bytes), more than any trend display or export reads at
// once, or 16 MiB of user data.
inline constexpr uint32_t kMaxRequestFrame = 16u << 20;
// Request data a server holds for all its clients together (frames being
// received and frames waiting for the apartment thread): four requests of the
// largest size. Past it the newest connections holding such data are closed.
inline constexpr size_t kMaxBufferedRequests = 4 * size_t{kMaxRequestFrame};
// The largest reply frame a client takes (reads of many records); a larger one
// ends the connection.
inline constexpr uint32_t kMaxReplyFrame = 64u << 20;
inline constexpr int kMaxArrayNesting = 8;  // SAFEARRAYs of VARIANTs holding SAFEARRAYs
inline constexpr size_t kMaxParams = 32;
inline constexpr uint32_t kMaxNames = 64;  // GetIDsOfNames
inline constexpr uint32_t kMaxInvokeArgs = 64;

enum Type : uint8_t {
  kCreate = 1,   // clsid, iid                      -> itf
  kLock = 2,     // i32 +1/-1 (IClassFactory::LockServer)
  kCall = 3,     // obj, owner iid, dispid, member, n, in values
  kQuery = 4,    // obj, iid                        -> itf
  kRelease = 5,  // obj, count (one-way: no reply)
  kIdsOfNames = 6,
  kInvoke = 7,
  kSupportsErrorInfo = 8,  // obj, iid
  kReply = 0x80,           // call id, hr, error object, payload
};

// GUIDs in byte order, for the tables keyed by IID or CLSID.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Interface references.
enum ItfTag : uint8_t {
  kItfNull = 0,
  kItfServerObject = 1,  // u64 id, iid: an object the server exported to this connection
  kItfBackRef = 2,       // u64 id: the receiver's own exported object, passed back
};

class Writer {
 public:
  static constexpr size_t kInitialRoom = 256;
  std::vector<uint8_t> buf;
  // Room for a usual request or reply from the start: no regrowth per value.
  Writer() {
    buf.reserve(kInitialRoom);
    buf.resize(kFrameHeader);
  }
  void u8(uint8_t v) { raw(&v, 1); }
  void u16(uint16_t v) { raw(&v, 2); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void i32(int32_t v) { raw(&v, 4); }
  void f64(double v) { raw(&v, 8); }
  void guid(const GUID& g) {
    u32(g.Data1);
    u16(g.Data2);
    u16(g.Data3);
    raw(g.Data4, 8);
  }
  void raw(const void* p, size_t n) {
    if (n == 0) return;
    size_t at = buf.size();
    buf.resize(at + n);
    std::memcpy(buf.data() + at, p, n);
  }
  void bstr(BSTR s) {
    if (!s) {
      u8(0);
      return;
    }
    u8(1);
    uint32_t n = SysStringByteLen(s);
    u32(n);
    raw(s, n);
  }
  // Fills in the body length; the frame is then buf.
  std::vector<uint8_t>& frame() {
    uint32_t n = static_cast<uint32_t>(buf.size() - kFrameHeader);
    std::memcpy(buf.data(), &n, 4);
    return buf;
  }
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool raw(void* out, size_t n) {
    if (n > n_ - pos_) return fail();
    std::memcpy(out, p_ + pos_, n);
    pos_ += n;
    return true;
  }
  bool u8(uint8_t& v) { return raw(&v, 1); }
  bool u16(uint16_t& v) { return raw(&v, 2); }
  bool u32(uint32_t& v) { return raw(&v, 4); }
  bool u64(uint64_t& v) { return raw(&v, 8); }
  bool i32(int32_t& v) { return raw(&v, 4); }
  bool f64(double& v) { return raw(&v, 8); }
  bool guid(GUID& g) { return u32(g.Data1) && u16(g.Data2) && u16(g.Data3) && raw(g.Data4, 8); }
  // A new BSTR (null when the writer sent null). False on a short buffer.
  bool bstr(BSTR& out) {
    out = nullptr;
    uint8_t present = 0;
    if (!u8(present)) return false;
    if (present > 1) return fail();
    if (!present) return true;
    uint32_t n = 0;
    if (!u32(n) || n > n_ - pos_) return fail();
    out = SysAllocStringByteLen(reinterpret_cast<const char*>(p_ + pos_), n);
    if (!out) return fail();
    pos_ += n;
    return true;
  }
  size_t remaining() const { return n_ - pos_; }
  bool ok() const { return ok_; }
  bool fail() {
    ok_ = false;
    pos_ = n_;
    return false;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// How interface pointers are written and read: differs between the client
// and the server side of a connection.
class ItfCodec {
 public:
  // Writes a reference to p (may be null) as an interface iid.
  virtual HRESULT write_itf(Writer& w, IUnknown* p, REFIID iid) = 0;
  // Reads a reference and gives an AddRef'd pointer of interface iid (or null).
  virtual HRESULT read_itf(Reader& r, REFIID iid, void** out) = 0;

 protected:
  ~ItfCodec() = default;
};

// Values. Readers give owned values; on failure nothing is left owned.
HRESULT write_variant(Writer& w, const VARIANT& v, ItfCodec& codec);
HRESULT read_variant(Reader& r, VARIANT& out, ItfCodec& codec);
HRESULT write_safearray(Writer& w, SAFEARRAY* psa, ItfCodec& codec);
HRESULT read_safearray(Reader& r, SAFEARRAY** out, ItfCodec& codec);

// A parameter value: `value` points to the C++ value of the parameter's kind
// (LONG, BSTR, VARIANT, SAFEARRAY*, an interface pointer...).
HRESULT write_value(Writer& w, const disp::ParamDesc& p, const void* value, ItfCodec& codec);
HRESULT read_value(Reader& r, const disp::ParamDesc& p, void* value, ItfCodec& codec);
// Frees an owned value and zeroes it.
void clear_value(const disp::ParamDesc& p, void* value);
// The IID an interface parameter carries.
const GUID& param_iid(const disp::ParamDesc& p);

// The error object of a reply.
void write_error_info(Writer& w, IErrorInfo* info);
// Reads it and sets it as the thread's error object (or clears the slot).
bool read_and_set_error_info(Reader& r);

}  // namespace zq::remote::wire
