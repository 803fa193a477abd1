// The controller service set of a simulated controller (cip_controller.h).
#include "simulator/cip_controller.h"

#include <algorithm>
#include <mutex>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/clock.h"

namespace zq::sim {

namespace {

using bytes::Reader;
using bytes::Writer;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kReset = 0x05;
constexpr uint8_t kStart = 0x06;
constexpr uint8_t kStop = 0x07;
constexpr uint8_t kInstancesList = 0x4B;
constexpr uint8_t kTemplateRead = 0x4C;
constexpr uint8_t kTemplateWrite = 0x4D;
// This shares its value with kTemplateWrite. Template writes are dispatched only on kClassUdtCode
// and power cycles only on kClassPowerCycle, so the two never meet.
constexpr uint8_t kPowerCycle = 0x4D;
constexpr uint8_t kPowerCycleArm = 0x86;
// A go request must carry exactly these bytes, compared in full, and it acts only after a one-byte
// arm request.
constexpr uint8_t kPowerCycleGo[] = {0x4E, 0x03, 0x00, 0x00, 0x00};

// Controller object services.
enum : uint8_t {
  kCreateAcd = 0x4E,
  kReadAcdSize = 0x4F,
  kKeySwitch = 0x50,
  kMemoryBlockAddress = 0x56,
  kTransactionStart = 0x55,
  kTransactionAbort = 0x57,
  kTransactionPoll = 0x58,
  kTransactionCommit = 0x59,
  kRegisterConnection = 0x5C,
  kStoreLog = 0x5D,
  kCreateLogEntry = 0x5E,
  kAddLogForce = 0x5F,
  kRegisterOperator = 0x63,
};
// Controller attributes.
enum : uint16_t { kAttrMode = 0x0A, kAttrSecurityCode = 0x0D, kAttrLogStore = 0x14, kAttrDownloadState = 0x1A };
// A create-log-entry request must carry exactly this many bytes of data. Force entries need only 2
// bytes.
constexpr size_t kLogEntrySize = 176;

// Routine and program services.
enum : uint8_t { kReadRegions = 0x4C, kInsertRegion = 0x4D, kRemoveRegions = 0x4E, kEdits = 0x4F };
constexpr uint16_t kAttrProgramStop = 0x13;
constexpr uint16_t kAttrTestEdits = 0x0B;
constexpr uint8_t kRegionEnd = 0x7D;

// Change log.
enum : uint8_t { kReadLog = 0x4C, kSearch = 0x4D, kExpandedSearch = 0x4E };
enum : uint16_t {
  kOpSetAttribute = 1,
  kOpInsert = 8,
  kOpRemove = 10,
  kOpAcceptEdits = 12,
  kOpCancelEdits = 13,
  kOpToRun = 14,
  kOpToProgram = 15,
  kOpTransaction = 25,
};
// Each entry is serialized as six u16 values (five fields plus a zero) and the u32 sequence: 12 +
// 4 = 16 bytes.
constexpr size_t kChangeLogEntrySize = 16;
// Once the log is full, note drops the oldest entry before appending a new one.
constexpr size_t kMaxChangeLog = 1000;

// Tag mapping.
enum : uint8_t { kAddMapping = 0x56, kDeleteMapping = 0x57, kMappingList = 0x58, kModifyMapping = 0x59 };

// Tests only the top byte of a word. kRegionEnd (0x7D) is one of the accepted values, and an
// inserted region must end with such a word.
bool region_end(uint32_t word) {
  const uint8_t top = static_cast<uint8_t>(word >> 24);
  return top == 0x78 || top == 0x7D || top == 0x7E || top == 0x7F;
}

// Gives the bytes left for variable data after the reply header and the caller's fixed part. It
// returns 0 instead of wrapping when the limit is not larger than both together.
size_t room_of(const CipContext& ctx, size_t fixed) {
  const size_t limit = reply_limit(ctx);
  return limit > cip::kReplyHeaderSize + fixed ? limit - cip::kReplyHeaderSize - fixed : 0;
}

// An encoded tag path: u8 word count, the words.
std::optional<Bytes> read_tag_path(Reader& r) {
  // The result starts with the word-count byte, so comparing two paths also compares their
  // lengths. A path with zero words is rejected.
  const uint8_t words = r.read<uint8_t>();
  auto body = r.take(size_t{words} * 2);
  if (!r.ok() || words == 0) return std::nullopt;
  Bytes out{words};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// note narrows instance, routine and rung to 16 bits when it stores them.
struct ChangeEntry {
  uint16_t operation, cls, instance, routine, rung;
  uint32_t sequence;
};

}  // namespace

// Region r has 1 + r % 5 body words, each tagged 0x01 in the top byte with r's low 16 bits above
// the word index, followed by an end word. For r = 7 that is 0x01000700, 0x01000701, 0x01000702,
// then 0x7D000007.
std::vector<std::vector<uint32_t>> make_regions(uint32_t count) {
  std::vector<std::vector<uint32_t>> out;
  for (uint32_t r = 0; r < count; ++r) {
    std::vector<uint32_t> words;
    const uint32_t body = 1 + r % 5;
    for (uint32_t i = 0; i < body; ++i) words.push_back(0x01000000u | ((r & 0xFFFF) << 8) | i);
    words.push_back((uint32_t{kRegionEnd} << 24) | (r & 0xFFFFFF));
    out.push_back(std::move(words));
  }
  return out;
}

// The defaults are routine 1 of program 1 with 120 generated regions, three BIF entries and two
// UDT code entries.
ControllerServicesConfig default_controller_services() {
  ControllerServicesConfig c;
  c.routines[{1, 1}] = make_regions(120);
  c.bif = {{1, 0x1000, 0}, {2, 0x2000, 0}, {3, 0x3000, 0}};
  c.udt_code = {{1, 0xA000, 0}, {2, 0xB000, 0}};
  return c;
}

// All state sits behind one mutex. The Served wrappers installed by install take that mutex for
// every request, so the member functions assume it is already held. restart is the exception and
// takes the mutex itself.
struct ControllerServices::Impl {
  ControllerServicesConfig config;
  std::function<void()> on_restart;
  std::shared_ptr<FileManager> files = std::make_shared<FileManager>();
  MessageRouter* router = nullptr;

