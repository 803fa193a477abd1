// Controller metadata values: the values a controller keeps attached to its
// objects (texts, numbers, references to other objects, empty markers), each
// named by a metadata instance, a locale ID and a 12-byte metadata IOI; the
// holder that carries one value of any kind; the collection of the values of
// one target value object (what one add operation sends and what a query
// reply is turned back into); the full query's criteria and the cursor with
// which the record readers walk a long reply.
//
// Wire forms (little-endian; a text is a u16 byte count and the bytes; an
// IOI is six u16):
//   value:  [locale u16] [instance u16] IOI, type u16, then by type:
//           1 string: text; 2 numeric: data type u16, count u16, elements;
//           3 object reference: count u16, per entry name text, IOI,
//           qualifier text; 4 empty: nothing. Locale and instance are in add
//           requests only, the instance only when the request holds more
//           than one value.
//   add request (0x4F): target IOI, qualifier text, [count u16 unless 1],
//           the values. Reply: count u16, one u8 status per value.
//   query value request (0x52): target IOI, qualifier, locale u16,
//           [instance u16 unless 0]. Reply: one value without locale and
//           instance.
//   MUID list request (0x51): count u16, MUIDs u32. Reply (as the library
//           hands it on: the count widened to u32): per record a u8 status,
//           and when it is 0 target IOI, qualifier, locale, instance, value.
//   query full request (0x53): request mask u16, return mask u16, the
//           criteria the request mask selects (IOI 0x01, qualifier 0x02,
//           locale 0x04, MID 0x08, MUID u32 0x10). Reply: records to the end,
//           each the fields the return mask selects in that order, then the
//           value (0x20).
//   compressed string: u16 header 0x8001, u32 plain length, zlib stream; a
//           text counts as compressed from 15 bytes on.
//
// Results: E_INVALIDARG for missing arguments, instance 0, unknown data
// types, a value of another kind; kPsTooLarge (0x80042528) for a value that
// breaks a limit; kPsNoAttributeDefinitions (0x80042526) for an index with no
// value; E_FAIL for a holder without a value or a value type outside 1 to 4;
// E_UNEXPECTED for a zlib failure. Nothing is thrown across these classes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "comm/messaging/msghandle.h"
#include "platform/types.h"

class QxASADiagnostics;
class QxASAPacketServer;

namespace ZoltraComm {
enum ValueTypeEnum : uint16_t { kNoValue = 0, kString = 1, kNumeric = 2, kObjectReference = 3, kEmpty = 4 };
}

using QxMetadataIOI = uint16_t[6];
constexpr uint32_t kMetadataIOISize = 12;
constexpr uint16_t kMetadataClass = 0x349;
constexpr uint8_t kMetadataAddValues = 0x4F;
constexpr uint8_t kMetadataQueryWithMuid = 0x51;
constexpr uint8_t kMetadataQueryValue = 0x52;
constexpr uint8_t kMetadataQueryFull = 0x53;
constexpr uint16_t kMetadataClientHeader = 0x8001;
constexpr uint32_t kCompressedStringMinimum = 15;  // a shorter text is never compressed
constexpr uint32_t kCompressedStringPrefix = 6;    // header word, plain length
constexpr int kOnlyValueIndex = 0x0FFFFFFF;        // GetInstance: the only value's instance
constexpr uint16_t kDefaultMetadataValuesPerPacket = 480;
constexpr uint16_t kMinimumMetadataValuesPerPacket = 3;  // every chunk then advances by two or more
constexpr HRESULT kMetadataShortReply = ZQ_HR(0x80042034);

// Returns 1 if either is null, 0 if equal, else the position (1 to 6) of the
// first word that differs.
int QxCompareMetadataIOIs(const uint16_t* a, const uint16_t* b);

