// Reads and writes of many separate data points of the packet server, packed
// into Multiple Service Packets (service 0x0A to the message router) with
// the replies merged into the caller's handle.
//
// A Multiple Service reply addresses its embedded replies with 16-bit
// offsets, so a read is cut once its merged reply reaches the offset
// threshold; the next pass starts at the first point the cut reply does not
// hold, on a second handle, and the passes are joined in the library's
// 32-bit form. Every continuation runs on the requesting thread.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/messages/dataaccess.h"
#include "comm/messages/diagnostics.h"
#include "comm/messages/postproc.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/cmstatus_hresult.h"
#include "comm/packetserver/packetserver.h"
#include "comm/packetserver/psdata_internal.h"
#include "comm/packetserver/psmulti_reply.h"
#include "formats/bytes.h"

namespace {

// Used only as the class handed to the reply printers AiProcessReply16 and AiProcessReply32.
constexpr uint16_t kRouterClass = 2;
// The point count of a packet travels as a u16, so one pass takes at most this many points.
constexpr uint16_t kMaxPointsPerPass = 0xFFFF;

using HandlePtr = MsgHandlePtr;

// The builders' entries of the points, with the private copies of the
// attribute-id lists they point at.
struct Entries {
  // For list kinds, points[i].item points into lists[i]; both vectors are sized once in
  // make_entries, so those pointers stay valid as long as the Entries lives.
  std::vector<QxDataPoint> points;
  std::vector<std::vector<uint16_t>> lists;
};

// The direction picks writeKind or readKind, and only list or descriptor kinds are accepted; the
// first bad point stops the build with its error, checked in the order kind, path, item.
HRESULT make_entries(const QxServerDataPoint* points, uint32_t count, bool write, Entries* out) {
  out->points.resize(count);
  out->lists.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const QxServerDataPoint& p = points[i];
    const uint32_t kind = write ? p.writeKind : p.readKind;
    const bool list = kind == (write ? kPointSetAttributeList : kPointGetAttributeList);
    const bool descriptor = write ? (kind == kPointWriteData || kind == kPointOffsetWrite)
                                  : (kind == kPointReadData || kind == kPointOffsetRead);
    if (!list && !descriptor) return kPsInvalidParameter;
    if (!p.path || !p.path->ioi()) return kPsNoPath;
    if (!p.item) return E_INVALIDARG;
    QxDataPoint& e = out->points[i];
    e.ioi = p.path->ioi();
    e.kind = uint16_t(kind);
    e.values = p.values;
    if (list) {
      const auto* ids = static_cast<const uint16_t*>(p.item);
      // The first u16 of an id list is its length, so length + 1 values are copied: {2, 5, 9}
      // copies all three.
      out->lists[i].assign(ids, ids + 1 + ids[0]);
      e.item = out->lists[i].data();
    } else {
      auto* d = static_cast<QxASAReadWriteData*>(p.item);
      if (!d->store()) return kPsNoReadWriteData;
      e.item = d->store();
    }
  }
  return S_OK;
}

// Merges a reply packet; a reply that does not hold every point asked for,
// or ends in a partial one, leaves the record's status at 6 so that the
// read goes on.
int recv_read_multiple(QxASYNC* /*async*/, uintptr_t context) {
  // The context arrives as the integer given to SendRoad.
  auto* c = reinterpret_cast<zc::PacketContext*>(context);
  {
    // Everything runs under the context's lock, and the handle is not touched once handleGone is
    // set.
    std::lock_guard guard(c->lock);
    if (!c->handleGone) {
      QxMSGHANDLE* r = c->handle->record();
      ++r->numFragments;
      CmMsgContext m = zc::msg_context(c->handle);
      uint32_t answered = 0;
      uint16_t lastStatus = 0;
      // A failed accumulation is stored as c->result, converted in accumulator mode; otherwise the
      // answered count is saved in the context for the sending thread.
      if (const CmStatus st = cm_AccumulateReadMultipleDataPointsReply(&m, &answered, &lastStatus); st != 0) {
        c->result = GetHRESULTforCmStatus(st, kCmModeAccumulators);
      } else {
        c->answered = answered;
        if (answered < c->asked || lastStatus == kCmPartialTransfer) r->status = kCmPartialTransfer;
      }
    }
  }
  // drop is called after the guarded block, so the lock is released before the context is.
  c->drop();
  return 0;
}

