// Metadata reply readers: query value replies, MUID list replies and full
// query replies back into values and collections, and add request images
// back into collections (metavalue.h). Every reader reads only the bytes it
// is given.
#include <cstring>
#include <memory>

#include "comm/packetserver/metavalue.h"
#include "comm/packetserver/metawire.h"
#include "comm/packetserver/packetserver.h"

using namespace zc::meta;

namespace {

using Span = std::span<const uint8_t>;

// Lets early returns free a partly built collection; release() hands it to the caller.
struct CollectionDeleter {
  void operator()(QxASAAcMetadataValues* c) const { delete c; }
};
using CollectionPtr = std::unique_ptr<QxASAAcMetadataValues, CollectionDeleter>;

// The bytes of a value encoding (IOI, type, data) at `at`; 0 when it does not
// lie inside the bytes or its type is not 1 to 4.
size_t value_size(Span b, size_t at) {
  uint16_t type = 0;
  // Both the IOI and the type word after it must lie inside the bytes.
  if (!zq::bytes::fits(b.size(), at, kIoiBytes) || !get_u16(b, at + kIoiBytes, &type)) return 0;
  // The data starts after the IOI and the 2-byte type. An empty value has no data, so its size is
  // kIoiBytes + 2.
  size_t p = at + kIoiBytes + 2;
  switch (type) {
    case ZoltraComm::kEmpty: break;
    case ZoltraComm::kString: {
      std::string t;
      size_t used = 0;
      if (!get_text(b, p, &t, &used)) return 0;
      p += used;
      break;
    }
    case ZoltraComm::kNumeric: {
      uint16_t dt = 0, count = 0;
      if (!get_u16(b, p, &dt) || !get_u16(b, p + 2, &count)) return 0;
      // Example: a data type of width 4 with count 3 gives 12 data bytes, so 16 bytes follow the
      // type word. A zero count or an unknown width rejects the value.
      const size_t data = size_t{count} * QxASAAcMetadataNumericValue::GetDataTypeByteSize(dt);
      if (data == 0 || !zq::bytes::fits(b.size(), p + 4, data)) return 0;
      p += 4 + data;
      break;
    }
    case ZoltraComm::kObjectReference: {
      uint16_t n = 0;
      if (!get_u16(b, p, &n)) return 0;
      p += 2;
      // Each entry is a name text, an IOI and a qualifier text.
      for (uint16_t i = 0; i < n; ++i) {
        std::string t;
        size_t used = 0;
        if (!get_text(b, p, &t, &used)) return 0;
        p += used;
        if (!zq::bytes::fits(b.size(), p, kIoiBytes)) return 0;
        p += kIoiBytes;
        if (!get_text(b, p, &t, &used)) return 0;
        p += used;
      }
      break;
    }
    default: return 0;
  }
  return p - at;
}

}  // namespace

// The value at `at` (IOI, type, data) added to a collection with the given
// instance and locale; *at moves past it.
struct MetadataReaders {
  // Reads the same layouts as value_size but adds the value to c. *at moves only on success, so a
  // failure leaves the caller's position where it was. A short or malformed encoding gives
  // E_INVALIDARG, an unknown type E_FAIL, and a failure inside the collection returns that call's
  // own result.
  static HRESULT add_value(QxASAAcMetadataValues* c, Span b, size_t* at, uint16_t instance, uint16_t locale) {
    uint16_t ioi[6];
    uint16_t type = 0;
    if (!get_ioi(b, *at, ioi) || !get_u16(b, *at + kIoiBytes, &type)) return E_INVALIDARG;
    size_t p = *at + kIoiBytes + 2;
    HRESULT hr = S_OK;
    switch (type) {
      case ZoltraComm::kEmpty: hr = c->AddEmptyValue(instance, locale, ioi); break;
      case ZoltraComm::kString: {
        std::string text;
        size_t used = 0;
        if (!get_text(b, p, &text, &used)) return E_INVALIDARG;
        p += used;
        uint16_t header = 0;
        // The compression flag is stored with the string, and the string is added as it was read.
        const int packed = QxASAAcMetadataValues::IsStringValueCompressed(text, header, kMetadataClientHeader);
        hr = c->AddStringValue(instance, locale, ioi, text, packed);
        break;
      }
      case ZoltraComm::kNumeric: {
        uint16_t dt = 0, count = 0;
        if (!get_u16(b, p, &dt) || !get_u16(b, p + 2, &count)) return E_INVALIDARG;
        p += 4;
        const size_t data = size_t{count} * QxASAAcMetadataNumericValue::GetDataTypeByteSize(dt);
        // The whole data block is checked to lie inside the bytes before its pointer is passed on.
        if (data == 0 || !zq::bytes::fits(b.size(), p, data)) return E_INVALIDARG;
        uint32_t size = 0;
        hr = c->AddNumericValue(instance, locale, ioi, dt, count, b.data() + p, size);
        p += data;
        break;
      }
      case ZoltraComm::kObjectReference: {
        uint16_t n = 0;
        if (!get_u16(b, p, &n)) return E_INVALIDARG;
        p += 2;
        // The reference value is added first, then its entries; the loop stops at the first entry
        // that does not return S_OK.
        if ((hr = c->AddObjectReferenceValue(instance, locale, ioi)) != S_OK) return hr;
        for (uint16_t i = 0; i < n && hr == S_OK; ++i) {
          std::string name, qualifier;
          uint16_t entry[6];
          size_t used = 0;
          if (!get_text(b, p, &name, &used)) return E_INVALIDARG;
          p += used;
          if (!get_ioi(b, p, entry)) return E_INVALIDARG;
          p += kIoiBytes;
          if (!get_text(b, p, &qualifier, &used)) return E_INVALIDARG;
          p += used;
          hr = c->AddObjectReferenceArrayValue(instance, name, qualifier, entry);
        }
        break;
      }
      default: return E_FAIL;
    }
    if (hr == S_OK) *at = p;
    return hr;
  }

