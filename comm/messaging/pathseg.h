// Communication paths as port segments: one segment per hop ("leave through
// port p towards link address a"). A path is held in three forms:
//   - a list of segments (PathSegList);
//   - a binary path: a little-endian u16 byte count, then the encoded port
//     segments;
//   - path text: every byte of the segments as two lower-case hexadecimal
//     digits, bytes separated by one blank ("01 00 02 05"); the count is not
//     written. n bytes need 3n characters of room (the place of the last
//     blank takes the terminator).
//
// Port segment on the wire: a first byte with the port in bits 0-3 (15 when
// the port is 15 or more, the u16 port follows) and bit 4 set when the link
// address is not exactly one byte (a link-size byte follows the first byte);
// then the port word when needed, the link bytes and a zero pad byte when the
// total is odd. Port 1 link 0 is 01 00; port 18 link 5 is 0F 12 00 05.
//
// Sizes: text functions take the room in *size and return the length needed
// (with the terminator) or written. Results: E_INVALIDARG for null arguments,
// a zero room or an empty list where two hops are merged; kPathBufferTooSmall
// with the size needed; kPathSegmentShort when a segment runs past the bytes
// given (its length returned); kPathTextInvalid for path text that is not
// blank-separated two-digit hexadecimal bytes (a last group of one digit
// included); S_FALSE when a binary path holds a segment that is not a port
// segment; E_OUTOFMEMORY. Nothing is thrown across these functions.
#pragma once
#include <cstdint>
#include <list>

#include "platform/types.h"

namespace zc {
constexpr HRESULT kPathSegmentShort = ZQ_HR(0x80042000);
constexpr HRESULT kPathTextInvalid = ZQ_HR(0x80042507);
constexpr HRESULT kPathBufferTooSmall = ZQ_HR(0x80042517);
constexpr uint32_t kPathWorkBuffer = 1024;  // the binary path the list functions build
constexpr uint32_t kPathCountBytes = 2;     // the u16 byte count in front of a binary path
constexpr uint32_t kPathLinkMax = 255;
}  // namespace zc

#pragma pack(push, 1)
// One hop. linkLength is 1 to 255 (0 only for an empty segment); link holds
// the address bytes and, for a segment read from a binary path of odd length,
// the pad byte after them.
struct QxPathSegment {
  uint8_t linkLength;
  uint16_t port;
  uint8_t link[256];
};
#pragma pack(pop)
static_assert(sizeof(QxPathSegment) == 259);

// A list of segments that does not own them: destroying it drops the
// pointers only.
class PathSegList {
 public:
  using Items = std::list<QxPathSegment*>;
  PathSegList() = default;
  PathSegList(const PathSegList&) = delete;
  PathSegList& operator=(const PathSegList&) = delete;
  virtual ~PathSegList();

  void AddTail(QxPathSegment* s) { items_.push_back(s); }
  void AddHead(QxPathSegment* s) { items_.push_front(s); }
  // The segment taken off (null when the list is empty); the caller owns it.
  QxPathSegment* RemoveHead();
  QxPathSegment* RemoveTail();
  QxPathSegment* GetHead() const { return items_.empty() ? nullptr : items_.front(); }
  QxPathSegment* GetTail() const { return items_.empty() ? nullptr : items_.back(); }
  uint32_t GetCount() const { return static_cast<uint32_t>(items_.size()); }
  bool IsEmpty() const { return items_.empty(); }
  const Items& items() const { return items_; }

 protected:
  Items items_;
};

// A list that owns its segments (allocated with new) and deletes them.
class PathSegListWithDelete : public PathSegList {
 public:
  ~PathSegListWithDelete() override;
  // Deletes every segment and empties the list.
  void DeleteAll();
};

extern "C" {

// out = a's port with b's link address.
HRESULT QxMergePathSegments(const QxPathSegment* a, const QxPathSegment* b, QxPathSegment* out);
// The binary form of one segment. *size: room in, length written (or needed)
// out. Fewer than 2 bytes of room: E_INVALIDARG.
HRESULT QxHexPathSegment(const QxPathSegment* segment, BYTE* buffer, uint32_t* size);
// Reads one segment. *size: bytes available in, the segment's length out.
HRESULT QxPathSegmentFromHex(QxPathSegment* out, const BYTE* data, uint32_t* size);

// Path text -> a new binary path (*path owned by the caller, released with
// QxFreeHexPath). *path stays null on failure.
HRESULT QxConvertToHexPath(const char* text, BYTE** path);
void QxFreeHexPath(BYTE* path);
// Binary path -> path text.
HRESULT QxConvertToAsciiPath(const BYTE* path, char* text, uint32_t* size);
HRESULT QxConvertToAsciiPathEx(const BYTE* path, char* text, uint32_t* size);
// Appends a new segment (owned by the list's owner) for each segment of a
// binary path; the segments read before a failure stay in the list.
HRESULT QxParsePathForSegments(const BYTE* path, PathSegList* list);

// List -> path text.
HRESULT QxConvertFromSegListToPath(const PathSegList* list, char* text, uint32_t* size);
// a's segments followed by b's.
HRESULT QxConcatenatePaths(const PathSegList* a, const PathSegList* b, char* text, uint32_t* size);
// a and b merged at the seam: a's last hop takes b's first link address.
// E_INVALIDARG when either list is empty.
HRESULT QxCreateNewPath(const PathSegList* a, const PathSegList* b, char* text, uint32_t* size);
// Merged, or the one that is not empty.
HRESULT QxMergePaths(const PathSegList* a, const PathSegList* b, char* text, uint32_t* size);

}  // extern "C"