// The handle's reply replaced by the bytes (a plain buffer of the library).
HRESULT replace_reply(QxMSGHANDLE* r, const std::vector<uint8_t>& bytes) {
  // A false from set_reply is reported as E_OUTOFMEMORY.
  return zc::set_reply(r, bytes.data(), uint32_t(bytes.size())) ? S_OK : E_OUTOFMEMORY;
}

void log_lines(std::initializer_list<std::string> lines) {
  // One log section around all lines keeps them together; an empty string is passed on as null.
  as_EnterLogFileCS();
  for (const std::string& line : lines) LogTextNewLine(line.empty() ? nullptr : line.c_str());
  as_LeaveLogFileCS();
}

// Drops the replies at the end of a cut 16-bit reply that are partial: the
// next pass asks for those points again from their start. The count left in
// *count, the offset of the last reply left in *lastOffset.
HRESULT check_insufficient_packet_space(QxMSGHANDLE* r, uint32_t* count, uint32_t* lastOffset) {
  zc::MultipleReply m;
  if (!r->ReplyBuf || r->ReplySize < 4) {
    log_lines({"CheckInsufficientPacketSpace() - Not Enough Data!"});
    return E_FAIL;
  }
  // Only a 16-bit reply can be trimmed; a 32-bit one is refused.
  if (!zc::parse_multiple_reply(r->ReplyBuf, r->ReplySize, &m) || m.wide) {
    log_lines({"CheckInsufficientPacketSpace() - Bad Reply Data!"});
    return E_FAIL;
  }
  while (!m.replies.empty() && zc::embedded_status(m.replies.back()) == kCmPartialTransfer) m.replies.pop_back();
  // If every reply was partial nothing can be kept and the pass fails.
  if (m.replies.empty()) {
    log_lines({"CheckInsufficientPacketSpace() - TotalReplies = 0!"});
    return E_FAIL;
  }
  // Only trailing partial replies were removed: of five replies with the last two partial, three
  // stay and *count is 3, so the next pass starts at the fourth point.
  std::vector<uint8_t> shorter;
  if (!zc::narrow_multiple_reply(m.head, m.replies, &shorter)) return E_FAIL;
  *count = uint32_t(m.replies.size());
  *lastOffset = zc::last_narrow_offset(m);
  return replace_reply(r, shorter);
}

// The caller's 16-bit reply in the 32-bit form.
HRESULT to_wide(QxMSGHANDLE* r) {
  zc::MultipleReply m;
  if (!r->ReplyBuf || !zc::parse_multiple_reply(r->ReplyBuf, r->ReplySize, &m)) {
    log_lines({"", "Transfer16BitToNew32BitFormat() - Bad Reply Data!"});
    return E_FAIL;
  }
  // A reply already in 32-bit form is left as it is and not printed again.
  if (m.wide) return S_OK;
  const std::vector<uint8_t> wide = zc::wide_multiple_reply(m.head, m.replies);
  if (HRESULT hr = replace_reply(r, wide); hr != S_OK) return hr;
  AiProcessReply32(kRouterClass, 1, 0, 0, r->ReplyBuf, r->ReplySize);
  return S_OK;
}

// The chunk's 16-bit reply appended to the caller's 32-bit reply; the
// status block becomes the chunk's.
HRESULT append_wide(QxMSGHANDLE* r, const QxMSGHANDLE* chunk) {
  zc::MultipleReply old, more;
  if (!r->ReplyBuf || !zc::parse_multiple_reply(r->ReplyBuf, r->ReplySize, &old) || !chunk->ReplyBuf ||
      !zc::parse_multiple_reply(chunk->ReplyBuf, chunk->ReplySize, &more)) {
    log_lines({"", "Transfer16BitToPrevious32BitFormat() - Bad Reply Data!"});
    return E_FAIL;
  }
  std::vector<std::span<const uint8_t>> all(old.replies);
  all.insert(all.end(), more.replies.begin(), more.replies.end());
  // The spans in all point into both handles' current buffers, so the new reply is built in full
  // before replace_reply swaps r's buffer; the head comes from the newer chunk.
  const std::vector<uint8_t> wide = zc::wide_multiple_reply(more.head, all);
  if (HRESULT hr = replace_reply(r, wide); hr != S_OK) return hr;
  r->status = chunk->status;
  AiProcessReply32(kRouterClass, 1, 0, 0, r->ReplyBuf, r->ReplySize);
  return S_OK;
}