  // Stores the offset just past record `number` and the index number + 1. A later call for that
  // record or a later one starts there instead of walking from the first record.
  static void advance(QxASAAcMetadataDirectIndex& cursor, size_t stream, uint32_t number) {
    cursor.SetStreamIndex(static_cast<uint32_t>(stream));
    cursor.SetValueIndex(number + 1);
  }
  // A count of 0 in the cursor means the count is not known yet; the parsers then read it and
  // store it here.
  static void set_count(QxASAAcMetadataDirectIndex& cursor, uint32_t count) { cursor.SetQueryValueFullCount(count); }
  // An empty collection that needs no started library (a reader's scratch).
  static QxASAAcMetadataValues* scratch() { return new (std::nothrow) QxASAAcMetadataValues(); }
  // The only holder of c, taken out of it.
  static QxASAAcMetadataValueBlob* take_only(QxASAAcMetadataValues* c) {
    // The vector is cleared without deleting its holders, so deleting the scratch collection
    // afterwards leaves the taken holder to the caller. An empty collection gives null.
    QxASAAcMetadataValueBlob* b = c->m_values.empty() ? nullptr : c->m_values.front();
    c->m_values.clear();
    return b;
  }
};

HRESULT QxParseQueryValueReplyData(QxASAAcMetadataValueBlob** out, const std::vector<uint8_t>& reply, uint16_t locale,
                                   uint16_t instance) {
  // *out is null on every failure.
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (reply.empty()) return E_INVALIDARG;
  // Built in a scratch collection, then the holder is taken out of it.
  CollectionPtr scratch(MetadataReaders::scratch());
  if (!scratch) return E_OUTOFMEMORY;
  size_t at = 0;
  // Note the order: the call passes instance before locale. Bytes after the one value are ignored.
  if (HRESULT hr = MetadataReaders::add_value(scratch.get(), reply, &at, instance, locale); hr != S_OK) return hr;
  *out = MetadataReaders::take_only(scratch.get());
  return S_OK;
}

namespace {

// The fields of one record before its value: status (MUID list) or the
// fields a return mask selects (full query).
struct Record {
  // Fields a mask leaves out keep these zeros: a zero target IOI, an empty qualifier and locale 0.
  uint16_t target[6] = {};
  std::string qualifier;
  uint16_t locale = 0;
  uint16_t instance = 0;
  uint32_t muid = 0;
};

// A full query record's selected fields from `at`; false when one is missing.
bool read_selected(Span b, size_t* at, uint16_t mask, Record* r) {
  using Q = QxASAAcMetadataQueryValueFull;
  // Fields are read in a fixed order (target, qualifier, locale, instance, MUID, value). *at is
  // written only when all selected fields are present, and the value is only measured.
  size_t p = *at;
  if (mask & Q::kTargetIOI) {
    if (!get_ioi(b, p, r->target)) return false;
    p += kIoiBytes;
  }
  if (mask & Q::kQualifier) {
    size_t used = 0;
    if (!get_text(b, p, &r->qualifier, &used)) return false;
    p += used;
  }
  if (mask & Q::kLocaleID) {
    if (!get_u16(b, p, &r->locale)) return false;
    p += 2;
  }
  if (mask & Q::kMID) {
    if (!get_u16(b, p, &r->instance)) return false;
    p += 2;
  }
  if (mask & Q::kMUID) {
    if (!get_u32(b, p, &r->muid)) return false;
    p += 4;
  }
  if (mask & Q::kValueBlob) {
    const size_t n = value_size(b, p);
    if (n == 0) return false;
    p += n;
  }
  *at = p;
  return true;
}

// A return mask with none of these bits set would make every record zero bytes long, so the
// parsers reject it.
constexpr uint16_t kSelectable = 0x3F;

}  // namespace

