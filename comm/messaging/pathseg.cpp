// Port segments, binary paths and path text (pathseg.h).
#include "comm/messaging/pathseg.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <vector>

#include "comm/core/valueconv.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"

using zc::kPathBufferTooSmall;
using zc::kPathCountBytes;
using zc::kPathSegmentShort;
using zc::kPathTextInvalid;
using zc::kPathWorkBuffer;

namespace {

// Ports 0 to 14 fit in the first byte's low bits; the value 15 there means the real port follows
// as a u16.
constexpr uint8_t kPortInFirstByteLimit = 15;   // ports from 15 on follow as a u16
constexpr uint8_t kLastPortSegmentByte = 0x1F;  // first bytes above are other segment kinds
constexpr uint16_t kHexByteFormat = QX_RADIX_HEX | 1;
constexpr uint32_t kTextBytesPerPathByte = 3;

// Rounds up to an even count, because segments are padded to whole words: 5 becomes 6, and 6 stays
// 6.
uint32_t even(uint32_t n) { return n + (n & 1u); }

// The count is read as a u16 from the path's first kPathCountBytes bytes. Callers treat it as the
// number of path bytes that follow.
uint16_t path_count(const BYTE* path) {
  return zq::bytes::get<uint16_t>(std::span<const uint8_t>(path, kPathCountBytes), 0);
}

// Writes the segments of `list` (in order) into a work buffer as a binary path.
HRESULT binary_of(const PathSegList::Items& list, uint8_t (&work)[kPathWorkBuffer]) {
  // Segments are written after the count field, and the count is filled in once the total is
  // known.
  uint32_t at = kPathCountBytes;
  for (const QxPathSegment* s : list) {
    if (!s) return E_INVALIDARG;
    uint32_t room = kPathWorkBuffer - at;
    if (room < 2) return E_INVALIDARG;  // the path is longer than any path the library carries
    const HRESULT hr = QxHexPathSegment(s, work + at, &room);
    // The work buffer is fixed, so a segment that does not fit means the list is longer than any
    // carried path, which is reported as an invalid argument.
    if (hr == kPathBufferTooSmall) return E_INVALIDARG;
    if (hr != S_OK) return hr;
    at += room;
  }
  // The count stored is the number of segment bytes, not words.
  zq::bytes::store<uint16_t>(std::span<uint8_t>(work, kPathCountBytes), 0, static_cast<uint16_t>(at - kPathCountBytes));
  return S_OK;
}

HRESULT text_of(const PathSegList::Items& list, char* text, uint32_t* size) {
  if (!text || !size || *size == 0) return E_INVALIDARG;
  uint8_t work[kPathWorkBuffer] = {};
  const HRESULT hr = binary_of(list, work);
  if (hr != S_OK) return hr;
  return QxConvertToAsciiPath(work, text, size);
}

}  // namespace

PathSegList::~PathSegList() = default;

// The segment is unlinked but not deleted: PathSegList never frees its items, while
// PathSegListWithDelete deletes them all when it is destroyed.
QxPathSegment* PathSegList::RemoveHead() {
  if (items_.empty()) return nullptr;
  QxPathSegment* s = items_.front();
  items_.pop_front();
  return s;
}

QxPathSegment* PathSegList::RemoveTail() {
  if (items_.empty()) return nullptr;
  QxPathSegment* s = items_.back();
  items_.pop_back();
  return s;
}

PathSegListWithDelete::~PathSegListWithDelete() { DeleteAll(); }

void PathSegListWithDelete::DeleteAll() {
  while (!items_.empty()) delete RemoveHead();
}

HRESULT QxMergePathSegments(const QxPathSegment* a, const QxPathSegment* b, QxPathSegment* out) {
  if (!a || !b || !out) return E_INVALIDARG;
  // The port and b's link are read into locals before out is written, so out may be the same
  // object as a or b.
  const uint16_t port = a->port;
  const uint8_t length = b->linkLength;
  uint8_t link[sizeof out->link];
  std::memcpy(link, b->link, sizeof link);
  out->port = port;
  out->linkLength = length;
  std::memcpy(out->link, link, sizeof link);
  return S_OK;
}