// The size limits the factories enforce (process-wide).
class QxMetadataValueLimits {
 public:
  static uint16_t GetDefaultMaximumStringValueLength() { return 65519; }
  static uint16_t GetDefaultMaximumNameLength() { return 40; }
  static uint16_t GetDefaultMaximumQualifierLength() { return 512; }
  static uint16_t GetAbsoluteMaximumValueSize() { return 65535; }
  static uint16_t GetMaximumStringValueLength();
  static uint16_t GetMaximumNameLength();
  static uint16_t GetMaximumQualifierLength();
  // Store a new limit and return the previous one. A limit above what one
  // value can carry (GetMaximumObjectReferenceArrayValueSize for names and
  // qualifiers, the default for string texts) is clamped to it.
  static uint16_t SetMaximumStringValueLength(uint16_t n);
  static uint16_t SetMaximumNameLength(uint16_t n);
  static uint16_t SetMaximumQualifierLength(uint16_t n);
  static void Reset();
  static uint32_t GetMaximumObjectReferenceArrayValueSize() { return 65535u - 16u; }
  // 65516 divided by the type's byte size (0 for a type outside the table).
  static uint16_t GetMaximumElementCount(uint16_t dataType);
  static int IsCompressedStringValueDisplayed();
  static void EnableCompressedStringValueDisplay();
  static void DisableCompressedStringValueDisplay();

 protected:
  QxMetadataValueLimits() = default;
  virtual ~QxMetadataValueLimits() = default;
};

class QxAMetadataValueBase {
 public:
  virtual ~QxAMetadataValueBase() = default;
  virtual ZoltraComm::ValueTypeEnum GetValueType() const = 0;
  uint16_t GetInstance() const { return m_instance; }
  uint16_t GetLocaleID() const { return m_locale; }
  void GetCachedIOI(uint16_t* ioi) const;
  const uint16_t* cached_ioi() const { return m_ioi; }
  // Appends the value's encoding; *size grows by the bytes written.
  virtual HRESULT GenerateAddValuesRequest(std::vector<uint8_t>& out, uint32_t& size, uint16_t count) const = 0;

 protected:
  QxAMetadataValueBase(uint16_t instance, uint16_t locale, const uint16_t* ioi);
  // The locale, instance (when count is not 1), IOI and type words.
  void WriteHead(std::vector<uint8_t>& out, uint16_t count) const;

  uint16_t m_instance = 0;
  uint16_t m_locale = 0;
  uint16_t m_ioi[6] = {};
};

class QxASAAcMetadataStringValue : public QxAMetadataValueBase {
 public:
  ZoltraComm::ValueTypeEnum GetValueType() const override { return ZoltraComm::kString; }
  std::string GetStringValue(int* compressed) const;
  // The plain text (expanded when compressed; empty when that fails).
  std::string GetStringValueUncompressed(uint16_t& header, uint16_t expected) const;
  HRESULT GenerateAddValuesRequest(std::vector<uint8_t>& out, uint32_t& size, uint16_t count) const override;

 private:
  friend HRESULT QxCreateASAAcMetadataStringValue(QxASAAcMetadataStringValue**, uint16_t, uint16_t, const uint16_t*,
                                                  const std::string&, int);
  QxASAAcMetadataStringValue(uint16_t instance, uint16_t locale, const uint16_t* ioi, std::string text, int compressed)
      : QxAMetadataValueBase(instance, locale, ioi), m_text(std::move(text)), m_compressed(compressed) {}
  std::string m_text;
  int m_compressed = 0;
};

class QxASAAcMetadataNumericValue : public QxAMetadataValueBase {
 public:
  ZoltraComm::ValueTypeEnum GetValueType() const override { return ZoltraComm::kNumeric; }
  uint16_t GetDataTypeByteSize() const { return GetDataTypeByteSize(m_type); }
  uint32_t GetNumericValueSize() const { return uint32_t{m_count} * GetDataTypeByteSize(); }
  uint32_t GetNumericValue(uint16_t& type, uint16_t& count, std::vector<uint8_t>& data) const;
  HRESULT GenerateAddValuesRequest(std::vector<uint8_t>& out, uint32_t& size, uint16_t count) const override;

  static uint16_t GetDataTypeByteSize(uint16_t type);
  // The name (empty outside the table); format receives the display format.
  static std::string GetDataTypeName(uint16_t type, std::string& format);
  // Case-insensitive; 0 for a name outside the table.
  static uint16_t GetDataTypeNumber(const std::string& name);