  // mutable so that the const accessors of ControllerServices can lock it.
  mutable std::mutex mutex;
  bool running = false;
  uint16_t key_switch = 1;
  // A transaction of 0 means none is open. Ids come from next_transaction, which starts at 1 and
  // never goes back.
  uint32_t transaction = 0, next_transaction = 1;
  Bytes registration;
  std::vector<Bytes> log;
  uint32_t operator_identity = 0;
  uint32_t acd_size = 0;
  uint32_t restarts = 0;
  bool power_cycle_armed = false;
  std::map<uint32_t, bool> programs_stopped;
  std::map<uint32_t, uint16_t> test_edits;
  std::vector<ChangeEntry> change_log;
  // Bumped by a change-log reset so that readers can tell the log was cleared. sequence is not
  // reset and keeps counting.
  uint16_t generation = 1;
  uint32_t sequence = 0;
  // Holds, per tag-mapping instance, its (source path, target path) pairs in insertion order.
  std::map<uint32_t, std::vector<std::pair<Bytes, Bytes>>> mappings;

  void note(uint16_t op, uint16_t cls, uint32_t instance, uint32_t routine = 0, uint32_t rung = 0) {
    if (change_log.size() >= kMaxChangeLog) change_log.erase(change_log.begin());
    change_log.push_back({op, cls, static_cast<uint16_t>(instance), static_cast<uint16_t>(routine),
                          static_cast<uint16_t>(rung), ++sequence});
  }

  // Called without the mutex held.
  void restart() {
    // The restart callback is copied under the lock and called only after the lock is released,
    // together with the file manager's restart. This lets the callback call back into these
    // services without deadlocking.
    std::function<void()> drop;
    {
      std::lock_guard lock(mutex);
      ++restarts;
      running = false;
      transaction = 0;
      power_cycle_armed = false;
      drop = on_restart;
      // The router answers as down until the restart delay has passed.
      // ControllerServices::restarting reports this window.
      if (router) router->set_down_until(clock_tick_ms() + config.restart_delay_ms);
    }
    files->restart();
    if (drop) drop();
  }

