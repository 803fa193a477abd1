// Metadata values, holders and collections, their encoders and the
// compressed string form (metavalue.h).
#include "comm/packetserver/metavalue.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "comm/core/aslock.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/globals.h"
#include "comm/packetserver/metawire.h"
#include "comm/packetserver/packetserver.h"

using namespace zc::meta;

namespace {

// Process-wide; atomic so that a setter on one thread and a factory on
// another never race.
std::atomic<uint16_t> g_maxString{65519};
std::atomic<uint16_t> g_maxName{40};
std::atomic<uint16_t> g_maxQualifier{512};
std::atomic<int> g_displayOption{0};

// One row of the type table: the wire code, the name matched when parsing, the element width in
// bytes and the printf format used when showing one element.
struct DataType {
  uint16_t code;
  const char* name;
  uint16_t size;
  const char* format;
};
// In the order names are looked up.
constexpr DataType kDataTypes[] = {
    {0xC1, "BOOL", 1, "%02xh"},    {0xC2, "SINT", 1, "%02xh"},  {0xD1, "BYTE", 1, "%02xh"},
    {0xC3, "INT", 2, "%04xh"},     {0xD2, "WORD", 2, "%04xh"},  {0xC4, "DINT", 4, "%08xh"},
    {0xCA, "REAL32", 4, "%0.9g"},  {0xD3, "DWORD", 4, "%08xh"}, {0xC5, "LINT", 8, "%016I64xh"},
    {0xCB, "REAL64", 8, "%0.18g"},
};

// Linear scan of kDataTypes by wire code; an unknown code gives nullptr, which callers turn into a
// zero width, empty names or a failed encode.
const DataType* data_type(uint16_t code) {
  for (const auto& t : kDataTypes)
    if (t.code == code) return &t;
  return nullptr;
}

// The largest value wire size a numeric element block may use: 65535 - 18,
// made even.
constexpr uint32_t kElementBytesMax = 65516;

// Deletes and then nulls the pointer, so the holder's destructor can run over all four slots
// without freeing any of them twice.
template <class T>
void destroy(T*& p) {
  delete p;
  p = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Limits.
uint16_t QxMetadataValueLimits::GetMaximumStringValueLength() { return g_maxString; }
// Each getter reads its atomic once, so a concurrent setter is seen either wholly or not at all.
uint16_t QxMetadataValueLimits::GetMaximumNameLength() { return g_maxName; }
uint16_t QxMetadataValueLimits::GetMaximumQualifierLength() { return g_maxQualifier; }
// Clamps to the default maximum, so this limit can be lowered but never raised past the default.
// Returns the previous limit.
uint16_t QxMetadataValueLimits::SetMaximumStringValueLength(uint16_t n) {
  return g_maxString.exchange(std::min(n, GetDefaultMaximumStringValueLength()));
}
// Clamps against the object reference array size limit, because a name that is too long could
// never fit in that array. Returns the previous limit.
uint16_t QxMetadataValueLimits::SetMaximumNameLength(uint16_t n) {
  return g_maxName.exchange(static_cast<uint16_t>(std::min<uint32_t>(n, GetMaximumObjectReferenceArrayValueSize())));
}
// Clamped the same way as the name limit. It also bounds the collection qualifier checked in
// QxCreateASAAcMetadataValues.
uint16_t QxMetadataValueLimits::SetMaximumQualifierLength(uint16_t n) {
  return g_maxQualifier.exchange(
      static_cast<uint16_t>(std::min<uint32_t>(n, GetMaximumObjectReferenceArrayValueSize())));
}
// Restores the three length limits. The compressed string display flag is left as it is.
void QxMetadataValueLimits::Reset() {
  g_maxString = GetDefaultMaximumStringValueLength();
  g_maxName = GetDefaultMaximumNameLength();
  g_maxQualifier = GetDefaultMaximumQualifierLength();
}
// Divides the element byte budget by the type's width. For example, DINT (width 4) gives 65516 / 4
// = 16379, and LINT (width 8) gives 8189. An unknown type gives 0, so any count for it is refused.
uint16_t QxMetadataValueLimits::GetMaximumElementCount(uint16_t type) {
  const uint16_t size = QxASAAcMetadataNumericValue::GetDataTypeByteSize(type);
  return size ? static_cast<uint16_t>(kElementBytesMax / size) : 0;
}
// Only bit 0 of the display option is used. The two functions below set and clear that bit.
int QxMetadataValueLimits::IsCompressedStringValueDisplayed() { return g_displayOption & 1; }
void QxMetadataValueLimits::EnableCompressedStringValueDisplay() { g_displayOption |= 1; }
void QxMetadataValueLimits::DisableCompressedStringValueDisplay() { g_displayOption &= ~1; }

// Returns 0 when all six words match, or else the 1-based position of the first word that differs.
// A null argument also returns 1, so that result cannot be told apart from a mismatch in the first
// word.
int QxCompareMetadataIOIs(const uint16_t* a, const uint16_t* b) {
  if (!a || !b) return 1;
  for (int i = 0; i < 6; ++i)
    if (a[i] != b[i]) return i + 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Values.
QxAMetadataValueBase::QxAMetadataValueBase(uint16_t instance, uint16_t locale, const uint16_t* ioi)
    : m_instance(instance), m_locale(locale) {
  // The IOI is copied only when one is given. The factories refuse a null IOI before they get
  // here.
  if (ioi) std::memcpy(m_ioi, ioi, sizeof m_ioi);
}

// Copies out nothing when the destination is null. Holder methods that pass the caller's pointer
// straight through rely on this.
void QxAMetadataValueBase::GetCachedIOI(uint16_t* ioi) const {
  if (ioi) std::memcpy(ioi, m_ioi, sizeof m_ioi);
}

// Every value encoding starts with this head. The instance is written only when the request's
// count is not 1, so a request that holds a single value carries no instance field.
void QxAMetadataValueBase::WriteHead(std::vector<uint8_t>& out, uint16_t count) const {
  put_u16(out, m_locale);
  if (count != 1) put_u16(out, m_instance);
  put_ioi(out, m_ioi);
  put_u16(out, GetValueType());
}

// Returns the stored text as it is, compressed or not. The flag output, when given, tells the
// caller which form the text is in.
std::string QxASAAcMetadataStringValue::GetStringValue(int* compressed) const {
  if (compressed) *compressed = m_compressed;
  return m_text;
}

// Plain text is returned as stored, with header 0. Compressed text is decoded through
// UncompressStringValue, and header receives the stored header only when that header matches
// expected.
std::string QxASAAcMetadataStringValue::GetStringValueUncompressed(uint16_t& header, uint16_t expected) const {
  header = 0;
  if (!m_compressed) return m_text;
  std::string plain;
  QxASAAcMetadataValues::UncompressStringValue(plain, m_text, header, expected);
  return plain;
}

// The head is followed by the length-prefixed text. Size grows by exactly the bytes this call
// appended, so several values can add into one running total.
HRESULT QxASAAcMetadataStringValue::GenerateAddValuesRequest(std::vector<uint8_t>& out, uint32_t& size,
                                                             uint16_t count) const {
  const size_t before = out.size();
  WriteHead(out, count);
  put_text(out, m_text);
  size += static_cast<uint32_t>(out.size() - before);
  return S_OK;
}

// Element width in bytes, or 0 for an unknown type. A width of 0 is how callers tell that a type
// is not recognised.
uint16_t QxASAAcMetadataNumericValue::GetDataTypeByteSize(uint16_t type) {
  const DataType* t = data_type(type);
  return t ? t->size : 0;
}

// Both outputs are empty for an unknown type, so callers can test the returned name to see whether
// the type is known.
std::string QxASAAcMetadataNumericValue::GetDataTypeName(uint16_t type, std::string& format) {
  const DataType* t = data_type(type);
  format = t ? t->format : "";
  return t ? t->name : "";
}

// The match ignores case, so "real32" gives the same code as "REAL32". An unknown name returns 0,
// which is not a table code.
uint16_t QxASAAcMetadataNumericValue::GetDataTypeNumber(const std::string& name) {
  for (const auto& t : kDataTypes)
    if (strcasecmp(t.name, name.c_str()) == 0) return t.code;
  return 0;
}

// Copies the element bytes out and returns how many there are, which is count times the type
// width.
uint32_t QxASAAcMetadataNumericValue::GetNumericValue(uint16_t& type, uint16_t& count,
                                                      std::vector<uint8_t>& data) const {
  type = m_type;
  count = m_count;
  data = m_data;
  return static_cast<uint32_t>(data.size());
}

// A value whose type has no table entry fails before anything is appended, so out is left
// untouched. The element bytes follow the type and count exactly as stored.
HRESULT QxASAAcMetadataNumericValue::GenerateAddValuesRequest(std::vector<uint8_t>& out, uint32_t& size,
                                                              uint16_t count) const {
  if (!data_type(m_type)) return E_FAIL;
  const size_t before = out.size();
  WriteHead(out, count);
  put_u16(out, m_type);
  put_u16(out, m_count);
  out.insert(out.end(), m_data.begin(), m_data.end());
  size += static_cast<uint32_t>(out.size() - before);
  return S_OK;
}

// Both strings are cleared before the null check, so a caller that gets E_INVALIDARG sees empty
// strings rather than stale ones.
HRESULT QxASAAcMetadataObjectReferenceArrayValue::GetObjectReferenceArrayValue(std::string& name,
                                                                               std::string& qualifier,
                                                                               uint16_t* ioi) const {
  name.clear();
  qualifier.clear();
  if (!ioi) return E_INVALIDARG;
  name = m_name;
  qualifier = m_qualifier;
  std::memcpy(ioi, m_ioi, sizeof m_ioi);
  return S_OK;
}

// The reference value owns its entries and deletes them here.
QxASAAcMetadataObjectReferenceValue::~QxASAAcMetadataObjectReferenceValue() {
  for (auto* e : m_entries) delete e;
}

// Gives nullptr for a negative index or one past the end, instead of reading out of range.
QxASAAcMetadataObjectReferenceArrayValue* QxASAAcMetadataObjectReferenceValue::GetMetadataObjectReferenceArrayValue(
    int index) const {
  return index >= 0 && index < GetArrayValueCount() ? m_entries[static_cast<size_t>(index)] : nullptr;
}

// An out-of-range index turns into E_INVALIDARG. Otherwise the entry fills name, qualifier and
// IOI.
HRESULT QxASAAcMetadataObjectReferenceValue::GetObjectReferenceArrayValue(std::string& name, std::string& qualifier,
                                                                          uint16_t* ioi, uint16_t index) const {
  const auto* e = GetMetadataObjectReferenceArrayValue(index);
  if (!e) return E_INVALIDARG;
  return e->GetObjectReferenceArrayValue(name, qualifier, ioi);
}

// The entry is built and checked on its own first. It is added only if the running byte total plus
// its size stays within the array limit.
HRESULT QxASAAcMetadataObjectReferenceValue::AddObjectReferenceArrayValue(const std::string& name,
                                                                          const std::string& qualifier,
                                                                          const uint16_t* ioi) {
  QxASAAcMetadataObjectReferenceArrayValue* e = nullptr;
  if (HRESULT hr = QxCreateASAAcMetadataObjectReferenceArrayValue(&e, name, qualifier, ioi); hr != S_OK) return hr;
  // An entry that would push the total over the limit is freed and refused, and the total stays
  // unchanged.
  if (m_arraySize + e->GetSize() > QxMetadataValueLimits::GetMaximumObjectReferenceArrayValueSize()) {
    delete e;
    return kPsTooLarge;
  }
  // If the vector cannot grow, the new entry is freed here, so a failed add leaks nothing.
  try {
    m_entries.push_back(e);
  } catch (const std::bad_alloc&) {
    delete e;
    return E_OUTOFMEMORY;
  }
  // The total is raised only after the push succeeds, so it always matches the sum of the stored
  // entries' sizes.
  m_arraySize += e->GetSize();
  return S_OK;
}

// After the head comes a 16-bit entry count. Each entry then follows in insertion order as name
// text, IOI and qualifier text.
HRESULT QxASAAcMetadataObjectReferenceValue::GenerateAddValuesRequest(std::vector<uint8_t>& out, uint32_t& size,
                                                                      uint16_t count) const {
  const size_t before = out.size();
  WriteHead(out, count);
  put_u16(out, static_cast<uint16_t>(m_entries.size()));
  for (const auto* e : m_entries) {
    put_text(out, e->name());
    put_ioi(out, e->ioi());
    put_text(out, e->qualifier());
  }
  size += static_cast<uint32_t>(out.size() - before);
  return S_OK;
}

// An empty value is the head alone, with no payload.
HRESULT QxASAAcMetadataEmptyValue::GenerateAddValuesRequest(std::vector<uint8_t>& out, uint32_t& size,
                                                            uint16_t count) const {
  const size_t before = out.size();
  WriteHead(out, count);
  size += static_cast<uint32_t>(out.size() - before);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Factories.
HRESULT QxCreateASAAcMetadataStringValue(QxASAAcMetadataStringValue** out, uint16_t instance, uint16_t locale,
                                         const uint16_t* ioi, const std::string& text, int compressed) {
  // The output is nulled first, so on any failure the caller holds null and has nothing to free.
  if (out) *out = nullptr;
  // Instance 0 is refused by every value factory. FindReference likewise treats 0 as matching
  // nothing.
  if (instance == 0 || !ioi || !out) return E_INVALIDARG;
  // Length is counted in bytes of the string as given, so for a compressed value the packed form
  // is what gets measured.
  if (text.size() > QxMetadataValueLimits::GetMaximumStringValueLength()) return kPsTooLarge;
  *out = new (std::nothrow) QxASAAcMetadataStringValue(instance, locale, ioi, text, compressed);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT QxCreateASAAcMetadataNumericValue(QxASAAcMetadataNumericValue** out, uint16_t instance, uint16_t locale,
                                          const uint16_t* ioi, uint16_t dataType, uint16_t count, const uint8_t* data,
                                          uint32_t& size) {
  // The output is nulled first for the same reason as in the string factory.
  if (out) *out = nullptr;
  const uint16_t width = QxASAAcMetadataNumericValue::GetDataTypeByteSize(dataType);
  // The type must be in the table and count must be at least 1. Data must point to at least count
  // times width bytes.
  if (instance == 0 || !ioi || !out || !data || width == 0 || count == 0) return E_INVALIDARG;
  // For example, INT (width 2) allows up to 32758 elements. Anything above that returns
  // kPsTooLarge.
  if (count > QxMetadataValueLimits::GetMaximumElementCount(dataType)) return kPsTooLarge;
  // Size is both returned to the caller and used as the copy length. For example, 3 REAL64
  // elements give 24 bytes.
  size = uint32_t{count} * width;
  // The byte copy is made here. An allocation failure in either the vector or the object returns
  // E_OUTOFMEMORY, with the output still null.
  try {
    *out = new QxASAAcMetadataNumericValue(instance, locale, ioi, dataType, count,
                                           std::vector<uint8_t>(data, data + size));
  } catch (const std::bad_alloc&) {
    // The output was nulled above, so no partial object escapes.
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// The reference starts with no entries. Entries are added afterwards through
// AddObjectReferenceArrayValue.
HRESULT QxCreateASAAcMetadataObjectReferenceValue(QxASAAcMetadataObjectReferenceValue** out, uint16_t instance,
                                                  uint16_t locale, const uint16_t* ioi) {
  if (out) *out = nullptr;
  if (instance == 0 || !ioi || !out) return E_INVALIDARG;
  *out = new (std::nothrow) QxASAAcMetadataObjectReferenceValue(instance, locale, ioi);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// An array entry has no instance or locale, so only the IOI and the two string lengths are
// checked.
HRESULT QxCreateASAAcMetadataObjectReferenceArrayValue(QxASAAcMetadataObjectReferenceArrayValue** out,
                                                       const std::string& name, const std::string& qualifier,
                                                       const uint16_t* ioi) {
  if (out) *out = nullptr;
  if (!ioi || !out) return E_INVALIDARG;
  if (name.size() > QxMetadataValueLimits::GetMaximumNameLength() ||
      qualifier.size() > QxMetadataValueLimits::GetMaximumQualifierLength())
    return kPsTooLarge;
  auto* e = new (std::nothrow) QxASAAcMetadataObjectReferenceArrayValue();
  if (!e) return E_OUTOFMEMORY;
  e->m_name = name;
  e->m_qualifier = qualifier;
  std::memcpy(e->m_ioi, ioi, sizeof e->m_ioi);
  // The entry's wire size is the IOI bytes plus two length-prefixed strings. For example, a 4-byte
  // name and a 10-byte qualifier give kMetadataIOISize + 18. This is the figure summed against the
  // array limit.
  e->m_size = static_cast<uint16_t>(kMetadataIOISize + 2 + name.size() + 2 + qualifier.size());
  *out = e;
  return S_OK;
}

// Same checks as the other value factories, with no payload to validate.
HRESULT QxCreateASAAcMetadataEmptyValue(QxASAAcMetadataEmptyValue** out, uint16_t instance, uint16_t locale,
                                        const uint16_t* ioi) {
  if (out) *out = nullptr;
  if (instance == 0 || !ioi || !out) return E_INVALIDARG;
  *out = new (std::nothrow) QxASAAcMetadataEmptyValue(instance, locale, ioi);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Generates one QxCreateASAAcMetadataValueBlob overload per value type. Each sets exactly one
// field of a new holder, which then owns the value. If the holder cannot be allocated, the value
// is not freed here; wrap frees it.
#define ZQ_BLOB_FACTORY(Type, field)                                                    \
  HRESULT QxCreateASAAcMetadataValueBlob(QxASAAcMetadataValueBlob** out, Type* value) { \
    if (out) *out = nullptr;                                                            \
    if (!out || !value) return E_INVALIDARG;                                            \
    auto* b = new (std::nothrow) QxASAAcMetadataValueBlob();                            \
    if (!b) return E_OUTOFMEMORY;                                                       \
    b->field = value;                                                                   \
    *out = b;                                                                           \
    return S_OK;                                                                        \
  }
// Four overloads: empty, string, numeric and object reference.
ZQ_BLOB_FACTORY(QxASAAcMetadataEmptyValue, m_empty)
ZQ_BLOB_FACTORY(QxASAAcMetadataStringValue, m_string)
ZQ_BLOB_FACTORY(QxASAAcMetadataNumericValue, m_numeric)
ZQ_BLOB_FACTORY(QxASAAcMetadataObjectReferenceValue, m_reference)
#undef ZQ_BLOB_FACTORY

// ---------------------------------------------------------------------------
// Holder.
QxASAAcMetadataValueBlob::~QxASAAcMetadataValueBlob() {
  // The holder owns whichever value it was given and frees it on destruction.
  destroy(m_empty);
  destroy(m_string);
  destroy(m_numeric);
  destroy(m_reference);
}

// Checks the slots in a fixed order. Since a holder built by the factory has exactly one slot set,
// this returns the value it holds, or null for a default-built holder.
const QxAMetadataValueBase* QxASAAcMetadataValueBlob::value() const {
  if (m_empty) return m_empty;
  if (m_string) return m_string;
  if (m_numeric) return m_numeric;
  return m_reference;
}

namespace {
// The held pointer, even a null one, is always written to a non-null out. Null is reported as
// E_FAIL, so a caller asking for the wrong kind gets null and an error.
template <class T>
HRESULT hand_out(T* held, T** out) {
  if (!out) return E_INVALIDARG;
  *out = held;
  return held ? S_OK : E_FAIL;
}
}  // namespace

// Each overload exposes one slot without transferring ownership; the holder keeps deleting it.
HRESULT QxASAAcMetadataValueBlob::GetCachedValueBlobObject(QxASAAcMetadataEmptyValue** out) const {
  return hand_out(m_empty, out);
}
HRESULT QxASAAcMetadataValueBlob::GetCachedValueBlobObject(QxASAAcMetadataStringValue** out) const {
  return hand_out(m_string, out);
}
HRESULT QxASAAcMetadataValueBlob::GetCachedValueBlobObject(QxASAAcMetadataNumericValue** out) const {
  return hand_out(m_numeric, out);
}
HRESULT QxASAAcMetadataValueBlob::GetCachedValueBlobObject(QxASAAcMetadataObjectReferenceValue** out) const {
  return hand_out(m_reference, out);
}
// Fills every non-null output; slots the holder does not use come back as null.
void QxASAAcMetadataValueBlob::GetAllCachedValueBlobObjects(QxASAAcMetadataEmptyValue** empty,
                                                            QxASAAcMetadataStringValue** text,
                                                            QxASAAcMetadataNumericValue** numeric,
                                                            QxASAAcMetadataObjectReferenceValue** reference) const {
  if (empty) *empty = m_empty;
  if (text) *text = m_string;
  if (numeric) *numeric = m_numeric;
  if (reference) *reference = m_reference;
}

// A holder with no value reports kNoValue. Below, instance and locale report 0 in that case.
ZoltraComm::ValueTypeEnum QxASAAcMetadataValueBlob::GetValueType() const {
  const auto* v = value();
  return v ? v->GetValueType() : ZoltraComm::kNoValue;
}
uint16_t QxASAAcMetadataValueBlob::GetInstance() const { return value() ? value()->GetInstance() : 0; }
uint16_t QxASAAcMetadataValueBlob::GetLocaleID() const { return value() ? value()->GetLocaleID() : 0; }
// With no value, kMetadataIOISize bytes of the output are zeroed and E_FAIL is returned, so the
// caller never reads uninitialised words.
HRESULT QxASAAcMetadataValueBlob::GetCachedIOI(uint16_t* ioi) const {
  if (!ioi) return E_INVALIDARG;
  if (!value()) {
    std::memset(ioi, 0, kMetadataIOISize);
    return E_FAIL;
  }
  value()->GetCachedIOI(ioi);
  return S_OK;
}
// Answers only whether this holder carries an empty value.
HRESULT QxASAAcMetadataValueBlob::GetEmptyValue() const { return m_empty ? S_OK : E_FAIL; }
// Fails for any holder that is not a string, leaving text unchanged.
HRESULT QxASAAcMetadataValueBlob::GetStringValue(std::string& text, int* compressed) const {
  if (!m_string) return E_FAIL;
  text = m_string->GetStringValue(compressed);
  return S_OK;
}
// Fails for non-string holders. Otherwise it decodes through the string value's uncompressed
// getter.
HRESULT QxASAAcMetadataValueBlob::GetStringValueUncompressed(std::string& text, uint16_t& header,
                                                             uint16_t expected) const {
  if (!m_string) return E_FAIL;
  text = m_string->GetStringValueUncompressed(header, expected);
  return S_OK;
}
// Size receives the element byte count that the numeric value returns.
HRESULT QxASAAcMetadataValueBlob::GetNumericValue(uint16_t& type, uint16_t& count, std::vector<uint8_t>& data,
                                                  uint32_t& size) const {
  if (!m_numeric) return E_FAIL;
  size = m_numeric->GetNumericValue(type, count, data);
  return S_OK;
}
// A null ioi is passed through, and the base GetCachedIOI then copies nothing.
HRESULT QxASAAcMetadataValueBlob::GetObjectReferenceValue(uint16_t& instance, uint16_t& locale, uint16_t* ioi) const {
  if (!m_reference) return E_FAIL;
  instance = m_reference->GetInstance();
  locale = m_reference->GetLocaleID();
  m_reference->GetCachedIOI(ioi);
  return S_OK;
}
// Size is zeroed before the type check, so a non-reference holder reports 0 bytes.
HRESULT QxASAAcMetadataValueBlob::GetObjectReferenceValueArraySize(uint32_t& size) const {
  size = 0;
  if (!m_reference) return E_FAIL;
  size = m_reference->GetArrayValueSize();
  return S_OK;
}
// Non-reference holders get E_INVALIDARG here rather than E_FAIL.
HRESULT QxASAAcMetadataValueBlob::GetObjectReferenceArrayValue(std::string& name, std::string& qualifier, uint16_t* ioi,
                                                               uint16_t index) const {
  if (!m_reference) return E_INVALIDARG;
  return m_reference->GetObjectReferenceArrayValue(name, qualifier, ioi, index);
}
// Entries can only be added to a holder that carries an object reference.
HRESULT QxASAAcMetadataValueBlob::AddObjectReferenceArrayValue(const std::string& name, const std::string& qualifier,
                                                               const uint16_t* ioi) {
  if (!m_reference) return E_INVALIDARG;
  return m_reference->AddObjectReferenceArrayValue(name, qualifier, ioi);
}
// Dispatches to the held value's encoder. An empty holder gives E_FAIL and appends nothing.
HRESULT QxASAAcMetadataValueBlob::GenerateAddValuesRequest(std::vector<uint8_t>& out, uint32_t& size,
                                                           uint16_t count) const {
  const auto* v = value();
  return v ? v->GenerateAddValuesRequest(out, size, count) : E_FAIL;
}

// ---------------------------------------------------------------------------
// Collection.
QxASAAcMetadataValues::QxASAAcMetadataValues() : m_log(zc::process_diagnostics()) {}

// The collection owns its holders, and each holder owns its value.
QxASAAcMetadataValues::~QxASAAcMetadataValues() {
  for (auto* b : m_values) delete b;
  m_values.clear();
}

// The values a message handle owns (msghandle.h).
QxASAAcMetadataValues* QxMsgHandle::GetMetadataValues() const {
  // The stored pointer is cast back to the collection type it was set with.
  return static_cast<QxASAAcMetadataValues*>(m_pMetadataValues);
}

// Setting the same pointer again is ignored, because otherwise the collection being installed
// would be deleted. Any other set frees the previous collection and takes ownership of the new
// one.
void QxMsgHandle::SetMetadataValues(QxASAAcMetadataValues* values) {
  if (values == m_pMetadataValues) return;
  delete m_pMetadataValues;
  m_pMetadataValues = values;
}

// The qualifier limit is checked before the library state, so an overlong qualifier returns
// kPsTooLarge even when the library has not started.
HRESULT QxCreateASAAcMetadataValues(QxASAAcMetadataValues** out, const uint16_t* target, const std::string& qualifier) {
  if (out) *out = nullptr;
  if (!out || !target) return E_INVALIDARG;
  if (qualifier.size() > QxMetadataValueLimits::GetMaximumQualifierLength()) return kPsTooLarge;
  if (!zc::library_started()) return kPsNotStarted;
  auto* c = new (std::nothrow) QxASAAcMetadataValues();
  if (!c) return E_OUTOFMEMORY;
  // The target IOI is copied into the collection. Every add and query request begins with this
  // IOI.
  std::memcpy(c->m_target, target, sizeof c->m_target);
  c->m_qualifier = qualifier;
  *out = c;
  return S_OK;
}

// Unlike the value factories, *out is not nulled on the null-argument path; it is simply not
// touched.
HRESULT QxCreateASAAcMetadataQueryValueFull(QxASAAcMetadataQueryValueFull** out) {
  if (!out) return E_INVALIDARG;
  *out = new (std::nothrow) QxASAAcMetadataQueryValueFull();
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Out-of-range indices, negative ones included, give nullptr.
QxASAAcMetadataValueBlob* QxASAAcMetadataValues::GetMetadataValueBlob(int index) const {
  return index >= 0 && index < GetValueBlobCount() ? m_values[static_cast<size_t>(index)] : nullptr;
}

// A missing index is reported as kPsNoAttributeDefinitions, and out is left null.
HRESULT QxASAAcMetadataValues::GetMetadataValueBlob(QxASAAcMetadataValueBlob** out, int index) const {
  if (!out) return E_INVALIDARG;
  *out = GetMetadataValueBlob(index);
  return *out ? S_OK : kPsNoAttributeDefinitions;
}

// An index past the end reports kNoValue.
ZoltraComm::ValueTypeEnum QxASAAcMetadataValues::GetValueType(uint16_t index) const {
  const auto* b = GetMetadataValueBlob(index);
  return b ? b->GetValueType() : ZoltraComm::kNoValue;
}

// kOnlyValueIndex asks for the instance of the single value. It gives 0 unless the collection
// holds exactly one.
uint16_t QxASAAcMetadataValues::GetInstance(int index) const {
  if (index == kOnlyValueIndex) return m_values.size() == 1 ? m_values[0]->GetInstance() : 0;
  const auto* b = GetMetadataValueBlob(index);
  return b ? b->GetInstance() : 0;
}

// Locale 0 stands for an out-of-range index.
uint16_t QxASAAcMetadataValues::GetLocaleID(int index) const {
  const auto* b = GetMetadataValueBlob(index);
  return b ? b->GetLocaleID() : 0;
}

// An out-of-range index zeroes the IOI output and returns kPsNoAttributeDefinitions. Otherwise the
// holder fills it.
HRESULT QxASAAcMetadataValues::GetCachedIOI(uint16_t* ioi, int index) const {
  if (!ioi) return E_INVALIDARG;
  const auto* b = GetMetadataValueBlob(index);
  if (!b) {
    std::memset(ioi, 0, kMetadataIOISize);
    return kPsNoAttributeDefinitions;
  }
  return b->GetCachedIOI(ioi);
}

// Copies the target IOI given when the collection was created.
HRESULT QxASAAcMetadataValues::GetTargetValueObjectIOI(uint16_t* ioi) const {
  if (!ioi) return E_INVALIDARG;
  std::memcpy(ioi, m_target, sizeof m_target);
  return S_OK;
}

// Values below kMinimumMetadataValuesPerPacket are ignored. The previous limit is returned either
// way, so callers can restore it.
uint16_t QxASAAcMetadataValues::SetMaximumMetadataValuesPerCIPReplyPacket(uint16_t n) {
  const uint16_t before = m_perPacket;
  if (n >= kMinimumMetadataValuesPerPacket) m_perPacket = n;
  return before;
}

// Takes ownership of blob even on failure, deleting it when the vector cannot grow. Callers never
// free a blob passed here.
HRESULT QxASAAcMetadataValues::Append(QxASAAcMetadataValueBlob* blob) {
  try {
    m_values.push_back(blob);
  } catch (const std::bad_alloc&) {
    delete blob;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

namespace {
// Wraps a new value in a holder and appends it; on failure nothing is kept.
template <class V>
HRESULT wrap(QxASAAcMetadataValues* c, HRESULT made, V*& value,
             HRESULT (QxASAAcMetadataValues::*append)(QxASAAcMetadataValueBlob*)) {
  // A failed factory has already nulled value, so there is nothing to free.
  if (made != S_OK) return made;
  QxASAAcMetadataValueBlob* b = nullptr;
  // When the holder cannot be made, the value is still owned here and is deleted. Once the holder
  // exists, Append owns both.
  if (HRESULT hr = QxCreateASAAcMetadataValueBlob(&b, value); hr != S_OK) {
    delete value;
    return hr;
  }
  return (c->*append)(b);
}
}  // namespace

// Each Add* method builds a value, wraps it in a holder and appends it. The value keeps the
// caller's instance, locale and IOI.
HRESULT QxASAAcMetadataValues::AddEmptyValue(uint16_t instance, uint16_t locale, const uint16_t* ioi) {
  QxASAAcMetadataEmptyValue* v = nullptr;
  return wrap(this, QxCreateASAAcMetadataEmptyValue(&v, instance, locale, ioi), v, &QxASAAcMetadataValues::Append);
}

// A compressed flag of 1 marks text that is already in the packed form.
HRESULT QxASAAcMetadataValues::AddStringValue(uint16_t instance, uint16_t locale, const uint16_t* ioi,
                                              const std::string& text, int compressed) {
  QxASAAcMetadataStringValue* v = nullptr;
  return wrap(this, QxCreateASAAcMetadataStringValue(&v, instance, locale, ioi, text, compressed), v,
              &QxASAAcMetadataValues::Append);
}

// The packed form is stored only when keepPlain is 0 and it is strictly shorter. For example, 100
// bytes of text packed to 40 is stored packed with flag 1, while short text whose packed form
// comes out longer is stored plain with flag 0.
HRESULT QxASAAcMetadataValues::AddStringValueCompressed(uint16_t instance, uint16_t locale, const uint16_t* ioi,
                                                        const std::string& text, uint16_t header, int keepPlain) {
  std::string packed;
  // A compression failure is returned before anything is added.
  if (HRESULT hr = CompressStringValue(packed, text, header); hr != S_OK) return hr;
  if (keepPlain == 0 && packed.size() < text.size()) return AddStringValue(instance, locale, ioi, packed, 1);
  return AddStringValue(instance, locale, ioi, text, 0);
}

// Size receives count times the type width when the factory accepts the data.
HRESULT QxASAAcMetadataValues::AddNumericValue(uint16_t instance, uint16_t locale, const uint16_t* ioi,
                                               uint16_t dataType, uint16_t count, const uint8_t* data, uint32_t& size) {
  QxASAAcMetadataNumericValue* v = nullptr;
  return wrap(this, QxCreateASAAcMetadataNumericValue(&v, instance, locale, ioi, dataType, count, data, size), v,
              &QxASAAcMetadataValues::Append);
}

// The reference starts with no array entries. AddObjectReferenceArrayValue(instance, …) fills it
// later by instance.
HRESULT QxASAAcMetadataValues::AddObjectReferenceValue(uint16_t instance, uint16_t locale, const uint16_t* ioi) {
  QxASAAcMetadataObjectReferenceValue* v = nullptr;
  return wrap(this, QxCreateASAAcMetadataObjectReferenceValue(&v, instance, locale, ioi), v,
              &QxASAAcMetadataValues::Append);
}

// Returns the first object reference holder whose instance matches. Instance 0 matches nothing.
// Any later holders that share the instance are never reached.
QxASAAcMetadataObjectReferenceValue* QxASAAcMetadataValues::FindReference(uint16_t instance) const {
  if (instance == 0) return nullptr;
  for (auto* b : m_values) {
    if (b->GetValueType() != ZoltraComm::kObjectReference || b->GetInstance() != instance) continue;
    // value() returns const, but the collection owns the object, so entries may be added to it
    // through this pointer.
    return const_cast<QxASAAcMetadataObjectReferenceValue*>(
        static_cast<const QxASAAcMetadataObjectReferenceValue*>(b->value()));
  }
  return nullptr;
}

// Fails with E_INVALIDARG when no reference value has this instance.
HRESULT QxASAAcMetadataValues::AddObjectReferenceArrayValue(uint16_t instance, const std::string& name,
                                                            const std::string& qualifier, const uint16_t* ioi) {
  auto* r = FindReference(instance);
  return r ? r->AddObjectReferenceArrayValue(name, qualifier, ioi) : E_INVALIDARG;
}

// Gives 0 both for an unknown instance and for a reference with no entries.
int QxASAAcMetadataValues::GetArrayValueCount(uint16_t instance) const {
  auto* r = FindReference(instance);
  return r ? r->GetArrayValueCount() : 0;
}

// Lookup is by instance, then by entry index within that reference.
HRESULT QxASAAcMetadataValues::GetObjectReferenceArrayValue(uint16_t instance, std::string& name,
                                                            std::string& qualifier, uint16_t* ioi,
                                                            uint16_t index) const {
  auto* r = FindReference(instance);
  return r ? r->GetObjectReferenceArrayValue(name, qualifier, ioi, index) : E_INVALIDARG;
}

// Size is zeroed first, so an unknown instance reports 0 bytes.
HRESULT QxASAAcMetadataValues::GetObjectReferenceValueArraySize(uint32_t& size, uint16_t instance) const {
  size = 0;
  auto* r = FindReference(instance);
  if (!r) return E_INVALIDARG;
  size = r->GetArrayValueSize();
  return S_OK;
}

// The holder is found by position, not by instance. A holder of another type is refused before any
// output is written.
HRESULT QxASAAcMetadataValues::GetStringValue(uint16_t& instance, uint16_t& locale, uint16_t* ioi, std::string& text,
                                              uint16_t index, int* compressed) const {
  QxASAAcMetadataValueBlob* b = nullptr;
  if (HRESULT hr = GetMetadataValueBlob(&b, index); hr != S_OK) return hr;
  if (b->GetValueType() != ZoltraComm::kString) return E_INVALIDARG;
  instance = b->GetInstance();
  locale = b->GetLocaleID();
  b->GetCachedIOI(ioi);
  return b->GetStringValue(text, compressed);
}

// Same lookup and type check as GetStringValue, followed by decoding.
HRESULT QxASAAcMetadataValues::GetStringValueUncompressed(uint16_t& instance, uint16_t& locale, uint16_t* ioi,
                                                          std::string& text, uint16_t& header, uint16_t expected,
                                                          uint16_t index) const {
  QxASAAcMetadataValueBlob* b = nullptr;
  if (HRESULT hr = GetMetadataValueBlob(&b, index); hr != S_OK) return hr;
  if (b->GetValueType() != ZoltraComm::kString) return E_INVALIDARG;
  instance = b->GetInstance();
  locale = b->GetLocaleID();
  b->GetCachedIOI(ioi);
  return b->GetStringValueUncompressed(text, header, expected);
}

// Same lookup with a numeric type check. Size receives the element byte count.
HRESULT QxASAAcMetadataValues::GetNumericValue(uint16_t& instance, uint16_t& locale, uint16_t* ioi, uint16_t& type,
                                               uint16_t& count, std::vector<uint8_t>& data, uint32_t& size,
                                               uint16_t index) const {
  QxASAAcMetadataValueBlob* b = nullptr;
  if (HRESULT hr = GetMetadataValueBlob(&b, index); hr != S_OK) return hr;
  if (b->GetValueType() != ZoltraComm::kNumeric) return E_INVALIDARG;
  instance = b->GetInstance();
  locale = b->GetLocaleID();
  b->GetCachedIOI(ioi);
  return b->GetNumericValue(type, count, data, size);
}

// Display names for the four value types; any other code maps to "Invalid".
const char* QxASAAcMetadataValues::GetValueTypeName(uint16_t type) {
  switch (type) {
    case ZoltraComm::kEmpty: return "Empty";
    case ZoltraComm::kString: return "String";
    case ZoltraComm::kNumeric: return "Numeric";
    case ZoltraComm::kObjectReference: return "Object Reference";
    default: return "Invalid";
  }
}

// ---------------------------------------------------------------------------
// Compressed strings.
int QxASAAcMetadataValues::IsStringValueCompressed(const std::string& text, uint16_t& header, uint16_t expected) {
  // The header is the first two bytes, read little-endian. For example, bytes 0x34 0x12 give
  // 0x1234. Text shorter than kCompressedStringMinimum is never treated as compressed, and header
  // stays 0.
  header = 0;
  if (text.size() < kCompressedStringMinimum) return 0;
  header = static_cast<uint16_t>(uint8_t(text[0]) | uint8_t(text[1]) << 8);
  return header == expected ? 1 : 0;
}

// Output layout: 2-byte header, then 4-byte plain length (both little-endian), then zlib data
// starting at kCompressedStringPrefix.
HRESULT QxASAAcMetadataValues::CompressStringValue(std::string& out, const std::string& plain, uint16_t header) {
  // The length is taken with strlen, so input stops at the first NUL byte, and anything after it
  // is not compressed.
  const uint32_t n = static_cast<uint32_t>(std::strlen(plain.c_str()));
  // The buffer is sized to n plus 0.1% plus 13 bytes. For example, n = 1000 gives 1014.
  uLongf room = uLongf{n} * 1001 / 1000 + 13;
  try {
    out.assign(kCompressedStringPrefix + room, '\0');
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  auto* b = reinterpret_cast<uint8_t*>(out.data());
  b[0] = static_cast<uint8_t>(header);
  b[1] = static_cast<uint8_t>(header >> 8);
  for (int i = 0; i < 4; ++i) b[2 + i] = static_cast<uint8_t>(n >> (8 * i));
  // compress rewrites room to the number of bytes it produced. Any result other than Z_OK clears
  // the output.
  if (compress(b + kCompressedStringPrefix, &room, reinterpret_cast<const Bytef*>(plain.data()), n) != Z_OK) {
    out.clear();
    return E_UNEXPECTED;
  }
  // Trims the buffer to the prefix plus the bytes actually produced.
  out.resize(kCompressedStringPrefix + room);
  return S_OK;
}

// Both outputs are cleared first, so every failure leaves an empty string and header 0.
HRESULT QxASAAcMetadataValues::UncompressStringValue(std::string& out, const std::string& compressed, uint16_t& header,
                                                     uint16_t expected) {
  out.clear();
  header = 0;
  uint16_t h = 0;
  // The header must match expected, and at least one byte must follow the prefix.
  if (!IsStringValueCompressed(compressed, h, expected) || compressed.size() <= kCompressedStringPrefix)
    return E_INVALIDARG;
  header = h;
  const auto* b = reinterpret_cast<const uint8_t*>(compressed.data());
  // The stored plain length, little-endian, from bytes 2 to 5.
  const uint32_t n = uint32_t{b[2]} | uint32_t{b[3]} << 8 | uint32_t{b[4]} << 16 | uint32_t{b[5]} << 24;
  // A stored length no string value may have is refused before the room
  // for it is made.
  if (n > QxMetadataValueLimits::GetMaximumStringValueLength()) return kPsTooLarge;
  // One spare zero byte beyond n, so the strlen below always finds a terminator even when all n
  // bytes are filled.
  std::string plain(size_t{n} + 1, '\0');
  // The output capacity is exactly the stored length, so data that expands past it makes
  // uncompress fail.
  uLongf room = n;
  if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &room, b + kCompressedStringPrefix,
                 static_cast<uLong>(compressed.size() - kCompressedStringPrefix)) != Z_OK)
    return E_UNEXPECTED;
  // Cuts the result at its first NUL, matching the strlen used when compressing.
  plain.resize(std::strlen(plain.c_str()));
  out = std::move(plain);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Encoders.
HRESULT QxASAAcMetadataValues::WriteValues(std::vector<uint8_t>& out, uint16_t first, uint16_t n,
                                           uint16_t countField) const {
  // Every add request starts with the target IOI and qualifier. The value count follows only when
  // more than one value is sent.
  put_ioi(out, m_target);
  put_text(out, m_qualifier);
  if (n != 1) put_u16(out, n);
  // Starts the running size at the bytes already written; each value's encoder adds its own bytes
  // to it.
  uint32_t size = static_cast<uint32_t>(out.size());
  // A missing holder or a failing value stops the encode. Out then keeps whatever was appended
  // before the failure.
  for (uint16_t i = 0; i < n; ++i) {
    const auto* b = GetMetadataValueBlob(first + i);
    if (!b) return E_INVALIDARG;
    // countField is the collection total, not the chunk size. So instance fields are left out only
    // when the whole collection holds one value.
    if (HRESULT hr = b->GenerateAddValuesRequest(out, size, countField); hr != S_OK) return hr;
  }
  return S_OK;
}

// Encodes every value in one request. It refuses an empty collection or one whose count does not
// fit in 16 bits.
HRESULT QxASAAcMetadataValues::GenerateAddValuesRequestFull(std::vector<uint8_t>& out, uint16_t& count, int display) {
  out.clear();
  if (m_values.empty() || m_values.size() > 0xFFFF) return E_INVALIDARG;
  count = static_cast<uint16_t>(m_values.size());
  if (HRESULT hr = WriteValues(out, 0, count, count); hr != S_OK) return hr;
  // The display pass reads the finished bytes, so it sees exactly what will be sent.
  if (display) DisplayAddMetadataValues(out, count, nullptr);
  return S_OK;
}

// Encodes the next chunk of at most m_perPacket values, starting at the cursor and moving the
// cursor past the chunk.
HRESULT QxASAAcMetadataValues::GenerateAddValuesRequestLimited(std::vector<uint8_t>& out, uint16_t& count, int display,
                                                               uint16_t* cursor) {
  out.clear();
  if (m_values.empty() || m_values.size() > 0xFFFF) return E_INVALIDARG;
  count = static_cast<uint16_t>(m_values.size());
  const uint16_t limit = m_perPacket;
  if (limit < kMinimumMetadataValuesPerPacket) return E_INVALIDARG;
  // Without a cursor, everything must fit in one chunk, and the local cursor starts at 0.
  if (count > limit && !cursor) return E_INVALIDARG;
  uint16_t local = 0;
  uint16_t& at = cursor ? *cursor : local;
  // A cursor at or past the end returns E_INVALIDARG, which is how the caller can tell the chunks
  // are done.
  if (at >= count) return E_INVALIDARG;
  const uint16_t remaining = static_cast<uint16_t>(count - at);
  uint16_t n = std::min(remaining, limit);
  // Example with 11 values and a limit of 5: chunks of 5, then 4 (since 6 − 5 = 1), then 2. The
  // last chunk never holds a lone value unless the total is 1.
  if (remaining - n == 1) --n;  // no later chunk of a single value
  // The chunk's own count is what appears in the header. The instance rule still follows the
  // total.
  if (HRESULT hr = WriteValues(out, at, n, count); hr != S_OK) return hr;
  // The cursor moves only after a successful encode, so a failed chunk can be retried from the
  // same position.
  at = static_cast<uint16_t>(at + n);
  if (display) DisplayAddMetadataValues(out, n, nullptr);
  return S_OK;
}

// The query request is the target IOI, the qualifier and the locale. The instance follows only
// when it is nonzero, so 0 asks without an instance.
HRESULT QxASAAcMetadataValues::GenerateQueryValueRequest(std::vector<uint8_t>& out, uint16_t locale,
                                                         uint16_t instance) const {
  out.clear();
  put_ioi(out, m_target);
  put_text(out, m_qualifier);
  put_u16(out, locale);
  if (instance) put_u16(out, instance);
  return S_OK;
}

// The reply is a 16-bit count followed by one status byte per value, in the order the values were
// added. A nonzero byte marks a failed value.
HRESULT QxASAAcMetadataValues::ParseAddValuesReplyData(std::vector<uint16_t>& failedInstances,
                                                       std::vector<uint8_t>& statuses,
                                                       const std::vector<uint8_t>& reply) {
  failedInstances.clear();
  statuses.clear();
  uint16_t count = 0;
  // The reply is refused unless its count equals the number of values held and every status byte
  // is present.
  if (!get_u16(reply, 0, &count) || count != m_values.size() || reply.size() < 2u + count) return E_INVALIDARG;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t status = reply[2u + i];
    if (!status) continue;
    // Each failed instance is paired with its status in the same position of the two outputs.
    failedInstances.push_back(m_values[i] ? m_values[i]->GetInstance() : 0);
    statuses.push_back(status);
  }
  // All zero statuses means success, and nothing is logged.
  if (failedInstances.empty()) return S_OK;
  // The failure report is written only when a diagnostics object exists. It is written under the
  // log-file lock so its lines stay together.
  if (m_log) {
    as_EnterLogFileCS();
    std::string line = zc::meta::printf_text("\n\nThere was %d Error(s) Adding Metadata Values\n",
                                             static_cast<int>(failedInstances.size()));
    m_log->LogGenericMessageMB(line.data(), 1);
    line = zc::meta::printf_text("Target Value Object IOI  %d/%d  %d/%d  %d/%d", m_target[0], m_target[1], m_target[2],
                                 m_target[3], m_target[4], m_target[5]);
    m_log->LogGenericMessageMB(line.data(), 1);
    line = zc::meta::printf_text("Qualifier                %s\n", m_qualifier.c_str());
    m_log->LogGenericMessageMB(line.data(), 1);
    // Walks the reply again to log the locale, instance, IOI and status of each failed value.
    for (uint16_t i = 0; i < count; ++i) {
      if (!reply[2u + i]) continue;
      const auto* b = m_values[i];
      uint16_t ioi[6] = {};
      if (b) b->GetCachedIOI(ioi);
      line = zc::meta::printf_text("Locale ID                %d", b ? b->GetLocaleID() : 0);
      m_log->LogGenericMessageMB(line.data(), 1);
      line = zc::meta::printf_text("Metadata Instance        %d", b ? b->GetInstance() : 0);
      m_log->LogGenericMessageMB(line.data(), 1);
      line = zc::meta::printf_text("Cached IOI               %d/%d  %d/%d  %d/%d", ioi[0], ioi[1], ioi[2], ioi[3],
                                   ioi[4], ioi[5]);
      m_log->LogGenericMessageMB(line.data(), 1);
      line = zc::meta::printf_text("General Status           %02x\n", reply[2u + i]);
      m_log->LogGenericMessageMB(line.data(), 1);
    }
    as_LeaveLogFileCS();
  }
  // Any failed value makes the whole call return E_FAIL, after the outputs have been filled.
  return E_FAIL;
}

// ---------------------------------------------------------------------------
// Full query.
void QxASAAcMetadataQueryValueFull::SetTargetValueObjectIOI(const uint16_t* ioi) {
  // A null IOI leaves both the stored target and the request mask unchanged.
  if (!ioi) return;
  std::memcpy(m_queryTarget, ioi, sizeof m_queryTarget);
  // Setting the bit is what makes GenerateRequest include the target IOI.
  m_requestMask |= kTargetIOI;
}

// The request is the two 16-bit masks, then one field for each set request bit, in a fixed order:
// target IOI, qualifier, locale, MID, MUID. Fields whose bit is clear are left out entirely.
HRESULT QxASAAcMetadataQueryValueFull::GenerateRequest(std::vector<uint8_t>& out, int display) {
  out.clear();
  put_u16(out, m_requestMask);
  put_u16(out, m_returnMask);
  if (m_requestMask & kTargetIOI) put_ioi(out, m_queryTarget);
  if (m_requestMask & kQualifier) put_text(out, m_queryQualifier);
  if (m_requestMask & kLocaleID) put_u16(out, m_queryLocale);
  if (m_requestMask & kMID) put_u16(out, m_mid);
  if (m_requestMask & kMUID) put_u32(out, m_muid);
  if (display) DisplayRequestData(out);
  return S_OK;
}

namespace zc {
// Gives the ping interval 5 seconds below the given period, for example 30 becomes 25. At 5
// seconds or less it halves instead, with a minimum of 1: 4 becomes 2, and both 1 and 0 become 1.
uint32_t metadata_ping_interval(uint32_t seconds) {
  constexpr uint32_t kMargin = 5;
  return seconds > kMargin ? seconds - kMargin : std::max<uint32_t>(1, seconds / 2);
}
}  // namespace zc