 private:
  friend HRESULT QxCreateASAAcMetadataNumericValue(QxASAAcMetadataNumericValue**, uint16_t, uint16_t, const uint16_t*,
                                                   uint16_t, uint16_t, const uint8_t*, uint32_t&);
  QxASAAcMetadataNumericValue(uint16_t instance, uint16_t locale, const uint16_t* ioi, uint16_t type, uint16_t count,
                              std::vector<uint8_t> data)
      : QxAMetadataValueBase(instance, locale, ioi), m_type(type), m_count(count), m_data(std::move(data)) {}
  uint16_t m_type = 0;
  uint16_t m_count = 0;
  std::vector<uint8_t> m_data;
};

class QxASAAcMetadataObjectReferenceArrayValue {
 public:
  virtual ~QxASAAcMetadataObjectReferenceArrayValue() = default;
  uint16_t GetSize() const { return m_size; }
  HRESULT GetObjectReferenceArrayValue(std::string& name, std::string& qualifier, uint16_t* ioi) const;
  const std::string& name() const { return m_name; }
  const std::string& qualifier() const { return m_qualifier; }
  const uint16_t* ioi() const { return m_ioi; }

 private:
  friend HRESULT QxCreateASAAcMetadataObjectReferenceArrayValue(QxASAAcMetadataObjectReferenceArrayValue**,
                                                                const std::string&, const std::string&,
                                                                const uint16_t*);
  QxASAAcMetadataObjectReferenceArrayValue() = default;
  std::string m_name;
  std::string m_qualifier;
  uint16_t m_ioi[6] = {};
  uint16_t m_size = 0;
};

class QxASAAcMetadataObjectReferenceValue : public QxAMetadataValueBase {
 public:
  ~QxASAAcMetadataObjectReferenceValue() override;
  ZoltraComm::ValueTypeEnum GetValueType() const override { return ZoltraComm::kObjectReference; }
  int GetArrayValueCount() const { return static_cast<int>(m_entries.size()); }
  uint32_t GetArrayValueSize() const { return m_arraySize; }
  uint32_t UpdateArrayValueSize(uint32_t add) { return m_arraySize += add; }
  QxASAAcMetadataObjectReferenceArrayValue* GetMetadataObjectReferenceArrayValue(int index) const;
  HRESULT GetObjectReferenceArrayValue(std::string& name, std::string& qualifier, uint16_t* ioi, uint16_t index) const;
  // kPsTooLarge (nothing added) when the value would grow past 65519 bytes.
  HRESULT AddObjectReferenceArrayValue(const std::string& name, const std::string& qualifier, const uint16_t* ioi);
  HRESULT GenerateAddValuesRequest(std::vector<uint8_t>& out, uint32_t& size, uint16_t count) const override;

 private:
  friend HRESULT QxCreateASAAcMetadataObjectReferenceValue(QxASAAcMetadataObjectReferenceValue**, uint16_t, uint16_t,
                                                           const uint16_t*);
  using QxAMetadataValueBase::QxAMetadataValueBase;
  std::vector<QxASAAcMetadataObjectReferenceArrayValue*> m_entries;
  uint32_t m_arraySize = 14;
};

class QxASAAcMetadataEmptyValue : public QxAMetadataValueBase {
 public:
  ZoltraComm::ValueTypeEnum GetValueType() const override { return ZoltraComm::kEmpty; }
  HRESULT GenerateAddValuesRequest(std::vector<uint8_t>& out, uint32_t& size, uint16_t count) const override;

 private:
  friend HRESULT QxCreateASAAcMetadataEmptyValue(QxASAAcMetadataEmptyValue**, uint16_t, uint16_t, const uint16_t*);
  using QxAMetadataValueBase::QxAMetadataValueBase;
};

// One value of any kind (owned).
class QxASAAcMetadataValueBlob {
 public:
  virtual ~QxASAAcMetadataValueBlob();
  QxASAAcMetadataValueBlob(const QxASAAcMetadataValueBlob&) = delete;
  QxASAAcMetadataValueBlob& operator=(const QxASAAcMetadataValueBlob&) = delete;

