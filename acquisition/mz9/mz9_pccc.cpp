// The file-based family's addresses and PCCC messages (mz9_pccc.h).
#include "acquisition/mz9/mz9_pccc.h"

#include <algorithm>
#include <limits>

#include "formats/bytes.h"
#include "formats/pccc_wire.h"

namespace zq::mz9 {

namespace {

// The characters that end one part of a name; DataFileText and parts both cut at the first of
// them, so "N7:0/3" has the data file text "N7".
constexpr std::u16string_view kSeparators = u":.[]/";

// Upper case for ASCII letters only; every other character compares as it is.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Three-way comparison without case over the shorter length; when one text is a prefix of the
// other, the shorter sorts first, so "N" comes before "N7".
int compare_no_case(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = upper(a[i]), y = upper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A leading run of digits as a number (saturated); `otherwise` when the text
// does not start with a digit.
int number(std::u16string_view text, int otherwise) {
  if (text.empty() || !is_digit(text[0])) return otherwise;
  int64_t v = 0;
  for (char16_t c : text) {
    if (!is_digit(c)) break;
    // Clamping at every step keeps v at most INT_MAX, so v * 10 never overflows the int64;
    // "99999999999" gives INT_MAX.
    v = std::min<int64_t>(v * 10 + (c - u'0'), std::numeric_limits<int>::max());
  }
  return int(v);
}

// One part of a name and the kind of its end: 1 after ".", ":", "[" or at
// the end, 2 after "/" or "]" (after "]" one more character is dropped).
struct Part {
  std::u16string_view text;
  int kind = 1;
};

// Example: "MG9:0.DATA[3]/4" gives MG9 (1), 0 (1), DATA (1), 3 (2), 4 (1). The "]" also drops the
// "/" after it, and "T4:1.ACC/5" gives T4, 1, ACC (2), 5. Two separators in a row give an empty
// part, and a separator at the end adds no empty part.
std::vector<Part> parts(std::u16string_view name) {
  std::vector<Part> out;
  while (!name.empty()) {
    const size_t at = name.find_first_of(kSeparators);
    if (at == std::u16string_view::npos) {
      out.push_back({name, 1});
      break;
    }
    const char16_t sep = name[at];
    size_t skip = 1;
    int kind = 1;
    if (sep == u'/') kind = 2;
    if (sep == u']') {
      kind = 2;
      skip = 2;
    }
    out.push_back({name.substr(0, at), kind});
    // When the separator, and the character a "]" drops, reach the end of the name, this stops
    // instead of calling substr past the end ("DATA[3]" ends with "]" as its last character).
    name = at + skip >= name.size() ? std::u16string_view() : name.substr(at + skip);
  }
  return out;
}

// Narrows each character to one byte and clears *ok on NUL or anything above 0x7E. The character
// is still appended, and ok is never set true here, so callers set it first and check it before
// using the text.
std::string ascii(std::u16string_view text, bool* ok) {
  std::string s;
  s.reserve(text.size());
  for (char16_t c : text) {
    if (c == 0 || c > 0x7E) *ok = false;
    s.push_back(char(c));
  }
  return s;
}

// Widens a read's address text, e.g. "T4:1.ACC" to "T4:1"; the text stays unchanged when c is
// absent.
void cut_before(std::string* text, char c) {
  const size_t at = text->find(c);
  if (at != std::string::npos) text->resize(at);
}

// The value of one item of a typed read from the reply's data (after the
// type parameter): false when it lies outside the data or its member is
// unknown.
bool item_value(std::span<const uint8_t> data, uint32_t type, uint32_t size, const TypedRead& read, const Address& a,
                uint32_t* value) {
  // The item's offset is counted from the read's first sub-element (4-byte units for floats, else
  // 2-byte units) or from its first element in units of the element size: a read from N7:2 with
  // size 2 finds N7:5 at (5 - 2) * 2 = 6.
  size_t offset = 0;
  if (read.sub_addressing) {
    if (a.sub < read.first_sub) return false;
    offset = size_t(a.sub - read.first_sub) * (type == pccc::kTypeFloat ? kDwordSize : kWordSize);
  } else {
    if (a.element < read.first_element) return false;
    offset = size_t(a.element - read.first_element) * size;
  }
  uint32_t v = 0;
  // Elements wider than a dword are looked up by member, under its name with the sub-element
  // appended ("DATA[3]"). The member's offset is added, PD files load 32 bits and other files a
  // sign-extended word, and the member's mask is applied.
  if (size > kDwordSize) {
    std::u16string name = a.member;
    if (a.sub >= 0) {
      const std::string sub = std::to_string(a.sub);
      name += u'[';
      name.append(sub.begin(), sub.end());
      name += u']';
    }
    const MZ9ElementInfo* m = MZ9FindMember(read.file_type, name);
    if (!m) return false;
    const size_t at = offset + size_t(m->nOffset);
    if (read.file_type == kMZ9PidFileType) {
      if (!zq::bytes::load(data, at, &v)) return false;
    } else {
      int16_t w = 0;
      if (!zq::bytes::load(data, at, &w)) return false;
      v = uint32_t(int32_t(w));
    }
    v &= m->dwMask;
  } else if (type == pccc::kTypeFloat) {
    if (!zq::bytes::load(data, offset, &v)) return false;
  } else {
    int16_t w = 0;
    if (!zq::bytes::load(data, offset, &w)) return false;
    v = uint32_t(int32_t(w));
  }
  // When the read does not address the bit itself, because it was widened to words or elements,
  // the bit is masked out in place: bit 3 set gives 8, not 1.
  if (!read.bit_addressing && a.has_bit()) v &= 1u << a.bit;
  *value = v;
  return true;
}

}  // namespace

// The text before the first separator, the whole name when it has none, and empty when the name
// starts with a separator.
std::u16string DataFileText(std::u16string_view name) {
  const size_t at = name.find_first_of(kSeparators);
  return std::u16string(at == std::u16string_view::npos ? name : name.substr(0, at));
}

bool ParseAddress(std::u16string_view name, Address* out) {
  const std::vector<Part> p = parts(name);
  // A name needs at least a data file and an element part, and the element part must start with a
  // digit; "N7" alone and "N7:x" are refused.
  if (p.size() < 2 || p[0].text.empty() || p[1].text.empty() || !is_digit(p[1].text[0])) return false;
  Address a;
  a.file = std::u16string(p[0].text);
  a.element = number(p[1].text, 0);
  if (p.size() > 2) {
    // A numeric third part is a bit, so "N7:0/3" and "N7:0.3" both give bit 3; anything else is a
    // member name.
    if (!p[2].text.empty() && is_digit(p[2].text[0])) {
      a.bit = number(p[2].text, kNoBit);
    } else {
      a.member = std::u16string(p[2].text);
      if (p.size() > 3) {
        // A fourth part that ended with "]" is a sub-element, and a fifth part after it is the
        // bit. Otherwise the fourth part is the bit ("T4:1.ACC/5"). A non-numeric part reads as
        // kNoBit in either place.
        const int v = number(p[3].text, kNoBit);
        if (p[3].kind == 1) {
          a.bit = v;
        } else {
          a.sub = v;
          if (p.size() > 4) a.bit = number(p[4].text, kNoBit);
        }
      }
    }
  }
  // The type is looked up from the leading non-digit letters of the file text only: "N7" is looked
  // up as "N".
  size_t letters = 0;
  while (letters < a.file.size() && !is_digit(a.file[letters])) ++letters;
  a.file_type = MZ9FileTypeIndex(std::u16string_view(a.file).substr(0, letters));
  *out = std::move(a);
  return true;
}

bool ParseUsableAddress(std::u16string_view name, Address* out) {
  Address a;
  if (!ParseAddress(name, &a) || a.file_type == kMZ9UnknownFileType) return false;
  size_t letters = 0;
  while (letters < a.file.size() && !is_digit(a.file[letters])) ++letters;
  // The type letters must be followed by a file number: "N" alone and "N7A" are refused.
  if (letters == a.file.size()) return false;
  for (size_t i = letters; i < a.file.size(); ++i)
    if (!is_digit(a.file[i])) return false;
  // -1 (no bit) and kNoBit pass; any other bit must be below kBitLimit.
  if (a.bit != -1 && a.bit != kNoBit && a.bit >= kBitLimit) return false;
  bool ok = true;
  // The whole name, and not only its data file, must be ASCII, because PackRequest sends the name
  // as the text of the request.
  ascii(name, &ok);
  if (!ok) return false;
  *out = std::move(a);
  return true;
}

// A missing sub-element or bit (-1) sorts before any present one, so "N7:0" comes before "N7:0/0",
// and kNoBit (99) sorts after every real bit.
bool SortsBefore(const Address& a, const Address& b) {
  if (int c = compare_no_case(a.file, b.file); c != 0) return c < 0;
  if (a.element != b.element) return a.element < b.element;
  if (int c = compare_no_case(a.member, b.member); c != 0) return c < 0;
  if (a.sub != b.sub) return a.sub < b.sub;
  return a.bit < b.bit;
}

bool PackRequest(std::span<const Address> items, std::span<const std::u16string> names, size_t from, size_t max_bytes,
                 TypedRead* out) {
  if (from >= items.size() || items.size() != names.size()) return false;
  const Address& first = items[from];
  // Bounds the file type before it indexes g_structMZ9FileTypeLen below.
  if (first.file_type < 0 || first.file_type >= kMZ9FileTypeCount) return false;
  TypedRead r;
  bool ok = true;
  // The read asks for data from the first item's name, sent as it stands; later items can only
  // shorten this text.
  r.address = ascii(names[from], &ok);
  if (!ok) return false;
  r.first = r.last = from;
  r.file_type = first.file_type;
  r.first_element = first.element;
  r.first_sub = first.sub;
  r.member_addressing = !first.member.empty();
  r.sub_addressing = first.sub >= 0;
  r.bit_addressing = first.has_bit();
  const size_t element_size = size_t(g_structMZ9FileTypeLen[r.file_type].nElementSize);
  r.count = 1;
  for (size_t i = from + 1; i < items.size(); ++i) {
    const Address& a = items[i];
    // Packing stops at the first item of another data file; items sorted by SortsBefore keep one
    // file's items together.
    if (compare_no_case(a.file, first.file) != 0) break;
    // Each extension is tried on a copy and kept only when its count still fits, so the first item
    // that does not fit leaves the read as it was.
    TypedRead next = r;
    // Within one element: a different member widens the read to whole elements, a different
    // sub-element drops only the bit, and a different bit drops the bit. N7:0/3 then N7:0/5 read
    // the word "N7:0" once, and item_value masks each bit.
    if (a.element == first.element) {
      if (next.member_addressing && compare_no_case(a.member, first.member) != 0) {
        cut_before(&next.address, '.');
        next.member_addressing = next.sub_addressing = next.bit_addressing = false;
      } else if (next.sub_addressing && a.sub != first.sub) {
        if (next.bit_addressing) cut_before(&next.address, '/');
        next.bit_addressing = false;
      } else if (next.bit_addressing && a.bit != first.bit) {
        cut_before(&next.address, '/');
        next.bit_addressing = false;
      }
    } else {
      // Another element: the read covers whole elements from the first.
      if (next.member_addressing) cut_before(&next.address, '.');
      if (next.bit_addressing) cut_before(&next.address, '/');
      next.member_addressing = next.sub_addressing = next.bit_addressing = false;
    }
    // The unit count spans the first to this item: N7:0 to N7:10 gives n = 11.
    const int64_t n =
        next.sub_addressing ? int64_t(a.sub) - next.first_sub + 1 : int64_t(a.element) - first.element + 1;
    // The unit of a sub-element read is the member's word (dword in PD files).
    const size_t unit = next.sub_addressing      ? (r.file_type == kMZ9PidFileType ? kDwordSize : kWordSize)
                        : next.member_addressing ? (r.file_type == kMZ9PidFileType ? kDwordSize : kWordSize)
                                                 : element_size;
    // Stops at an item that would go back (n < 1) or exceed max_bytes. With 2-byte elements and
    // kMaxReadBytes 230, at most 115 elements fit in one read.
    if (n < 1 || uint64_t(n) * unit > max_bytes) break;
    next.count = uint16_t(n);
    next.last = i;
    r = std::move(next);
  }
  *out = std::move(r);
  return true;
}

// Each read starts at the item after the previous read's last. PackRequest always covers its own
// first item, so the loop advances; no items give no reads and true.
bool PackDriver(std::span<const Address> items, std::span<const std::u16string> names, std::vector<TypedRead>* reads) {
  reads->clear();
  for (size_t from = 0; from < items.size();) {
    TypedRead r;
    if (!PackRequest(items, names, from, kMaxReadBytes, &r)) return false;
    from = r.last + 1;
    reads->push_back(std::move(r));
  }
  return true;
}

// The request: requester id, CMD, STS 0, TNS, the typed-read FNC, packet offset 0 and the unit
// count. Then a zero byte, "$" and the address text with a NUL after it, then the unit count
// again.
std::vector<uint8_t> BuildTypedRead(const TypedRead& read, uint16_t tns) {
  std::vector<uint8_t> out;
  zq::bytes::Writer w(&out);
  w.write_bytes(kRequesterId, sizeof kRequesterId);
  w.write<uint8_t>(pccc::kCmdTyped);
  w.write<uint8_t>(pccc::kStsOk);
  w.write<uint16_t>(tns);
  w.write<uint8_t>(pccc::kFncTypedRead);
  w.write<uint16_t>(0);  // packet offset
  w.write<uint16_t>(read.count);
  w.write<uint8_t>(0);
  w.write<uint8_t>('$');
  w.write_bytes(read.address.data(), read.address.size());
  w.write<uint8_t>(0);
  w.write<uint16_t>(read.count);
  return out;
}

// Index 0 or below asks for the summary, and index i for file i - 1. The file number is one byte,
// so only indexes 1 to 256 fit; ReadDirectory caps its requests to match.
std::vector<uint8_t> BuildDirectoryRead(int index, uint16_t tns) {
  std::vector<uint8_t> out;
  zq::bytes::Writer w(&out);
  w.write_bytes(kRequesterId, sizeof kRequesterId);
  w.write<uint8_t>(pccc::kCmdTyped);
  w.write<uint8_t>(pccc::kStsOk);
  w.write<uint16_t>(tns);
  w.write<uint8_t>(pccc::kFncDirectory);
  if (index <= 0) {
    w.write<uint8_t>(pccc::kDirSummary);
    w.write<uint8_t>(0);
  } else {
    w.write<uint8_t>(pccc::kDirFile);
    w.write<uint8_t>(0);
    w.write<uint8_t>(uint8_t(index - 1));
  }
  return out;
}

HRESULT CheckPCCCReply(std::span<const uint8_t> reply, uint16_t tns, size_t* data_at) {
  if (reply.empty()) return kBadPacketSize;
  // L is the first byte of the echoed requester id. For the 7-byte id sent here, the reply needs
  // 13 bytes, with the command at 7, STS at 8, TNS at 9 and data from 11.
  const size_t l = reply[0];
  if (reply.size() < l + kReplyMinAfterId) return kBadPacketSize;
  const uint16_t got = zq::bytes::get<uint16_t>(reply, l + kReplyTnsAt);
  // The size check above keeps the extended status word at L + 4 within the reply when STS is not
  // 0.
  if (reply[l] != kReplyCommand || got != tns) return kBadPacket;
  if (const uint8_t sts = reply[l + kReplyStsAt]; sts != 0)
    return ZQ_HR((uint32_t(sts) << 16) | zq::bytes::get<uint16_t>(reply, l + kReplyDataAt));
  if (data_at) *data_at = l + kReplyDataAt;
  return S_OK;
}

// The high nibble is the type and the low nibble is the size. A nibble from kNibbleExtended up
// means that many extra bytes (nibble - kNibbleExtended) follow, little-endian. The || below reads
// the type's bytes before the size's, and *pos moves only on success.
bool DecodeTypeParameter(std::span<const uint8_t> data, size_t* pos, uint32_t* type, uint32_t* size) {
  uint8_t b = 0;
  if (!zq::bytes::load(data, *pos, &b)) return false;
  size_t at = *pos + 1;
  auto value = [&](uint8_t nibble, uint32_t* out) {
    if (nibble < pccc::kNibbleExtended) {
      *out = nibble;
      return true;
    }
    const size_t n = size_t(nibble - pccc::kNibbleExtended);
    if (n == 0 || n > pccc::kMaxParameterValueBytes || at + n > data.size()) return false;
    *out = 0;
    for (size_t i = 0; i < n; ++i) *out |= uint32_t(data[at + i]) << (8 * i);
    at += n;
    return true;
  };
  if (!value(uint8_t(b >> 4), type) || !value(uint8_t(b & 0x0F), size)) return false;
  *pos = at;
  return true;
}

HRESULT ParseTypedRead(std::span<const uint8_t> reply, uint16_t tns, const TypedRead& read,
                       std::span<const Address> items, std::span<uint32_t> values, std::span<uint8_t> missing) {
  const size_t n = read.last - read.first + 1;
  if (read.last < read.first || read.last >= items.size() || values.size() < n || missing.size() < n)
    return E_INVALIDARG;
  // Every item is marked missing first, so each early return below leaves them all missing.
  std::fill_n(missing.begin(), n, uint8_t(1));
  size_t at = 0;
  if (HRESULT hr = CheckPCCCReply(reply, tns, &at); hr != S_OK) return hr;
  uint32_t type = 0, size = 0;
  if (!DecodeTypeParameter(reply, &at, &type, &size)) return kBadPacketSize;
  // An array's descriptor is followed by that of its elements. At most five descriptors are read
  // after the first, and a sixth array level is refused.
  for (int depth = 0; type == pccc::kTypeArray; ++depth) {
    if (depth > 4 || !DecodeTypeParameter(reply, &at, &type, &size)) return kBadPacketSize;
  }
  // The size is the stride of whole elements in item_value, so 0 is refused.
  if (size == 0) return kBadPacketSize;
  const std::span<const uint8_t> data = reply.subspan(at);
  for (size_t k = 0; k < n; ++k) {
    uint32_t v = 0;
    // An item outside the data, or with an unknown member, stays missing without affecting the
    // others.
    if (item_value(data, type, size, read, items[read.first + k], &v)) {
      values[k] = v;
      missing[k] = 0;
    }
  }
  return S_OK;
}

bool ParseDirectorySummary(std::span<const uint8_t> data, int* requests) {
  uint16_t count = 0;
  if (!zq::bytes::load(data, kWordSize, &count)) return false;
  *requests = int(count) + 1;
  return true;
}

// Files 0 to 2 get fixed names whatever their type, and later files get the table's letters for
// their type plus the file number. A type without letters appends nothing and still returns true.
// Each entry ends with the second word as one raw character.
bool AppendDirectoryEntry(int index, std::span<const uint8_t> data, std::u16string* text) {
  uint16_t second = 0;
  if (!zq::bytes::load(data, kWordSize, &second)) return false;
  size_t at = kDirectoryWordsSize;
  uint32_t type = 0, size = 0;
  if (!DecodeTypeParameter(data, &at, &type, &size)) return false;
  std::u16string entry;
  switch (index) {
    case 1: entry = u"O0,"; break;
    case 2: entry = u"I1,"; break;
    case 3: entry = u"S2,"; break;
    default:
      if (type < uint32_t(kMZ9DataFileTypeNumbers) && pwchMZ9DataFileType[type][0] != 0) {
        const std::string number = std::to_string(index - 1);
        entry = pwchMZ9DataFileType[type];
        entry.append(number.begin(), number.end());
        entry += u',';
      }
      break;
  }
  if (entry.empty()) return true;
  *text += entry;
  *text += char16_t(second);
  return true;
}

}  // namespace zq::mz9