HRESULT QxHexPathSegment(const QxPathSegment* segment, BYTE* buffer, uint32_t* size) {
  if (!segment || !buffer || !size || *size < 2) return E_INVALIDARG;
  const uint16_t port = segment->port;
  const uint32_t link = segment->linkLength;
  const bool wide_port = port >= kPortInFirstByteLimit;
  const bool sized = link != 1;
  // The port byte plus the link bytes, a length byte unless the link is exactly 1 byte, two bytes
  // for a wide port, then rounded to even. Port 1 with a 1-byte link needs 2 bytes; port 2 with a
  // 4-byte link needs 6; port 20 with a 1-byte link needs 4 (0F, the u16 port, the link byte).
  const uint32_t needed = even(link + 1 + (wide_port ? 2 : 0) + (sized ? 1 : 0));
  if (*size < needed) {
    *size = needed;
    return kPathBufferTooSmall;
  }
  std::vector<uint8_t> out;
  zq::bytes::Writer w(&out);
  w.write<uint8_t>(
      static_cast<uint8_t>((wide_port ? kPortInFirstByteLimit : port) | (sized ? zq::cip::kPortExtendedLink : 0)));
  if (sized) w.write<uint8_t>(static_cast<uint8_t>(link));
  if (wide_port) w.write<uint16_t>(port);
  w.write_bytes(segment->link, link);
  // Adds the pad byte when the segment's length is odd.
  if (out.size() < needed) w.write<uint8_t>(0);
  std::memcpy(buffer, out.data(), needed);
  *size = needed;
  return S_OK;
}

HRESULT QxPathSegmentFromHex(QxPathSegment* out, const BYTE* data, uint32_t* size) {
  if (!out || !data || !size) return E_INVALIDARG;
  const uint32_t available = *size;
  if (available == 0) {
    *size = 2;
    return kPathSegmentShort;
  }
  const std::span<const uint8_t> in(data, available);
  const uint8_t first = in[0];
  // A first byte above 0x1F is another kind of segment: S_FALSE, with *size left unchanged.
  if (first > kLastPortSegmentByte) return S_FALSE;
  const bool wide_port = (first & zq::cip::kPortIdMask) == kPortInFirstByteLimit;
  const bool sized = (first & zq::cip::kPortExtendedLink) != 0;
  uint32_t link = 1;
  uint32_t length = wide_port ? 4 : 2;
  if (sized) {
    // With only one byte available, the link counts as 0, so the length returned is the smallest
    // that could be read.
    link = available >= 2 ? in[1] : 0;
    length += link;
  }
  length = even(length);
  // Short input reports the bytes needed in *size. A sized segment whose length byte is 4 and
  // whose port is narrow needs 6.
  if (available < 2 || length > available) {
    *size = length;
    return kPathSegmentShort;
  }
  uint32_t at = sized ? 2 : 1;
  uint16_t port = first & zq::cip::kPortIdMask;
  if (wide_port) {
    port = zq::bytes::get<uint16_t>(in, at);
    at += 2;
  }
  // The link bytes and, when the segment was padded, the pad byte.
  const uint32_t copied = length - at;
  out->linkLength = static_cast<uint8_t>(link);
  out->port = port;
  // The link field is zeroed first, so any bytes beyond the copy read as 0.
  std::memset(out->link, 0, sizeof out->link);
  zq::bytes::load_bytes(in, at, out->link, copied);
  *size = length;
  return S_OK;
}

HRESULT QxConvertToHexPath(const char* text, BYTE** path) {
  if (!text || !path) return E_INVALIDARG;
  *path = nullptr;
  const size_t length = std::strlen(text);
  if (length < 2) return kPathTextInvalid;
  // Each path byte takes 3 characters, with the last taking 2: "01 02 0a" (8 characters) gives 3
  // bytes, and the room is 3 plus the count field.
  const size_t room = (length + 1) / kTextBytesPerPathByte + kPathCountBytes;
  if (room > 0xFFFF + kPathCountBytes) return kPathTextInvalid;  // no u16 count states it
  std::vector<uint8_t> bytes;
  for (size_t at = 0; at < length; at += kTextBytesPerPathByte) {
    // Two digits, then a blank or the end; a group of one digit is refused.
    if (at + 1 >= length) return kPathTextInvalid;
    if (!std::isxdigit(static_cast<unsigned char>(text[at])) ||
        !std::isxdigit(static_cast<unsigned char>(text[at + 1])))
      return kPathTextInvalid;
    // Groups must be separated by single blanks; any other separator refuses the whole text.
    if (at + 2 < length && text[at + 2] != ' ') return kPathTextInvalid;
    const char pair[3] = {text[at], text[at + 1], '\0'};
    uint8_t value = 0;
    const char* end = as_Get_hex(&value, pair, kHexByteFormat, sizeof value);
    // The conversion must use both digits, so the result is exactly one byte.
    if (!end || *end != '\0') return kPathTextInvalid;
    bytes.push_back(value);
  }
  // The caller owns the array and frees it with QxFreeHexPath, which matches this new[].
  BYTE* out = new (std::nothrow) BYTE[room];
  if (!out) return E_OUTOFMEMORY;
  std::memset(out, 0, room);
  const std::span<uint8_t> view(out, room);
  zq::bytes::store<uint16_t>(view, 0, static_cast<uint16_t>(bytes.size()));
  std::memcpy(out + kPathCountBytes, bytes.data(), bytes.size());
  *path = out;
  return S_OK;
}