  ZoltraComm::ValueTypeEnum GetValueType() const;
  uint16_t GetInstance() const;
  uint16_t GetLocaleID() const;
  HRESULT GetCachedIOI(uint16_t* ioi) const;
  HRESULT GetEmptyValue() const;
  HRESULT GetStringValue(std::string& text, int* compressed) const;
  HRESULT GetStringValueUncompressed(std::string& text, uint16_t& header, uint16_t expected) const;
  HRESULT GetNumericValue(uint16_t& type, uint16_t& count, std::vector<uint8_t>& data, uint32_t& size) const;
  HRESULT GetObjectReferenceValue(uint16_t& instance, uint16_t& locale, uint16_t* ioi) const;
  HRESULT GetObjectReferenceValueArraySize(uint32_t& size) const;
  HRESULT GetObjectReferenceArrayValue(std::string& name, std::string& qualifier, uint16_t* ioi, uint16_t index) const;
  HRESULT AddObjectReferenceArrayValue(const std::string& name, const std::string& qualifier, const uint16_t* ioi);
  HRESULT GenerateAddValuesRequest(std::vector<uint8_t>& out, uint32_t& size, uint16_t count) const;
  // The held value (ownership stays with the holder), or null.
  const QxAMetadataValueBase* value() const;
  // The held value of the out pointer's kind (null when the holder holds
  // another kind: E_FAIL); ownership stays with the holder. E_INVALIDARG
  // without out.
  HRESULT GetCachedValueBlobObject(QxASAAcMetadataEmptyValue** out) const;
  HRESULT GetCachedValueBlobObject(QxASAAcMetadataStringValue** out) const;
  HRESULT GetCachedValueBlobObject(QxASAAcMetadataNumericValue** out) const;
  HRESULT GetCachedValueBlobObject(QxASAAcMetadataObjectReferenceValue** out) const;
  // All four held pointers (null where not held); each out optional.
  void GetAllCachedValueBlobObjects(QxASAAcMetadataEmptyValue** empty, QxASAAcMetadataStringValue** text,
                                    QxASAAcMetadataNumericValue** numeric,
                                    QxASAAcMetadataObjectReferenceValue** reference) const;

 private:
  friend HRESULT QxCreateASAAcMetadataValueBlob(QxASAAcMetadataValueBlob**, QxASAAcMetadataEmptyValue*);
  friend HRESULT QxCreateASAAcMetadataValueBlob(QxASAAcMetadataValueBlob**, QxASAAcMetadataStringValue*);
  friend HRESULT QxCreateASAAcMetadataValueBlob(QxASAAcMetadataValueBlob**, QxASAAcMetadataNumericValue*);
  friend HRESULT QxCreateASAAcMetadataValueBlob(QxASAAcMetadataValueBlob**, QxASAAcMetadataObjectReferenceValue*);
  QxASAAcMetadataValueBlob() = default;
  QxASAAcMetadataEmptyValue* m_empty = nullptr;
  QxASAAcMetadataStringValue* m_string = nullptr;
  QxASAAcMetadataNumericValue* m_numeric = nullptr;
  QxASAAcMetadataObjectReferenceValue* m_reference = nullptr;
};

HRESULT QxCreateASAAcMetadataStringValue(QxASAAcMetadataStringValue** out, uint16_t instance, uint16_t locale,
                                         const uint16_t* ioi, const std::string& text, int compressed);
HRESULT QxCreateASAAcMetadataNumericValue(QxASAAcMetadataNumericValue** out, uint16_t instance, uint16_t locale,
                                          const uint16_t* ioi, uint16_t dataType, uint16_t count, const uint8_t* data,
                                          uint32_t& size);
HRESULT QxCreateASAAcMetadataObjectReferenceValue(QxASAAcMetadataObjectReferenceValue** out, uint16_t instance,
                                                  uint16_t locale, const uint16_t* ioi);
HRESULT QxCreateASAAcMetadataObjectReferenceArrayValue(QxASAAcMetadataObjectReferenceArrayValue** out,
                                                       const std::string& name, const std::string& qualifier,
                                                       const uint16_t* ioi);
HRESULT QxCreateASAAcMetadataEmptyValue(QxASAAcMetadataEmptyValue** out, uint16_t instance, uint16_t locale,
                                        const uint16_t* ioi);