  CipReply controller(const CipRequest& req);
  CipReply attribute_list(const CipRequest& req, const std::function<std::optional<uint32_t>(uint16_t)>& value);
  CipReply program(const CipRequest& req, const CipContext& ctx);
  CipReply read_regions(const std::vector<std::vector<uint32_t>>& regions, uint32_t address, Reader& r,
                        const CipContext& ctx);
  CipReply change_log_service(const CipRequest& req, const CipContext& ctx);
  CipReply tag_mapping(const CipRequest& req, const CipContext& ctx);
  CipReply listed(const CipRequest& req, const CipContext& ctx, const std::vector<ListedInstance>& list);
  std::map<uint32_t, Bytes> udt_data;  // template data written so far, by instance
  CipReply template_data(const CipRequest& req, const CipContext& ctx);
};

// The instance must be listed in udt_code. On first access its data is filled with
// config.udt_code_size bytes from udt_code_byte, and later writes persist for the reads that
// follow.
CipReply ControllerServices::Impl::template_data(const CipRequest& req, const CipContext& ctx) {
  const uint32_t instance = req.instance.value_or(0);
  const auto& list = config.udt_code;
  if (std::none_of(list.begin(), list.end(), [instance](const auto& e) { return e.instance == instance; })) {
    return CipReply::status(cip::kPathDestinationUnknown);
  }
  auto it = udt_data.find(instance);
  if (it == udt_data.end()) {
    Bytes fresh(config.udt_code_size);
    for (uint32_t k = 0; k < fresh.size(); ++k) fresh[k] = udt_code_byte(instance, k);
    it = udt_data.emplace(instance, std::move(fresh)).first;
  }
  Bytes& bytes = it->second;
  Reader r(req.data);
  const uint32_t offset = r.read<uint32_t>();
  const uint16_t length = r.read<uint16_t>();
  if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
  // The sum is taken in 64 bits so that a large offset cannot wrap. For example, with 256 bytes,
  // offset 250 and length 10 give 260, which is refused.
  if (uint64_t{offset} + length > bytes.size()) {
    return CipReply::status(cip::kPathDestinationUnknown, {kExtRangeOutsideTemplate});
  }
  CipReply reply;
  // The write data follows the offset and length, and a successful write returns an empty reply.
  if (req.service == kTemplateWrite) {
    auto body = r.take(length);
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    std::copy(body.begin(), body.end(), bytes.begin() + offset);
    return reply;
  }
  // A read larger than the room is cut short and flagged as too large, so the client can ask again
  // from a later offset.
  const size_t take = std::min<size_t>(length, room_of(ctx, 0));
  if (take < length) reply.general_status = cip::kReplyDataTooLarge;
  reply.data.assign(bytes.begin() + offset, bytes.begin() + offset + take);
  return reply;
}

// Each attribute is answered as its id, a u16 status and, only on success, a u32 value. An
// unsupported id sets the list-error status but does not stop the remaining ids from being
// answered.
CipReply ControllerServices::Impl::attribute_list(const CipRequest& req,
                                                  const std::function<std::optional<uint32_t>(uint16_t)>& value) {
  Reader r(req.data);
  const uint16_t count = r.read<uint16_t>();
  if (!r.ok() || count == 0) return CipReply::status(cip::kNotEnoughData);
  CipReply reply;
  Writer w(&reply.data);
  w.write<uint16_t>(count);
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t id = r.read<uint16_t>();
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    w.write<uint16_t>(id);
    if (auto v = value(id)) {
      w.write<uint16_t>(0);
      w.write<uint32_t>(*v);
    } else {
      w.write<uint16_t>(cip::kAttributeNotSupported);
      reply.general_status = cip::kAttributeListError;
    }
  }
  return reply;
}

CipReply ControllerServices::Impl::controller(const CipRequest& req) {
  if (req.instance.value_or(0) != 1) return CipReply::status(cip::kPathDestinationUnknown);
  Reader r(req.data);
  CipReply reply;
  Writer w(&reply.data);
  switch (req.service) {
    case kStart:
    case kStop:
      // Start and stop only flip the mode and log the change. Attribute kAttrMode reports the mode
      // back as 1 for running and 0 otherwise.
      running = req.service == kStart;
      note(running ? kOpToRun : kOpToProgram, kClassController, 1);
      return reply;
    case cip::kGetAttributeList:
      return attribute_list(req, [this](uint16_t id) -> std::optional<uint32_t> {
        switch (id) {
          case kAttrMode: return running ? 1 : 0;
          case kAttrSecurityCode: return 0;
          case kAttrLogStore: return 0;  // the store finishes at once
          case kAttrDownloadState: return 0;
          default: return std::nullopt;
        }
      });
    case kKeySwitch: {
      const uint16_t position = r.read<uint16_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      key_switch = position;
      return reply;
    }
    case kTransactionStart:
      // Only one transaction may be open at a time. Commit needs the open id, abort needs any open
      // transaction, and poll returns the open id, or 0 when none is open.
      if (transaction != 0) return CipReply::status(cip::kObjectStateConflict);
      transaction = next_transaction++;
      note(kOpTransaction, 1, transaction);
      w.write<uint32_t>(transaction);
      return reply;
    case kTransactionCommit: {
      const uint32_t id = r.read<uint32_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      if (transaction == 0 || id != transaction) return CipReply::status(cip::kObjectStateConflict);
      note(kOpTransaction, 2, transaction);
      transaction = 0;
      return reply;
    }
    case kTransactionAbort:
      if (transaction == 0) return CipReply::status(cip::kObjectStateConflict);
      transaction = 0;
      return reply;
    case kTransactionPoll: w.write<uint32_t>(transaction); return reply;
    // Pieces must arrive in order: offset 0 starts over, and each later offset must equal the
    // bytes received so far without passing total. With total 100, pieces at 0 (60 bytes) and at
    // 60 (40 bytes) succeed, while a second piece at offset 50 is refused.
    case kRegisterConnection: {
      const uint32_t total = r.read<uint32_t>();
      const uint32_t offset = r.read<uint32_t>();
      auto piece = r.rest();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      if (offset == 0) registration.clear();
      if (offset != registration.size() || uint64_t{offset} + piece.size() > total)
        return CipReply::status(cip::kInvalidParameter);
      registration.insert(registration.end(), piece.begin(), piece.end());
      return reply;
    }
    case kStoreLog: return reply;
    case kCreateLogEntry:
      if (req.data.size() != kLogEntrySize) return CipReply::status(cip::kInvalidParameter);
      log.emplace_back(req.data.begin(), req.data.end());
      return reply;
    case kAddLogForce:
      if (req.data.size() < 2) return CipReply::status(cip::kNotEnoughData);
      log.emplace_back(req.data.begin(), req.data.end());
      return reply;
    case kRegisterOperator:
      operator_identity = r.read<uint32_t>();
      return r.ok() ? reply : CipReply::status(cip::kNotEnoughData);
    case kMemoryBlockAddress: {
      const uint16_t selector = r.read<uint16_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      // For example, selector 2 gives 0x00400000 + 0x2000 = 0x00402000.
      w.write<uint32_t>(0x00400000u + 0x1000u * selector);
      return reply;
    }
    case kCreateAcd: acd_size = r.read<uint32_t>(); return r.ok() ? reply : CipReply::status(cip::kNotEnoughData);
    case kReadAcdSize: w.write<uint32_t>(acd_size); return reply;
    default: return CipReply::status(cip::kServiceNotSupported);
  }
}

// Request fields are start, count and resume. A count of 0 means through the last region, and a
// resume value n means n - 1 words of the continued range were already sent.
CipReply ControllerServices::Impl::read_regions(const std::vector<std::vector<uint32_t>>& regions, uint32_t address,
                                                Reader& r, const CipContext& ctx) {
  const uint16_t start = r.read<uint16_t>();
  const uint16_t count = r.read<uint16_t>();
  const uint16_t resume = r.read<uint16_t>();
  if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
  const size_t n = regions.size();
  const size_t end = count == 0 ? n : size_t{start} + count;
  // A continuation names the last region finished; the words go on in the next one.
  const size_t first = resume == 0 ? start : size_t{start} + 1;
  if (start > n || end > n || (resume != 0 && start >= n)) {
    return CipReply::status(cip::kGeneralError, {kExtEndOfRegions});
  }
  std::vector<uint32_t> words;
  // The selected regions are joined into one word stream, so a reply can end in the middle of a
  // region and a continuation picks up at the same word. With the default regions, start 0 and
  // count 2 give 2 + 3 = 5 words.
  for (size_t i = first; i < end; ++i) words.insert(words.end(), regions[i].begin(), regions[i].end());
  const size_t skip = resume == 0 ? 0 : std::min<size_t>(resume - 1, words.size());
  // One u32 of the room is taken by the address, and the rest is counted in 4-byte words.
  const size_t fit = room_of(ctx, 4) / 4;
  const size_t take = std::min(words.size() - skip, fit);
  CipReply reply;
  if (skip + take < words.size()) reply.general_status = cip::kReplyDataTooLarge;
  Writer w(&reply.data);
  w.write<uint32_t>(address);
  for (size_t i = 0; i < take; ++i) w.write<uint32_t>(words[skip + i]);
  return reply;
}

// The first logical class segment names the program. A later kClassRoutine class segment starts a
// routine, and the next instance segment fills it in; without one, routine stays 0.
CipReply ControllerServices::Impl::program(const CipRequest& req, const CipContext& ctx) {
  const uint32_t program_id = req.instance.value_or(0);
  if (program_id == 0) return CipReply::status(cip::kServiceNotSupported);
  // A second class in the path: the routine below the program.
  std::optional<uint32_t> routine;
  bool past_program = false;
  for (const auto& s : req.path) {
    if (s.kind != PathSegment::Kind::logical) continue;
    if (s.type == kLogicalClass) {
      if (past_program && s.value == kClassRoutine) routine = 0;
      past_program = true;
    } else if (s.type == kLogicalInstance && routine && *routine == 0) {
      routine = s.value;
    }
  }
  Reader r(req.data);
  if (!routine) {
    // Without a routine, only Set Attribute List with exactly one attribute is served, for either
    // the stop flag or the test-edits value.
    if (req.service != cip::kSetAttributeList) return CipReply::status(cip::kServiceNotSupported);
    const uint16_t count = r.read<uint16_t>();
    const uint16_t id = r.read<uint16_t>();
    if (!r.ok() || count != 1) return CipReply::status(cip::kNotEnoughData);
    CipReply reply;
    Writer w(&reply.data);
    w.write<uint16_t>(1);
    w.write<uint16_t>(id);
    if (id == kAttrProgramStop) {
      const uint8_t v = r.read<uint8_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      programs_stopped[program_id] = v != 0;
      note(v ? kOpToProgram : kOpToRun, kClassProgram, program_id);
    } else if (id == kAttrTestEdits) {
      const uint16_t v = r.read<uint16_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      test_edits[program_id] = v;
      note(kOpSetAttribute, kClassProgram, program_id);
    } else {
      w.write<uint16_t>(cip::kAttributeNotSupported);
      reply.general_status = cip::kAttributeListError;
      return reply;
    }
    w.write<uint16_t>(0);
    return reply;
  }
  auto it = config.routines.find({program_id, *routine});
  if (it == config.routines.end()) return CipReply::status(cip::kPathDestinationUnknown);
  auto& regions = it->second;
  switch (req.service) {
    // For example, program 1, routine 1 reads from address 0x00100000 + 0x1000 = 0x00101000.
    case kReadRegions: return read_regions(regions, 0x00100000u * program_id + 0x1000u * *routine, r, ctx);
    // The request carries a u32, the position, 7 skipped bytes, a pair count, then 2 x pairs
    // words. The last word must end a region, and a position equal to the size appends the region.
    case kInsertRegion: {
      r.read<uint32_t>();
      const uint32_t position = r.read<uint32_t>();
      r.skip(2 + 4 + 1);
      const uint16_t pairs = r.read<uint16_t>();
      std::vector<uint32_t> words;
      for (uint16_t i = 0; i < 2 * pairs; ++i) words.push_back(r.read<uint32_t>());
      if (!r.ok() || words.empty()) return CipReply::status(cip::kNotEnoughData);
      if (!region_end(words.back()) || position > regions.size()) return CipReply::status(cip::kInvalidParameter);
      regions.insert(regions.begin() + position, std::move(words));
      note(kOpInsert, kClassRoutine, program_id, *routine, position);
      return {};
    }
    // Removes count whole regions starting at position. A count of 0, or a range past the end, is
    // refused.
    case kRemoveRegions: {
      r.read<uint32_t>();
      const uint16_t position = r.read<uint16_t>();
      const uint16_t count = r.read<uint16_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      if (count == 0 || size_t{position} + count > regions.size())
        return CipReply::status(cip::kGeneralError, {kExtEndOfRegions});
      regions.erase(regions.begin() + position, regions.begin() + position + count);
      note(kOpRemove, kClassRoutine, program_id, *routine, position);
      return {};
    }
    // A nonzero value accepts and 0 cancels. Either way, only the change log records the choice;
    // the regions are left as they are.
    case kEdits: {
      r.read<uint32_t>();
      const uint16_t accept = r.read<uint16_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      note(accept ? kOpAcceptEdits : kOpCancelEdits, kClassRoutine, program_id, *routine);
      return {};
    }
    default: return CipReply::status(cip::kServiceNotSupported);
  }
}

CipReply ControllerServices::Impl::change_log_service(const CipRequest& req, const CipContext& ctx) {
  if (req.instance.value_or(0) != 1) return CipReply::status(cip::kPathDestinationUnknown);
  Reader r(req.data);
  switch (req.service) {
    // Reset empties the log and bumps the generation, but sequence numbers keep rising.
    case kReset:
      change_log.clear();
      ++generation;
      return {};
    case kReadLog: {
      const uint16_t first = r.read<uint16_t>();
      const uint16_t count = r.read<uint16_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      if (first > change_log.size()) return CipReply::status(cip::kGeneralError, {kExtEndOfRegions});
      // The room after the 4-byte header (next index and generation) is divided into whole 16-byte
      // entries.
      const size_t fit = room_of(ctx, 4) / kChangeLogEntrySize;
      // With 10 entries, first 8 and count 5, n is 2 and the reply names 10 as the next index.
      const size_t n = std::min({size_t{count}, change_log.size() - first, fit});
      CipReply reply;
      // The too-large status is set only when the room, not count or the log's end, cut the reply
      // short.
      if (n < std::min<size_t>(count, change_log.size() - first)) reply.general_status = cip::kReplyDataTooLarge;
      Writer w(&reply.data);
      w.write<uint16_t>(static_cast<uint16_t>(first + n));
      w.write<uint16_t>(generation);
      for (size_t i = first; i < first + n; ++i) {
        const auto& e = change_log[i];
        for (uint16_t v : {e.operation, e.cls, e.instance, e.routine, e.rung, uint16_t{0}}) w.write<uint16_t>(v);
        w.write<uint32_t>(e.sequence);
      }
      return reply;
    }
    case kSearch:
    case kExpandedSearch: {
      const uint16_t operation = r.read<uint16_t>();
      const uint16_t from = r.read<uint16_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      // Operations are compared on their low 10 bits, and the reply is the index of the first
      // match at or after from.
      for (size_t i = from; i < change_log.size(); ++i) {
        if ((change_log[i].operation & 0x3FF) != (operation & 0x3FF)) continue;
        CipReply reply;
        Writer(&reply.data).write<uint16_t>(static_cast<uint16_t>(i));
        return reply;
      }
      return CipReply::status(cip::kGeneralError, {kExtEndOfRegions});
    }
    default: return CipReply::status(cip::kServiceNotSupported);
  }
}

CipReply ControllerServices::Impl::tag_mapping(const CipRequest& req, const CipContext& ctx) {
  const uint32_t instance = req.instance.value_or(0);
  if (instance == 0) return CipReply::status(cip::kServiceNotSupported);
  // Looking up an instance not seen before creates an empty list for it.
  auto& list = mappings[instance];
  Reader r(req.data);
  switch (req.service) {
    case kAddMapping:
    case kDeleteMapping: {
      auto a = read_tag_path(r), b = read_tag_path(r);
      if (!a || !b) return CipReply::status(cip::kNotEnoughData);
      // Add and delete refuse trailing bytes after the two paths. Modify does not check for them.
      if (r.remaining() != 0) return CipReply::status(cip::kTooMuchData);
      auto it = std::find(list.begin(), list.end(), std::make_pair(*a, *b));
      if (req.service == kAddMapping) {
        if (it != list.end()) return CipReply::status(cip::kObjectStateConflict);
        list.emplace_back(std::move(*a), std::move(*b));
      } else {
        if (it == list.end()) return CipReply::status(cip::kObjectDoesNotExist);
        list.erase(it);
      }
      return {};
    }
    case kModifyMapping: {
      auto a = read_tag_path(r), b = read_tag_path(r), c = read_tag_path(r), d = read_tag_path(r);
      if (!a || !b || !c || !d) return CipReply::status(cip::kNotEnoughData);
      auto it = std::find(list.begin(), list.end(), std::make_pair(*a, *b));
      if (it == list.end()) return CipReply::status(cip::kObjectDoesNotExist);
      *it = {std::move(*c), std::move(*d)};
      note(19, kClassTagMapping, instance);
      return {};
    }
    case kMappingList: {
      const uint16_t start = r.read<uint16_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      if (start > list.size()) return CipReply::status(cip::kInvalidParameter);
      // Pairs are written whole. A pair that does not fit ends the reply with too-large status,
      // and the client continues from a later start. If not even the first pair fits, the request
      // fails.
      const size_t room = room_of(ctx, 0);
      CipReply reply;
      Writer w(&reply.data);
      size_t i = start;
      for (; i < list.size(); ++i) {
        if (reply.data.size() + list[i].first.size() + list[i].second.size() > room) break;
        w.write_bytes(list[i].first.data(), list[i].first.size());
        w.write_bytes(list[i].second.data(), list[i].second.size());
      }
      if (i < list.size()) {
        if (i == start) return CipReply::status(cip::kReplyTooLargeForTransport);
        reply.general_status = cip::kReplyDataTooLarge;
      }
      return reply;
    }
    default: return CipReply::status(cip::kServiceNotSupported);
  }
}

CipReply ControllerServices::Impl::listed(const CipRequest& req, const CipContext& ctx,
                                          const std::vector<ListedInstance>& list) {
  const uint32_t instance = req.instance.value_or(0);
  // Lists the instance ids at or above the requested instance, in list order and 4 bytes each. A
  // reply with no room for even one id is refused.
  if (req.service == kInstancesList) {
    const size_t fit = room_of(ctx, 0) / 4;
    if (fit == 0) return CipReply::status(cip::kReplyTooLargeForTransport);
    CipReply reply;
    Writer w(&reply.data);
    size_t sent = 0;
    for (const auto& e : list) {
      if (e.instance < instance) continue;
      if (sent == fit) {
        reply.general_status = cip::kReplyDataTooLarge;
        break;
      }
      w.write<uint32_t>(e.instance);
      ++sent;
    }
    return reply;
  }
  if (req.service != cip::kGetAttributeList) return CipReply::status(cip::kServiceNotSupported);
  auto it = std::find_if(list.begin(), list.end(), [instance](const auto& e) { return e.instance == instance; });
  if (it == list.end()) return CipReply::status(cip::kPathDestinationUnknown);
  // Only one attribute is served per class: 2 for BIF and 7 for UDT code. Any other id is answered
  // as not supported.
  const uint16_t listed_attribute = req.class_id == kClassBif ? 2 : 7;
  Reader r(req.data);
  const uint16_t count = r.read<uint16_t>();
  if (!r.ok() || count == 0) return CipReply::status(cip::kNotEnoughData);
  CipReply reply;
  Writer w(&reply.data);
  w.write<uint16_t>(count);
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t id = r.read<uint16_t>();
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    w.write<uint16_t>(id);
    // An entry's own status may be nonzero. It is then reported in place of a value and also sets
    // the list-error status.
    const uint8_t status = id != listed_attribute ? uint8_t{cip::kAttributeNotSupported} : it->status;
    w.write<uint16_t>(status);
    if (status == 0) {
      w.write<uint32_t>(it->value);
    } else {
      reply.general_status = cip::kAttributeListError;
    }
  }
  return reply;
}