// The request's count of packed services: the u16 behind the router path.
uint32_t packed_count(const QxMSGHANDLE* r) {
  if (!r->SendBuf || r->SendSize < 2) return 0;
  const std::span<const uint8_t> request(r->SendBuf, r->SendSize);
  uint16_t count = 0;
  // Byte 1 of the request holds the router path's length in 16-bit words, so the count sits behind
  // the two header bytes and that path: a request[1] of 2 puts it at offset 6; a request too short
  // for it gives 0.
  return zq::bytes::load(request, 2u + 2u * request[1], &count) ? count : 0;
}

}  // namespace

uint16_t QxASAPacketServer::SetRMDPOffsetThresholdOverrideValue(uint16_t value) {
  const uint16_t previous = m_wRMDPOffsetThreshold;
  // The value is clamped to kRMDPOffsetThresholdLimit and the previous value returned; a change is
  // logged only when diagnostics are on, with a value at the limit shown as the default.
  m_wRMDPOffsetThreshold = std::min(value, kRMDPOffsetThresholdLimit);
  if (previous != m_wRMDPOffsetThreshold && zc::process_diagnostics()) {
    const std::string old = previous == kRMDPNoOverride
                                ? zc::format("Default Value (%d)", int(kRMDPOffsetThresholdLimit))
                                : zc::format("%d", int(previous));
    const std::string now = m_wRMDPOffsetThreshold < kRMDPOffsetThresholdLimit
                                ? zc::format("%d", int(m_wRMDPOffsetThreshold))
                                : zc::format("Default Value (%d)", int(kRMDPOffsetThresholdLimit));
    const std::string line =
        previous == kRMDPNoOverride
            ? zc::format("RMDP Offset Threshold Value set to %s", now.c_str())
            : zc::format("RMDP Offset Threshold Value changed from %s to %s", old.c_str(), now.c_str());
    log_lines({"", line, ""});
  }
  return previous;
}

HRESULT QxASAPacketServer::ReadMultipleDataPoints16(QxMsgHandle* handle, QxServerDataPoint* points, uint32_t count,
                                                    uint32_t* numberRead, uint16_t threshold) {
  uint32_t local = 0;
  // A null numberRead is redirected to a local, so the count is always written.
  if (!numberRead) numberRead = &local;
  *numberRead = 0;
  if (!m_bCommunicating) return kPsNotCommunicating;
  // A threshold above kRMDPOffsetThresholdLimit is refused here, while ReadMultipleDataPoints
  // clamps it before calling.
  if (!handle || !points || count == 0 || threshold > kRMDPOffsetThresholdLimit) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 1); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  // start_merged_reply is called once, outside the loop, while each pass re-initializes the handle
  // and its reply is merged into the same record.
  zc::start_merged_reply(r);
  const uint32_t asked = std::min<uint32_t>(count, kMaxPointsPerPass);
  Entries entries;
  if (HRESULT hr = make_entries(points, asked, false, &entries); hr != S_OK) return hr;
  uint32_t mergedBefore = 0;
  for (;;) {
    if (HRESULT hr = InitMsgHandle(handle, 1); hr != S_OK) return hr;
    CmMsgContext m = zc::msg_context(handle);
    // Every pass builds the same packet of the first asked points; kPsTooLarge from the build is
    // let through and the packet still sent.
    const CmStatus st = cm_ReadMultipleDataPoints16(entries.points.data(), uint16_t(asked), &m);
    const HRESULT built = GetHRESULTforCmStatus(st, kCmModeData);
    if (built != S_OK && built != kPsTooLarge) return built;
    // A new context is made for each pass and holds the handle for the callback; let_go takes it
    // back after the send and yields the merge result and answered count.
    auto* c = new (std::nothrow) zc::PacketContext;
    if (!c) return E_OUTOFMEMORY;
    c->hold(handle);
    c->asked = asked;
    const HRESULT sent = SendRoad(handle, 1, recv_read_multiple, zc::packet_skipped, reinterpret_cast<uintptr_t>(c), 0);
    uint32_t answered = 0;
    const HRESULT merged = zc::let_go(c, sent, &answered);
    // A pending asynchronous send returns at once, leaving the merge to recv_read_multiple.
    if (sent == kPsAsyncPending) return sent;
    if (merged != S_OK) return merged;
    // kPsCipError, carrying embedded errors, goes on to the checks and is returned with the reply.
    if (sent != S_OK && sent != kPsCipError) return sent;
    if (r->status == kCmPartialTransfer) {
      zc::MultipleReply reply;
      if (!r->ReplyBuf || !zc::parse_multiple_reply(r->ReplyBuf, r->ReplySize, &reply) || reply.wide) return E_FAIL;
      *numberRead = uint32_t(reply.replies.size());
      const uint32_t lastOffset = zc::last_narrow_offset(reply);
      // A partial reply below the threshold, or with fewer than two replies, is asked for again
      // and merged; at or beyond the threshold it is cut instead: with threshold 0xF000 and 40
      // replies whose last starts at 0xF100 and is partial, that one is dropped, *numberRead
      // becomes 39 and kPsReplyCut is returned.
      if (lastOffset < threshold || reply.replies.size() < 2) {
        // A pass that brought nothing new would be asked for again and again.
        if (r->ReplySize <= mergedBefore) return kPsNoReply;
        mergedBefore = r->ReplySize;
        continue;
      }
      uint32_t kept = 0, keptOffset = 0;
      if (HRESULT hr = check_insufficient_packet_space(r, &kept, &keptOffset); hr != S_OK) return hr;
      *numberRead = kept;
      if (zc::process_diagnostics()) {
        AiProcessReply16(kRouterClass, 1, 0, 0, r->ReplyBuf, uint16_t(std::min<uint32_t>(r->ReplySize, 0xFFFF)));
        log_lines({"", zc::format("Last Offset at 0x%04x (%d)", keptOffset, int(keptOffset))});
      }
      return kPsReplyCut;
    }
    zc::MultipleReply reply;
    const uint32_t total =
        r->ReplyBuf && zc::parse_multiple_reply(r->ReplyBuf, r->ReplySize, &reply) ? uint32_t(reply.replies.size()) : 0;
    *numberRead = answered;
    // A complete reply must hold as many replies as the callback counted; otherwise the mismatch
    // is logged and E_FAIL returned.
    if (total != answered) {
      log_lines({"", "RecvReadMultipleDataPoints() - wTotalPointsRead != dwNumberRead",
                 zc::format("dwNumberRead     = %d", int(answered)), zc::format("wTotalPointsRead = %d", int(total))});
      return E_FAIL;
    }
    if (r->ReplyBuf) AiProcessReply32(kRouterClass, 1, 0, 0, r->ReplyBuf, r->ReplySize);
    return sent;
  }
}