HRESULT QxCreateASAAcMetadataValueBlob(QxASAAcMetadataValueBlob** out, QxASAAcMetadataEmptyValue* value);
HRESULT QxCreateASAAcMetadataValueBlob(QxASAAcMetadataValueBlob** out, QxASAAcMetadataStringValue* value);
HRESULT QxCreateASAAcMetadataValueBlob(QxASAAcMetadataValueBlob** out, QxASAAcMetadataNumericValue* value);
HRESULT QxCreateASAAcMetadataValueBlob(QxASAAcMetadataValueBlob** out, QxASAAcMetadataObjectReferenceValue* value);

// The cursor of the record readers: the byte offset and number of the next
// record, and the number of records in the reply (0: not counted yet).
class QxASAAcMetadataDirectIndex {
 public:
  QxASAAcMetadataDirectIndex() = default;
  explicit QxASAAcMetadataDirectIndex(uint32_t count) : m_count(count) {}
  virtual ~QxASAAcMetadataDirectIndex() = default;
  uint32_t GetStreamIndex() const { return m_stream; }
  uint32_t GetValueIndex() const { return m_value; }
  uint32_t GetQueryValueFullCount() const { return m_count; }

 protected:
  friend struct MetadataReaders;
  void SetStreamIndex(uint32_t v) { m_stream = v; }
  void SetValueIndex(uint32_t v) { m_value = v; }
  void SetQueryValueFullCount(uint32_t v) { m_count = v; }

 private:
  uint32_t m_stream = 0;
  uint32_t m_value = 0;
  uint32_t m_count = 0;
};

// The values of one target value object.
// A message handle can own them (QxMsgHandle::SetMetadataValues).
class QxASAAcMetadataValues : public QxMsgHandleAttachment {
 public:
  ~QxASAAcMetadataValues() override;
  QxASAAcMetadataValues(const QxASAAcMetadataValues&) = delete;
  QxASAAcMetadataValues& operator=(const QxASAAcMetadataValues&) = delete;

  int GetValueBlobCount() const { return static_cast<int>(m_values.size()); }
  QxASAAcMetadataValueBlob* GetMetadataValueBlob(int index) const;
  HRESULT GetMetadataValueBlob(QxASAAcMetadataValueBlob** out, int index) const;
  ZoltraComm::ValueTypeEnum GetValueType(uint16_t index) const;
  // kOnlyValueIndex: the only value's instance (0 unless exactly one value).
  uint16_t GetInstance(int index) const;
  uint16_t GetLocaleID(int index) const;
  HRESULT GetCachedIOI(uint16_t* ioi, int index) const;
  HRESULT GetTargetValueObjectIOI(uint16_t* ioi) const;
  std::string GetQualifier() const { return m_qualifier; }
  uint16_t GetMaximumMetadataValuesPerCIPReplyPacket() const { return m_perPacket; }
  // The previous limit; a limit below kMinimumMetadataValuesPerPacket is
  // refused (the limit stays).
  uint16_t SetMaximumMetadataValuesPerCIPReplyPacket(uint16_t n);

  HRESULT AddEmptyValue(uint16_t instance, uint16_t locale, const uint16_t* ioi);
  HRESULT AddStringValue(uint16_t instance, uint16_t locale, const uint16_t* ioi, const std::string& text,
                         int compressed);
  // The compressed form when keepPlain is 0 and it is shorter, else the text.
  HRESULT AddStringValueCompressed(uint16_t instance, uint16_t locale, const uint16_t* ioi, const std::string& text,
                                   uint16_t header, int keepPlain);
  HRESULT AddNumericValue(uint16_t instance, uint16_t locale, const uint16_t* ioi, uint16_t dataType, uint16_t count,
                          const uint8_t* data, uint32_t& size);
  HRESULT AddObjectReferenceValue(uint16_t instance, uint16_t locale, const uint16_t* ioi);
  HRESULT AddObjectReferenceArrayValue(uint16_t instance, const std::string& name, const std::string& qualifier,
                                       const uint16_t* ioi);
  int GetArrayValueCount(uint16_t instance) const;
  HRESULT GetObjectReferenceArrayValue(uint16_t instance, std::string& name, std::string& qualifier, uint16_t* ioi,
                                       uint16_t index) const;
  HRESULT GetObjectReferenceValueArraySize(uint32_t& size, uint16_t instance) const;
  HRESULT GetStringValue(uint16_t& instance, uint16_t& locale, uint16_t* ioi, std::string& text, uint16_t index,
                         int* compressed) const;
  HRESULT GetStringValueUncompressed(uint16_t& instance, uint16_t& locale, uint16_t* ioi, std::string& text,
                                     uint16_t& header, uint16_t expected, uint16_t index) const;
  HRESULT GetNumericValue(uint16_t& instance, uint16_t& locale, uint16_t* ioi, uint16_t& type, uint16_t& count,
                          std::vector<uint8_t>& data, uint32_t& size, uint16_t index) const;