// number is the 0-based record wanted. The count heads the reply and is read only once, then kept
// in the cursor. Records with a nonzero status are only their status byte.
HRESULT QxParseQueryValuesReplyData(QxASAAcMetadataValues** out, uint8_t& status, QxASAAcMetadataDirectIndex& cursor,
                                    uint32_t number, const std::vector<uint8_t>& reply) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  const Span b(reply);
  uint32_t count = cursor.GetQueryValueFullCount();
  if (count == 0) {
    if (!get_u32(b, 0, &count)) return E_INVALIDARG;
    MetadataReaders::set_count(cursor, count);
  }
  if (count == 0 || number >= count) return E_INVALIDARG;
  // Resumes only when the cursor holds an offset and the wanted record is not before it. Example:
  // after record 5 the cursor holds index 6, so a call for 7 skips record 6 and reads 7, while a
  // call for 3 starts again at offset 4.
  const bool resume = cursor.GetStreamIndex() != 0 && number >= cursor.GetValueIndex();
  uint32_t i = resume ? cursor.GetValueIndex() : 0;
  size_t p = resume ? cursor.GetStreamIndex() : 4;
  for (; i <= number; ++i) {
    if (!get_u8(b, p, &status)) return E_INVALIDARG;
    ++p;
    if (status != 0) {
      // status is left set for the caller when the wanted record failed.
      if (i == number) return kPsCipError;
      continue;
    }
    Record r;
    size_t used = 0;
    // These header reads are not checked, so short bytes leave zeros and an empty qualifier. A
    // qualifier that cannot be read still takes its 2-byte length word.
    get_ioi(b, p, r.target);
    p += kIoiBytes;
    get_text(b, p, &r.qualifier, &used);
    p += used ? used : 2;
    get_u16(b, p, &r.locale);
    get_u16(b, p + 2, &r.instance);
    p += 4;
    if (i < number) {
      const size_t n = value_size(b, p);
      if (n == 0) {
        uint16_t type = 0;
        get_u16(b, p + kIoiBytes, &type);
        // A bad encoding of a known type gives E_INVALIDARG; any other type word gives E_FAIL.
        return type >= ZoltraComm::kString && type <= ZoltraComm::kEmpty ? E_INVALIDARG : E_FAIL;
      }
      p += n;
      continue;
    }
    QxASAAcMetadataValues* raw = nullptr;
    // The wanted record becomes a new collection with its own target and qualifier, holding its
    // one value with its instance and locale. The cursor then remembers the position past it.
    if (HRESULT hr = QxCreateASAAcMetadataValues(&raw, r.target, r.qualifier); hr != S_OK) return hr;
    CollectionPtr c(raw);
    if (HRESULT hr = MetadataReaders::add_value(c.get(), b, &p, r.instance, r.locale); hr != S_OK) return hr;
    MetadataReaders::advance(cursor, p, number);
    *out = c.release();
    return S_OK;
  }
  return E_INVALIDARG;
}