HRESULT QxASAPacketServer::ReadMultipleDataPoints(QxMsgHandle* handle, QxServerDataPoint* points, uint32_t count,
                                                  uint16_t threshold) {
  // The second handle is created before the first pass so every continuation can reuse it.
  QxMsgHandle* raw = nullptr;
  if (HRESULT hr = QxCreateSyncMsgHandle(&raw); hr != S_OK) return hr;
  HandlePtr temp(raw);
  // A stored override replaces the caller's threshold; otherwise the caller's value is clamped to
  // the limit.
  if (m_wRMDPOffsetThreshold != kRMDPNoOverride) {
    threshold = m_wRMDPOffsetThreshold;
  } else if (threshold > kRMDPOffsetThresholdLimit) {
    threshold = kRMDPOffsetThresholdLimit;
  }
  uint32_t read = 0;
  HRESULT hr = ReadMultipleDataPoints16(handle, points, count, &read, threshold);
  // Only a cut reply needs continuation; any other result, success included, returns as the first
  // pass left it.
  if (hr != kPsReplyCut) return hr;
  QxMSGHANDLE* r = handle->record();
  // The caller's reply is turned into the 32-bit form once, and each later pass is appended to it.
  if (HRESULT wide = to_wide(r); wide != S_OK) return wide;
  uint32_t done = read;
  uint16_t fragments = r->numFragments;
  for (;;) {
    // QxResetSyncMsgHandle takes the handle by address, so temp gives it up for the call and holds
    // the returned pointer afterwards.
    raw = temp.release();
    if (HRESULT reset = QxResetSyncMsgHandle(&raw); reset != S_OK) return reset;
    temp.reset(raw);
    if (done >= count) return S_OK;
    // Each pass starts at the first point not yet held: with 100 points, 40 kept by the first pass
    // and 35 by the next, the passes start at points 40 and 75.
    hr = ReadMultipleDataPoints16(temp.get(), points + done, count - done, &read, threshold);
    QxMSGHANDLE* t = temp->record();
    // The fragment counts of all passes are summed into the caller's record.
    fragments = uint16_t(fragments + t->numFragments);
    // A pass ending in kPsCipError is still appended and its result returned, like any other pass
    // that was not cut.
    if (hr != S_OK && hr != kPsCipError && hr != kPsReplyCut) return hr;
    if (HRESULT appended = append_wide(r, t); appended != S_OK) return appended;
    r->numFragments = fragments;
    if (hr != kPsReplyCut) return hr;
    done += read;
  }
}