  static const char* GetValueTypeName(uint16_t type);
  static uint16_t GetClientHeaderValue() { return kMetadataClientHeader; }
  static int IsStringValueCompressed(const std::string& text, uint16_t& header, uint16_t expected);
  static HRESULT CompressStringValue(std::string& out, const std::string& plain, uint16_t header);
  // The plain text; a stored length above GetMaximumStringValueLength is
  // refused (kPsTooLarge) before anything is allocated.
  static HRESULT UncompressStringValue(std::string& out, const std::string& compressed, uint16_t& header,
                                       uint16_t expected);

  // Encoders.
  HRESULT GenerateAddValuesRequestFull(std::vector<uint8_t>& out, uint16_t& count, int display);
  // The next chunk from *cursor (a local cursor from 0 when null; then all
  // values must fit one chunk). No chunk holds a single value of several.
  HRESULT GenerateAddValuesRequestLimited(std::vector<uint8_t>& out, uint16_t& count, int display, uint16_t* cursor);
  HRESULT GenerateQueryValueRequest(std::vector<uint8_t>& out, uint16_t locale, uint16_t instance) const;
  // Reads an add reply: the instances and statuses of the values refused
  // (E_FAIL, logged, when there are any).
  HRESULT ParseAddValuesReplyData(std::vector<uint16_t>& failedInstances, std::vector<uint8_t>& statuses,
                                  const std::vector<uint8_t>& reply);

  // Packet-log displays (metadisplay.cpp). Each returns the bytes shown; a
  // collection without a log and without a caller's string shows nothing.
  uint32_t DisplayAddMetadataValues(const std::vector<uint8_t>& request, uint16_t count, std::string* text);
  uint32_t DisplayQueryValueReplyData(const std::vector<uint8_t>& reply, std::string* text);
  // Keeps the connection of server (optional) alive while it runs.
  uint32_t DisplayQueryValuesReplyData(const std::vector<uint8_t>& reply, std::string* text, QxASAPacketServer* server);
  // For tests and callers without a library log: the log the displays use.
  void SetDiagnostics(QxASADiagnostics* log) { m_log = log; }

 protected:
  friend HRESULT QxCreateASAAcMetadataValues(QxASAAcMetadataValues**, const uint16_t*, const std::string&);
  friend HRESULT QxCreateASAAcMetadataQueryValueFull(class QxASAAcMetadataQueryValueFull**);
  friend struct MetadataDisplay;
  friend struct MetadataReaders;
  QxASAAcMetadataValues();
  HRESULT Append(QxASAAcMetadataValueBlob* blob);
  QxASAAcMetadataObjectReferenceValue* FindReference(uint16_t instance) const;
  HRESULT WriteValues(std::vector<uint8_t>& out, uint16_t first, uint16_t n, uint16_t countField) const;

  uint16_t m_perPacket = kDefaultMetadataValuesPerPacket;
  QxASADiagnostics* m_log = nullptr;
  uint16_t m_target[6] = {};
  std::string m_qualifier;
  std::vector<QxASAAcMetadataValueBlob*> m_values;
};

HRESULT QxCreateASAAcMetadataValues(QxASAAcMetadataValues** out, const uint16_t* target, const std::string& qualifier);
// A collection rebuilt from the image of an add request of count values
// (with a count of 1 the image has no count and instance fields; the value
// takes instance).
HRESULT QxCreateASAAcMetadataValues(QxASAAcMetadataValues** out, const std::vector<uint8_t>& image, uint16_t count,
                                    uint16_t instance);