void QxFreeHexPath(BYTE* path) { delete[] path; }

HRESULT QxConvertToAsciiPath(const BYTE* path, char* text, uint32_t* size) {
  if (!path || !text || !size) return E_INVALIDARG;
  const uint32_t count = path_count(path);
  // An empty path is the empty string and needs one byte for its terminator.
  if (count == 0) {
    if (*size == 0) {
      *size = 1;
      return kPathBufferTooSmall;
    }
    text[0] = '\0';
    *size = 1;
    return S_OK;
  }
  // Three characters per byte, where the terminator takes the place of the last blank: 2 bytes
  // give "01 0a" plus the terminator, 6 in all.
  const uint32_t needed = kTextBytesPerPathByte * count;
  if (*size < needed) {
    *size = needed;
    return kPathBufferTooSmall;
  }
  for (uint32_t i = 0; i < count; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(path[kPathCountBytes + i]));
    text[kTextBytesPerPathByte * i] = pair[0];
    text[kTextBytesPerPathByte * i + 1] = pair[1];
    text[kTextBytesPerPathByte * i + 2] = i + 1 < count ? ' ' : '\0';
  }
  *size = needed;
  return S_OK;
}

HRESULT QxConvertToAsciiPathEx(const BYTE* path, char* text, uint32_t* size) {
  return QxConvertToAsciiPath(path, text, size);
}

HRESULT QxParsePathForSegments(const BYTE* path, PathSegList* list) {
  if (!path || !list) return E_INVALIDARG;
  const uint32_t count = path_count(path);
  uint32_t at = 0;
  // Each segment's length, as returned by QxPathSegmentFromHex, advances the walk. Segments
  // already added stay in the list when a later one fails, and S_FALSE for a segment that is not a
  // port segment also ends the walk.
  while (at < count) {
    auto* s = new (std::nothrow) QxPathSegment{};
    if (!s) return E_OUTOFMEMORY;
    uint32_t length = count - at;
    const HRESULT hr = QxPathSegmentFromHex(s, path + kPathCountBytes + at, &length);
    if (hr != S_OK) {
      delete s;
      return hr;
    }
    list->AddTail(s);
    at += length;
  }
  return S_OK;
}

HRESULT QxConvertFromSegListToPath(const PathSegList* list, char* text, uint32_t* size) {
  if (!list) return E_INVALIDARG;
  return text_of(list->items(), text, size);
}

HRESULT QxConcatenatePaths(const PathSegList* a, const PathSegList* b, char* text, uint32_t* size) {
  if (!a || !b) return E_INVALIDARG;
  // Only the pointers are copied; the segments themselves stay in a and b.
  PathSegList::Items both = a->items();
  both.insert(both.end(), b->items().begin(), b->items().end());
  return text_of(both, text, size);
}

HRESULT QxCreateNewPath(const PathSegList* a, const PathSegList* b, char* text, uint32_t* size) {
  if (!a || !b || a->IsEmpty() || b->IsEmpty() || !a->GetTail() || !b->GetHead()) return E_INVALIDARG;
  // The seam lives on the stack and is used only while the text is built. a's last segment and b's
  // first become one: [p1/l1, p2/l2] and [p3/l3, p4/l4] give [p1/l1, p2/l3, p4/l4].
  QxPathSegment seam{};
  QxMergePathSegments(a->GetTail(), b->GetHead(), &seam);
  PathSegList::Items merged(a->items().begin(), std::prev(a->items().end()));
  merged.push_back(&seam);
  merged.insert(merged.end(), std::next(b->items().begin()), b->items().end());
  return text_of(merged, text, size);
}

HRESULT QxMergePaths(const PathSegList* a, const PathSegList* b, char* text, uint32_t* size) {
  if (!a || !b) return E_INVALIDARG;
  // With an empty list there is no seam to merge, so the other list is written alone.
  if (a->IsEmpty()) return QxConvertFromSegListToPath(b, text, size);
  if (b->IsEmpty()) return QxConvertFromSegListToPath(a, text, size);
  return QxCreateNewPath(a, b, text, size);
}