// Walks the whole reply once, checking every selected field. count is increased before each record
// is read, so on failure it is the 1-based number of the failing record. An empty reply gives S_OK
// with count 0.
HRESULT QxASAAcMetadataQueryValueFull::ParseReplyData(uint32_t& count, const std::vector<uint8_t>& reply) const {
  count = 0;
  const Span b(reply);
  size_t p = 0;
  while (p < b.size()) {
    ++count;
    Record r;
    if ((m_returnMask & kSelectable) == 0 || !read_selected(b, &p, m_returnMask, &r)) return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT QxASAAcMetadataQueryValueFull::ParseReplyData(std::vector<uint32_t>& muids,
                                                      const std::vector<uint8_t>& reply) const {
  muids.clear();
  // Only a mask with the MUID bit set yields MUIDs.
  if (!(m_returnMask & kMUID)) return E_INVALIDARG;
  uint32_t count = 0;
  // The first pass checks the whole reply, so the second pass, which collects the MUIDs, reads
  // only records already known to be whole.
  if (HRESULT hr = ParseReplyData(count, reply); hr != S_OK) return hr;
  if (count == 0) return E_INVALIDARG;
  size_t p = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Record r;
    if (!read_selected(reply, &p, m_returnMask, &r)) return E_INVALIDARG;
    muids.push_back(r.muid);
  }
  return S_OK;
}

HRESULT QxASAAcMetadataQueryValueFull::ParseReplyData(QxASAAcMetadataValues** out, const std::vector<uint8_t>& reply,
                                                      QxASAAcMetadataDirectIndex& cursor, uint32_t number) const {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // Requires the value bit. The other fields are read without it, so the value can either be
  // skipped with value_size or read with add_value.
  if (!(m_returnMask & kValueBlob)) return E_INVALIDARG;
  uint32_t count = cursor.GetQueryValueFullCount();
  if (count == 0) {
    if (HRESULT hr = ParseReplyData(count, reply); hr != S_OK) return hr;
    if (count == 0) return E_INVALIDARG;
    MetadataReaders::set_count(cursor, count);
  }
  if (number >= count) return E_INVALIDARG;
  // Unlike the query values parser, this resumes whenever the wanted record is at or past the
  // cursor's index, with no test of the stored offset.
  const bool resume = number >= cursor.GetValueIndex();
  size_t p = resume ? cursor.GetStreamIndex() : 0;
  const uint16_t fields = static_cast<uint16_t>(m_returnMask & ~kValueBlob);
  for (uint32_t i = resume ? cursor.GetValueIndex() : 0; i <= number; ++i) {
    Record r;
    if (!read_selected(reply, &p, fields, &r)) return E_INVALIDARG;
    if (i < number) {
      const size_t n = value_size(reply, p);
      if (n == 0) return E_INVALIDARG;
      p += n;
      continue;
    }
    QxASAAcMetadataValues* raw = nullptr;
    if (HRESULT hr = QxCreateASAAcMetadataValues(&raw, r.target, r.qualifier); hr != S_OK) return hr;
    CollectionPtr c(raw);
    // When the mask leaves out the instance, it defaults to 1; a left-out locale stays 0.
    const uint16_t instance = (m_returnMask & kMID) ? r.instance : 1;
    if (HRESULT hr = MetadataReaders::add_value(c.get(), reply, &p, instance, r.locale); hr != S_OK) return hr;
    MetadataReaders::advance(cursor, p, number);
    *out = c.release();
    return S_OK;
  }
  return E_INVALIDARG;
}

// Reads the add request image laid out as DisplayAddMetadataValues shows it. The target and
// qualifier reads are not checked, and a qualifier that cannot be read still takes its 2-byte
// length word.
HRESULT QxCreateASAAcMetadataValues(QxASAAcMetadataValues** out, const std::vector<uint8_t>& image, uint16_t count,
                                    uint16_t instance) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  const Span b(image);
  uint16_t target[6];
  std::string qualifier;
  size_t used = 0;
  get_ioi(b, 0, target);
  get_text(b, kIoiBytes, &qualifier, &used);
  size_t p = kIoiBytes + (used ? used : 2);
  if (count != 1) {
    uint16_t stated = 0;
    // When count is not 1, the image's own count word must equal count.
    if (!get_u16(b, p, &stated) || stated != count) return E_INVALIDARG;
    p += 2;
  }
  QxASAAcMetadataValues* raw = nullptr;
  if (HRESULT hr = QxCreateASAAcMetadataValues(&raw, target, qualifier); hr != S_OK) return hr;
  CollectionPtr c(raw);
  for (uint16_t i = 0; i < count; ++i) {
    // Locale reads are not checked. The instance comes from the image only when count is not 1;
    // otherwise the argument is used.
    uint16_t locale = 0, mid = instance;
    get_u16(b, p, &locale);
    p += 2;
    if (count != 1) {
      get_u16(b, p, &mid);
      p += 2;
    }
    // A failure in any value deletes the whole collection through CollectionPtr, and *out stays
    // null.
    if (HRESULT hr = MetadataReaders::add_value(c.get(), b, &p, mid, locale); hr != S_OK) return hr;
  }
  *out = c.release();
  return S_OK;
}