// The criteria and return selection of a full query.
class QxASAAcMetadataQueryValueFull : public QxASAAcMetadataValues {
 public:
  enum : uint16_t {
    kTargetIOI = 0x01,
    kQualifier = 0x02,
    kLocaleID = 0x04,
    kMID = 0x08,
    kMUID = 0x10,
    kValueBlob = 0x20,
  };
  void SetTargetValueObjectIOI(const uint16_t* ioi);
  void SetQualifier(const std::string& text) {
    m_queryQualifier = text;
    m_requestMask |= kQualifier;
  }
  void SetLocaleID(uint16_t v) {
    m_queryLocale = v;
    m_requestMask |= kLocaleID;
  }
  void SetMID(uint16_t v) {
    m_mid = v;
    m_requestMask |= kMID;
  }
  void SetMUID(uint32_t v) {
    m_muid = v;
    m_requestMask |= kMUID;
  }
  void ReturnTargetValueObjectIOI() { m_returnMask |= kTargetIOI; }
  void ReturnQualifier() { m_returnMask |= kQualifier; }
  void ReturnLocaleID() { m_returnMask |= kLocaleID; }
  void ReturnMID() { m_returnMask |= kMID; }
  void ReturnMUID() { m_returnMask |= kMUID; }
  void ReturnValueBlob() { m_returnMask |= kValueBlob; }
  void ReturnAllMetadata() { m_returnMask = 0xFFFF; }
  uint16_t request_mask() const { return m_requestMask; }
  uint16_t return_mask() const { return m_returnMask; }

  HRESULT GenerateRequest(std::vector<uint8_t>& out, int display);
  // The number of records of a reply.
  HRESULT ParseReplyData(uint32_t& count, const std::vector<uint8_t>& reply) const;
  // The MUID of every record.
  HRESULT ParseReplyData(std::vector<uint32_t>& muids, const std::vector<uint8_t>& reply) const;
  // A new one-value collection of record number (continuing from cursor).
  HRESULT ParseReplyData(QxASAAcMetadataValues** out, const std::vector<uint8_t>& reply,
                         QxASAAcMetadataDirectIndex& cursor, uint32_t number) const;

  uint32_t DisplayRequestData(const std::vector<uint8_t>& request);
  uint32_t DisplayReplyData(uint32_t& count, const std::vector<uint8_t>& reply, std::string* text,
                            QxASAPacketServer* server);

 private:
  friend HRESULT QxCreateASAAcMetadataQueryValueFull(QxASAAcMetadataQueryValueFull**);
  friend struct MetadataDisplay;
  QxASAAcMetadataQueryValueFull() = default;
  uint16_t m_requestMask = 0;
  uint16_t m_returnMask = 0;
  uint16_t m_mid = 0;
  uint16_t m_queryLocale = 0;
  std::string m_queryQualifier;
  uint16_t m_queryTarget[6] = {};
  uint32_t m_muid = 0;
};

HRESULT QxCreateASAAcMetadataQueryValueFull(QxASAAcMetadataQueryValueFull** out);

// One value of a query value reply, stamped with locale and instance.
HRESULT QxParseQueryValueReplyData(QxASAAcMetadataValueBlob** out, const std::vector<uint8_t>& reply, uint16_t locale,
                                   uint16_t instance);
// Record number of a MUID list reply (widened count) as a one-value
// collection; status receives the record's status (kPsCipError when it is
// not 0).
HRESULT QxParseQueryValuesReplyData(QxASAAcMetadataValues** out, uint8_t& status, QxASAAcMetadataDirectIndex& cursor,
                                    uint32_t number, const std::vector<uint8_t>& reply);

namespace zc {
// Seconds between keep-alive pings while a long reply is displayed, for a
// connection time-out in seconds: five seconds before the time-out, and half
// the time-out (at least one second) for time-outs of five seconds or less.
uint32_t metadata_ping_interval(uint32_t connectionTimeOutSeconds);
// Test seam: called before each record a reply display shows (record number).
using MetadataRecordHook = void (*)(uint32_t record);
void set_metadata_record_hook(MetadataRecordHook hook);
}  // namespace zc