namespace {

// An object whose requests go to one member of the service set.
class Served : public CipObject {
 public:
  using Fn = std::function<CipReply(const CipRequest&, const CipContext&)>;
  explicit Served(Fn fn) : fn_(std::move(fn)) {}
  CipReply serve(const CipRequest& request, const CipContext& context) override { return fn_(request, context); }

 private:
  Fn fn_;
};

}  // namespace

ControllerServices::ControllerServices(const ControllerServicesConfig& config, std::function<void()> on_restart)
    : impl_(std::make_shared<Impl>()) {
  impl_->config = config;
  impl_->on_restart = std::move(on_restart);
}

ControllerServices::~ControllerServices() = default;

// The wrappers hold only a weak pointer to the state. Once these services are destroyed, a router
// that still has them installed answers requests as not supported instead of reaching freed state.
void ControllerServices::install(MessageRouter& router) {
  std::weak_ptr<Impl> weak = impl_;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->router = &router;
  }
  // Wraps one member function so that each request runs under the state's mutex.
  auto locked = [weak](auto member) {
    return std::make_shared<Served>([weak, member](const CipRequest& req, const CipContext& ctx) {
      auto impl = weak.lock();
      if (!impl) return CipReply::status(cip::kServiceNotSupported);
      std::lock_guard lock(impl->mutex);
      return member(*impl, req, ctx);
    });
  };
  // The file manager is registered as it is, so its requests do not take this mutex.
  router.add(kClassFileManager, impl_->files);
  router.add(kClassController, locked([](Impl& i, const CipRequest& r, const CipContext&) { return i.controller(r); }));
  router.add(kClassProgram, locked([](Impl& i, const CipRequest& r, const CipContext& c) { return i.program(r, c); }));
  router.add(kClassChangeLog,
             locked([](Impl& i, const CipRequest& r, const CipContext& c) { return i.change_log_service(r, c); }));
  router.set_class_revision(kClassChangeLog, kChangeLogRevision);
  router.add(kClassTagMapping,
             locked([](Impl& i, const CipRequest& r, const CipContext& c) { return i.tag_mapping(r, c); }));
  router.add(kClassBif,
             locked([](Impl& i, const CipRequest& r, const CipContext& c) { return i.listed(r, c, i.config.bif); }));
  // Template reads and writes on the UDT code class go to template_data; every other service goes
  // to the instance listing.
  router.add(kClassUdtCode, locked([](Impl& i, const CipRequest& r, const CipContext& c) {
               if (r.service == kTemplateRead || r.service == kTemplateWrite) return i.template_data(r, c);
               return i.listed(r, c, i.config.udt_code);
             }));
  // Reset and power cycle answer first, then restart the controller.
  auto restart_after = [weak](CipReply reply) {
    if (auto impl = weak.lock()) impl->restart();
    return reply;
  };
  // The identity object already installed is captured before it is replaced, so that identity
  // services other than reset still reach it. If no identity object is present, they are answered
  // as not supported.
  auto identity = router.object(cip::kClassIdentity);
  router.add(cip::kClassIdentity,
             std::make_shared<Served>([identity, restart_after](const CipRequest& req, const CipContext& ctx) {
               // A reset of instance 1 restarts the controller, and its empty reply is returned
               // once the restart has run.
               if (req.service == kReset && req.instance.value_or(0) == 1) return restart_after(CipReply{});
               return identity ? identity->serve(req, ctx) : CipReply::status(cip::kServiceNotSupported);
             }));
  router.add(kClassPowerCycle,
             std::make_shared<Served>([weak, restart_after](const CipRequest& req, const CipContext&) -> CipReply {
               auto impl = weak.lock();
               if (!impl || req.instance.value_or(0) != 1) return CipReply::status(cip::kPathDestinationUnknown);
               if (req.service != kPowerCycle) return CipReply::status(cip::kServiceNotSupported);
               // Arming is a single byte, while go must match kPowerCycleGo exactly. A go without
               // a prior arm is refused, and restart clears the armed flag again.
               const bool arm = req.data.size() == 1 && req.data[0] == kPowerCycleArm;
               const bool go =
                   std::equal(req.data.begin(), req.data.end(), std::begin(kPowerCycleGo), std::end(kPowerCycleGo));
               {
                 std::lock_guard lock(impl->mutex);
                 if (arm) {
                   impl->power_cycle_armed = true;
                   return {};
                 }
                 if (!go) return CipReply::status(cip::kInvalidParameter);
                 if (!impl->power_cycle_armed) return CipReply::status(cip::kObjectStateConflict);
               }
               // The lock is released before this call because restart takes the mutex itself.
               return restart_after(CipReply{});
             }));
}

std::shared_ptr<FileManager> ControllerServices::files() const { return impl_->files; }

void ControllerServices::restart() { impl_->restart(); }

// True while the router is in the down window that restart set.
bool ControllerServices::restarting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->router && impl_->router->down();
}

uint32_t ControllerServices::restarts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->restarts;
}

bool ControllerServices::running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->running;
}

}  // namespace zq::sim
