// Status records that cross interfaces as byte BSTRs (read by
// SysStringByteLen): the trend server's, a control system's and a user
// group's. Little-endian 32-bit fields; a reader refuses a record shorter
// than kSize.
//
// Trend server status (24 bytes, GetDuvorAravorStatus):
//    0 user-group counter   4 item counter   8 control systems in the table
//   12 control systems acquiring data   16 always 2   20 always 0
//
// Control-system status (28 bytes, GetControlSystemStatus):
//    0 user groups   4 item counter   8 streaming objects   12 event streams (0)
//   16 keep minutes   20 persistence mark (float32)   24 state flags
//
// User-group status (20 bytes, GetUserGroupStatus; the configuration file
// keeps its values in its user-group records):
//    0 item count   4 active   8 requested rate (us)   12 actual rate (us)
//   16 user-group type
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/bytes.h"

namespace zq::status {

template <class Byte>
class ServerStatusT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = 24;
  static constexpr size_t kUserGroups = 0;
  static constexpr size_t kItems = 4;
  static constexpr size_t kControlSystems = 8;
  static constexpr size_t kAcquiring = 12;
  static constexpr size_t kConstant2 = 16;  // always kConstant2Value
  static constexpr size_t kConstant0 = 20;  // always 0
  static constexpr int32_t kConstant2Value = 2;

  explicit ServerStatusT(Byte* p) : B(p, kSize) {}

  int32_t user_groups() const { return this->template get<int32_t>(kUserGroups); }
  int32_t items() const { return this->template get<int32_t>(kItems); }
  int32_t control_systems() const { return this->template get<int32_t>(kControlSystems); }
  int32_t acquiring() const { return this->template get<int32_t>(kAcquiring); }

  void set_user_groups(int32_t v) const { this->put(kUserGroups, v); }
  void set_items(int32_t v) const { this->put(kItems, v); }
  void set_control_systems(int32_t v) const { this->put(kControlSystems, v); }
  void set_acquiring(int32_t v) const { this->put(kAcquiring, v); }
  // The two constant fields.
  void set_constants() const {
    this->put(kConstant2, kConstant2Value);
    this->put(kConstant0, int32_t{0});
  }
};
using ServerStatusView = ServerStatusT<const uint8_t>;
using ServerStatusRef = ServerStatusT<uint8_t>;

template <class Byte>
class ControlSystemStatusT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = 28;
  static constexpr size_t kUserGroups = 0;
  static constexpr size_t kItems = 4;
  static constexpr size_t kStreams = 8;
  static constexpr size_t kEventStreams = 12;
  static constexpr size_t kKeepMinutes = 16;
  static constexpr size_t kPersistenceMark = 20;
  static constexpr size_t kFlags = 24;

  explicit ControlSystemStatusT(Byte* p) : B(p, kSize) {}

  int32_t user_groups() const { return this->template get<int32_t>(kUserGroups); }
  int32_t items() const { return this->template get<int32_t>(kItems); }
  int32_t streams() const { return this->template get<int32_t>(kStreams); }
  int32_t event_streams() const { return this->template get<int32_t>(kEventStreams); }
  int32_t keep_minutes() const { return this->template get<int32_t>(kKeepMinutes); }
  float persistence_mark() const { return this->template get<float>(kPersistenceMark); }
  uint32_t flags() const { return this->template get<uint32_t>(kFlags); }

  void set_user_groups(int32_t v) const { this->put(kUserGroups, v); }
  void set_items(int32_t v) const { this->put(kItems, v); }
  void set_streams(int32_t v) const { this->put(kStreams, v); }
  void set_event_streams(int32_t v) const { this->put(kEventStreams, v); }
  void set_keep_minutes(int32_t v) const { this->put(kKeepMinutes, v); }
  void set_persistence_mark(float v) const { this->put(kPersistenceMark, v); }
  void set_flags(uint32_t v) const { this->put(kFlags, v); }
};
using ControlSystemStatusView = ControlSystemStatusT<const uint8_t>;
using ControlSystemStatusRef = ControlSystemStatusT<uint8_t>;

template <class Byte>
class UserGroupStatusT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = 20;
  static constexpr size_t kItemCount = 0;
  static constexpr size_t kActive = 4;
  static constexpr size_t kRequestedRate = 8;
  static constexpr size_t kActualRate = 12;
  static constexpr size_t kType = 16;

  explicit UserGroupStatusT(Byte* p) : B(p, kSize) {}

  int32_t item_count() const { return this->template get<int32_t>(kItemCount); }
  int32_t active() const { return this->template get<int32_t>(kActive); }
  int32_t requested_rate() const { return this->template get<int32_t>(kRequestedRate); }
  int32_t actual_rate() const { return this->template get<int32_t>(kActualRate); }
  int32_t type() const { return this->template get<int32_t>(kType); }

  void set_item_count(int32_t v) const { this->put(kItemCount, v); }
  void set_active(int32_t v) const { this->put(kActive, v); }
  void set_requested_rate(int32_t v) const { this->put(kRequestedRate, v); }
  void set_actual_rate(int32_t v) const { this->put(kActualRate, v); }
  void set_type(int32_t v) const { this->put(kType, v); }
};
using UserGroupStatusView = UserGroupStatusT<const uint8_t>;
using UserGroupStatusRef = UserGroupStatusT<uint8_t>;

}  // namespace zq::status