HRESULT QxASAPacketServer::WriteMultipleDataPoints(QxMsgHandle* handle, QxServerDataPoint* points, uint32_t count) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !points || count == 0) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  Entries entries;
  if (HRESULT hr = make_entries(points, count, true, &entries); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  // next is the first point not yet fully written; resume is the write position inside a point the
  // previous packet carried only in part, passed to and updated by the builder.
  uint32_t next = 0;
  uint16_t resume = 0;
  while (next < count) {
    if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
    const uint16_t offered = uint16_t(std::min<uint32_t>(count - next, kMaxPointsPerPass));
    const uint16_t resumeIn = resume;
    CmMsgContext m = zc::msg_context(handle);
    const CmStatus st = cm_WriteMultipleDataPoints(&entries.points[next], offered, &m, &resume);
    // A point too large for any packet is written alone by WriteData or OffsetWriteData on the
    // same handle; any other kind, such as an attribute list, ends the write with kPsTooLarge.
    if (st == CM_FIRST_PART_NOT_BUILT) {
      // The point does not fit a Multiple Service Packet by itself.
      const QxServerDataPoint& p = points[next];
      auto* d = static_cast<QxASAReadWriteData*>(p.item);
      HRESULT alone = kPsTooLarge;
      if (p.writeKind == kPointWriteData) alone = WriteData(handle, p.path, d);
      if (p.writeKind == kPointOffsetWrite) alone = OffsetWriteData(handle, p.path, d);
      if (alone != S_OK) return alone;
      ++next;
      resume = 0;
      continue;
    }
    const HRESULT built = GetHRESULTforCmStatus(st, kCmModeData);
    if (built != S_OK && built != kPsTooLarge) return built;
    // The packet's own count tells how many points the builder packed; a count of 0 ends the write
    // with E_FAIL.
    const uint32_t packed = packed_count(r);
    if (packed == 0) return E_FAIL;
    // A nonzero resume after the build means its last packed point was cut off.
    const bool partial = resume != 0;
    const HRESULT sent = SendMessageA(handle, 0u);
    if (sent == kPsCipError) {
      // Count the embedded failures; any ends the write.
      std::map<uint8_t, int> failures;
      int failed = 0;
      zc::MultipleReply reply;
      // Failures are counted per general status; a reply that cannot be parsed counts as one
      // failure under the record's status, and when every embedded status is 0 the write goes on.
      if (r->ReplyBuf && zc::parse_multiple_reply(r->ReplyBuf, r->ReplySize, &reply)) {
        for (const auto& e : reply.replies) {
          const uint8_t status = zc::embedded_status(e);
          if (status != 0) {
            ++failures[status];
            ++failed;
          }
        }
      } else {
        failed = 1;
        failures[uint8_t(r->status)] = 1;
      }
      if (failed) {
        as_EnterLogFileCS();
        // The log gives next + packed as the points reached, then one row per general status with
        // its count.
        LogTextNewLine(zc::format("\nDetected %d CIP comm errors - aborting Multiple Service Write after %d of %d data "
                                  "points",
                                  failed, int(next + packed), int(count))
                           .c_str());
        LogTextNewLine("\nService GeneralStatus     Count");
        for (const auto& [status, n] : failures) {
          LogTextNewLine(zc::format("              %02x           %2d", status, n).c_str());
        }
        as_LeaveLogFileCS();
        return kPsCipError;
      }
    } else if (sent != S_OK) {
      return sent;
    }
    if (partial) {
      // The last point packed was written only in part: the next packet
      // starts with it again.
      next += packed - 1;
      // The points before the last packed one are done; when the last point was the only one
      // packed it began at resumeIn, so that is added: resumeIn 400 and a built value of 300 give
      // resume 700 with next unchanged, while with 3 packed next moves by 2 and resume stays as
      // built.
      resume = uint16_t(resume + (packed == 1 ? resumeIn : 0));
    } else {
      next += packed;
      resume = 0;
    }
  }
  return S_OK;
}
