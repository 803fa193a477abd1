// The encapsulation layer of a simulated EtherNet/IP device: frames in,
// replies out, with no sockets (the server and the fuzzer both call it).
#include <algorithm>
#include <cstring>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/clock.h"
#include "simulator/enip_device_state.h"

namespace zq::sim {

namespace {

using bytes::Reader;
using bytes::Writer;

struct Header {
  uint16_t command = 0;
  uint16_t length = 0;
  uint32_t session = 0;
  uint32_t status = 0;
  uint8_t context[enip::kContextSize] = {};
  uint32_t options = 0;
};

// Callers pass at least enip::kHeaderSize bytes; process only calls this once that many bytes
// remain, so every fixed offset lies inside `b`.
Header read_header(std::span<const uint8_t> b) {
  Header h;
  h.command = bytes::get<uint16_t>(b, enip::kOffCommand);
  h.length = bytes::get<uint16_t>(b, enip::kOffLength);
  h.session = bytes::get<uint32_t>(b, enip::kOffSession);
  h.status = bytes::get<uint32_t>(b, enip::kOffStatus);
  bytes::load_bytes(b, enip::kOffContext, h.context, enip::kContextSize);
  h.options = bytes::get<uint32_t>(b, enip::kOffOptions);
  return h;
}

// A reply frame to `request` with `data`.
std::vector<uint8_t> frame(const Header& request, uint32_t session, uint32_t status,
                           std::span<const uint8_t> data = {}) {
  // The length field comes from `data`, the sender context is copied from the request, and the
  // options field is always written as 0. Session and status are separate parameters, so an error
  // reply can echo the request's session handle or name 0.
  std::vector<uint8_t> out;
  Writer w(&out);
  w.write<uint16_t>(request.command);
  w.write<uint16_t>(static_cast<uint16_t>(data.size()));
  w.write<uint32_t>(session);
  w.write<uint32_t>(status);
  w.write_bytes(request.context, enip::kContextSize);
  w.write<uint32_t>(0);
  w.write_bytes(data.data(), data.size());
  return out;
}

// `data` views the request's bytes without copying them, so an Item is only valid while the input
// span passed to process stays alive.
struct Item {
  uint16_t type = 0;
  std::span<const uint8_t> data;
};

// The interface handle, time-out and items of a SendRRData / SendUnitData
// frame; nothing when an item does not fit.
std::optional<std::vector<Item>> read_items(std::span<const uint8_t> data) {
  // The fixed prefix (interface handle and time-out) is skipped unread. A count above
  // enip::kMaxItems, or any item whose declared length runs past the end, fails the whole read.
  // Bytes after the last item are ignored.
  Reader r(data);
  r.skip(enip::kMessagePrefixSize);
  const uint16_t count = r.read<uint16_t>();
  if (!r.ok() || count > enip::kMaxItems) return std::nullopt;
  std::vector<Item> items;
  for (uint16_t i = 0; i < count; ++i) {
    Item it;
    it.type = r.read<uint16_t>();
    const uint16_t n = r.read<uint16_t>();
    it.data = r.take(n);
    if (!r.ok()) return std::nullopt;
    items.push_back(it);
  }
  return items;
}

std::vector<uint8_t> message_data(uint16_t address_type, std::span<const uint8_t> address, uint16_t data_type,
                                  std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  // The reply always has zero handle and time-out, then two items. The address item comes first;
  // the data item's length covers `a` and `b` together, so a connected reply can put its sequence
  // count in `a` and the CIP reply in `b`.
  std::vector<uint8_t> out;
  Writer w(&out);
  w.write<uint32_t>(0);  // interface handle
  w.write<uint16_t>(0);  // time-out
  w.write<uint16_t>(2);
  w.write<uint16_t>(address_type);
  w.write<uint16_t>(static_cast<uint16_t>(address.size()));
  w.write_bytes(address.data(), address.size());
  w.write<uint16_t>(data_type);
  w.write<uint16_t>(static_cast<uint16_t>(a.size() + b.size()));
  w.write_bytes(a.data(), a.size());
  w.write_bytes(b.data(), b.size());
  return out;
}

// The reply data of a message router answer, cut so the frame stays within
// the longest data part.
std::vector<uint8_t> bounded(std::vector<uint8_t> reply, size_t room) {
  // Bytes past `room` are cut from the end of the reply. For example, a 70000-byte reply with room
  // 65000 keeps only its first 65000 bytes.
  if (reply.size() > room) reply.resize(room);
  return reply;
}

}  // namespace

// max_connection_size is copied out of the config so set_max_connection_size can change it later
// without touching `config`.
DeviceState::DeviceState(const EnipDeviceConfig& c) : config(c), max_connection_size(c.max_connection_size) {
  // Class revisions are set before any object is added. Each router's connection manager gets the
  // device and the router's raw pointer, which stays valid while the shared_ptr in `front` or
  // `rack` holds the router.
  auto make_router = [this](const IdentityInfo& id) {
    auto r = std::make_shared<MessageRouter>();
    for (const auto& [class_id, revision] : config.class_revisions) r->set_class_revision(class_id, revision);
    r->add(cip::kClassIdentity, make_identity_object(id));
    r->add(cip::kClassConnectionManager, make_connection_manager(this, r.get()));
    return r;
  };
  front = make_router(config.identity);
  // The slot equal to front_slot is skipped here and filled by the front router below. With
  // front_slot 1 and slots {0}, the rack ends up as slot 0 with its own router and slot 1 with the
  // front router.
  for (const auto& [slot, id] : config.slots) {
    if (static_cast<int>(slot) != config.front_slot) rack[slot] = make_router(id);
  }
  if (config.front_slot >= 0 && config.front_slot <= 0xFF) rack[static_cast<uint8_t>(config.front_slot)] = front;
  // Tag tables for slots not in the rack are ignored. Since the front router sits in the rack at
  // front_slot, tags for that slot attach to the front router.
  for (const auto& [slot, table] : config.tags) {
    auto it = rack.find(slot);
    if (it == rack.end()) continue;
    auto tags = std::make_shared<TagDatabase>(table);
    it->second->set_tags(tags);
    it->second->add(cip::kClassTrend, std::make_shared<TrendClass>(tags));
    it->second->set_class_revision(cip::kClassTrend, kTrendRevision);
  }
  for (const auto& [slot, table] : config.tables) {
    auto it = rack.find(slot);
    if (it != rack.end()) it->second->add(cip::kClassPccc, std::make_shared<PcccObject>(table));
  }
}

std::shared_ptr<MessageRouter> DeviceState::rack_slot(uint32_t slot) const {
  // Slot numbers above 0xFF could not be map keys, so they return null instead of being truncated
  // onto another slot.
  if (slot > 0xFF) return nullptr;
  auto it = rack.find(static_cast<uint8_t>(slot));
  return it == rack.end() ? nullptr : it->second;
}

EnipDevice::EnipDevice(const EnipDeviceConfig& config) : state_(std::make_unique<DeviceState>(config)) {}
EnipDevice::~EnipDevice() = default;

std::shared_ptr<MessageRouter> EnipDevice::front() const { return state_->front; }
std::shared_ptr<MessageRouter> EnipDevice::slot(uint8_t slot) const { return state_->rack_slot(slot); }

std::shared_ptr<TagDatabase> EnipDevice::tags(uint8_t slot) const {
  auto router = state_->rack_slot(slot);
  // The cast yields null when the router's tags are not a TagDatabase, so callers must check the
  // result either way.
  return router ? std::dynamic_pointer_cast<TagDatabase>(router->tags()) : nullptr;
}

std::shared_ptr<TrendClass> EnipDevice::trend(uint8_t slot) const {
  auto router = state_->rack_slot(slot);
  return router ? std::dynamic_pointer_cast<TrendClass>(router->object(cip::kClassTrend)) : nullptr;
}

std::shared_ptr<PcccObject> EnipDevice::pccc(uint8_t slot) const {
  auto router = state_->rack_slot(slot);
  return router ? std::dynamic_pointer_cast<PcccObject>(router->object(cip::kClassPccc)) : nullptr;
}

uint64_t EnipDevice::open_client() {
  std::lock_guard lock(state_->mutex);
  // Ids start at 1 and only increase, so a closed client's id is never handed out again.
  const uint64_t id = state_->next_client++;
  state_->clients[id] = ClientState{};
  return id;
}

void EnipDevice::close_client(uint64_t client) {
  std::lock_guard lock(state_->mutex);
  state_->clients.erase(client);
  // The client's CIP connections are removed together with its session, so another client can no
  // longer reach them.
  std::erase_if(state_->connections, [client](const auto& kv) { return kv.second.client == client; });
}

void EnipDevice::expire_connections() {
  // The clock is read before the lock is taken. Connections refreshed after that read are compared
  // against the slightly older `now`.
  const uint64_t now = clock_tick_ms();
  std::lock_guard lock(state_->mutex);
  // A connection with last_tick 1000 and timeout_ms 500 is removed on the first call at or after
  // tick 1500. A timeout of 0 is removed on the next call.
  std::erase_if(state_->connections,
                [now](const auto& kv) { return now >= kv.second.last_tick + kv.second.timeout_ms; });
}

void EnipDevice::set_port(uint16_t port) {
  std::lock_guard lock(state_->mutex);
  state_->port = port;
}

void EnipDevice::set_max_connection_size(uint32_t size) {
  std::lock_guard lock(state_->mutex);
  state_->max_connection_size = size;
}

void EnipDevice::delay_replies(uint32_t ms, uint32_t count) {
  std::lock_guard lock(state_->mutex);
  state_->delay_ms = ms;
  state_->delay_count = count;
}

void EnipDevice::drop_replies(uint32_t count) {
  std::lock_guard lock(state_->mutex);
  state_->drop_count = count;
}

void EnipDevice::answer_with_context(uint64_t context, uint32_t count) {
  std::lock_guard lock(state_->mutex);
  state_->reply_context = context;
  state_->reply_context_count = count;
}

void EnipDevice::fail_then_close(uint32_t nth) {
  std::lock_guard lock(state_->mutex);
  state_->fail_at = nth;
  // Clearing close_on_next cancels any close still pending from an earlier countdown. An `nth` of
  // 0 disables the failure altogether.
  state_->close_on_next = false;
}

void EnipDevice::drop_connections() {
  std::lock_guard lock(state_->mutex);
  state_->connections.clear();
}

size_t EnipDevice::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

size_t EnipDevice::session_count() const {
  std::lock_guard lock(state_->mutex);
  size_t n = 0;
  // Only registered clients count; a client whose session is still 0 is left out.
  for (const auto& [id, c] : state_->clients) n += c.session != 0;
  return n;
}

EnipDevice::Result EnipDevice::process(uint64_t client, std::span<const uint8_t> in) {
  Result result;
  DeviceState& st = *state_;
  // The loop stops once close is set or fewer than a header's worth of bytes remain; those bytes
  // stay unconsumed for the caller to resend with more.
  while (!result.close && in.size() - result.consumed >= enip::kHeaderSize) {
    const auto rest = in.subspan(result.consumed);
    const Header h = read_header(rest);
    uint32_t session = 0;
    {
      std::lock_guard lock(st.mutex);
      auto it = st.clients.find(client);
      // An unknown client id, such as one already closed, gets no reply and the connection is
      // closed.
      if (it == st.clients.end()) {
        result.close = true;
        break;
      }
      session = it->second.session;
    }
    if (h.length > enip::kMaxData) {
      // Once a declared length cannot be trusted, frame boundaries are lost. All remaining input
      // is therefore consumed and discarded after this one reply.
      result.replies.push_back({frame(h, h.session, enip::kStatusInvalidLength), 0});
      result.consumed = in.size();
      result.close = true;
      break;
    }
    // The loop guard makes the subtraction safe. `consumed` has not moved yet, so the caller keeps
    // this header's bytes and offers them again later.
    if (rest.size() - enip::kHeaderSize < h.length) break;  // wait for the rest of the frame
    const auto data = rest.subspan(enip::kHeaderSize, h.length);
    result.consumed += enip::kHeaderSize + h.length;

    std::vector<uint8_t> reply;
    bool messaging = false;
    const bool needs_session =
        h.command == enip::kSendRRData || h.command == enip::kSendUnitData || h.command == enip::kUnRegisterSession;
    // The frame is consumed and answered with the request's own session handle. The loop then goes
    // on to the next frame, and the connection stays open.
    if (needs_session && (session == 0 || h.session != session)) {
      result.replies.push_back({frame(h, h.session, enip::kStatusInvalidSession), 0});
      continue;
    }
    if (h.command == enip::kSendRRData || h.command == enip::kSendUnitData) {
      std::lock_guard lock(st.mutex);
      // This is checked before fail_at, so the first messaging request after the failed one, on
      // any client, is read and closes its client's connection. Any frames after it in `in` are
      // consumed unanswered.
      if (st.close_on_next) {
        st.close_on_next = false;
        result.consumed = in.size();
        result.close = true;
        break;
      }
      // With fail_at 2, the first messaging request decrements it to 1 and is served normally, and
      // the second reaches 0 and fails. Requests rejected for their session above never reach this
      // countdown.
      if (st.fail_at > 0 && --st.fail_at == 0) {
        st.close_on_next = true;
        result.replies.push_back({frame(h, session, enip::kStatusInvalidCommand), 0});
        continue;
      }
    }
    switch (h.command) {
      // A NOP is consumed without any reply.
      case enip::kNop: continue;
      case enip::kRegisterSession: {
        const uint16_t version = bytes::get<uint16_t>(data, 0);
        std::vector<uint8_t> body;
        Writer w(&body);
        w.write<uint16_t>(enip::kProtocolVersion);
        w.write<uint16_t>(0);
        // The length check comes first, and its reply is the only one here without the version
        // body. A second RegisterSession on a registered client keeps its existing session.
        if (data.size() != enip::kRegisterDataSize) {
          reply = frame(h, 0, enip::kStatusInvalidLength);
        } else if (version != enip::kProtocolVersion) {
          reply = frame(h, 0, enip::kStatusUnsupportedRevision, body);
        } else if (session != 0) {
          reply = frame(h, session, enip::kStatusInvalidCommand, body);
        } else {
          std::lock_guard lock(st.mutex);
          session = st.next_session++;
          // Session 0 means "not registered" in ClientState and the session check above, so when
          // next_session wraps around to 0 that value is skipped.
          if (session == 0) session = st.next_session++;
          st.clients[client].session = session;
          reply = frame(h, session, enip::kStatusSuccess, body);
        }
        break;
      }
      // No reply is sent. The session itself is dropped when the server calls close_client after
      // the connection closes.
      case enip::kUnRegisterSession: result.close = true; continue;
      case enip::kListIdentity: {
        uint16_t port = 0;
        {
          std::lock_guard lock(st.mutex);
          port = st.port;
        }
        const IdentityInfo& id = st.config.identity;
        std::vector<uint8_t> item;
        Writer w(&item);
        w.write<uint16_t>(enip::kProtocolVersion);
        // The socket-address fields are byte-swapped here, unlike the other fields of this item.
        w.write<uint16_t>(__builtin_bswap16(enip::kAfInet));
        w.write<uint16_t>(__builtin_bswap16(port));
        w.write<uint32_t>(__builtin_bswap32(0x7F000001));
        w.write_zeros(8);
        auto attrs = encode_identity(id);
        w.write_bytes(attrs.data(), attrs.size());
        w.write<uint8_t>(id.state);
        std::vector<uint8_t> body;
        Writer b(&body);
        // The body holds one item: its count, type and length, followed by the item.
        b.write<uint16_t>(1);
        b.write<uint16_t>(enip::kItemIdentity);
        b.write<uint16_t>(static_cast<uint16_t>(item.size()));
        b.write_bytes(item.data(), item.size());
        reply = frame(h, h.session, enip::kStatusSuccess, body);
        break;
      }
      case enip::kListServices: {
        std::vector<uint8_t> body;
        Writer w(&body);
        w.write<uint16_t>(1);
        w.write<uint16_t>(enip::kItemServices);
        // The item length covers the version and capability words, 4 bytes, plus the fixed-size
        // name.
        w.write<uint16_t>(4 + enip::kServiceNameSize);
        w.write<uint16_t>(enip::kProtocolVersion);
        w.write<uint16_t>(enip::kCapabilityCipTcp);
        // Characters not filled by the string literal are zero-filled, so exactly kServiceNameSize
        // bytes are written.
        char name[enip::kServiceNameSize] = "Communications";
        w.write_bytes(name, sizeof name);
        reply = frame(h, h.session, enip::kStatusSuccess, body);
        break;
      }
      case enip::kListInterfaces: {
        // The body is just an item count of zero.
        const uint8_t none[2] = {0, 0};
        reply = frame(h, h.session, enip::kStatusSuccess, none);
        break;
      }
      case enip::kSendRRData: {
        // messaging is set before the items are checked, so even an incorrect-data reply goes
        // through the delay, drop and context controls below.
        messaging = true;
        auto items = read_items(data);
        if (!items || items->size() != 2 || (*items)[0].type != enip::kItemNullAddress ||
            (*items)[1].type != enip::kItemUnconnectedData) {
          reply = frame(h, session, enip::kStatusIncorrectData);
          break;
        }
        // The overhead is the prefix, the item count and two item headers. Bounding the CIP reply
        // by kMaxData minus this keeps the frame's data within enip::kMaxData.
        constexpr size_t kOverhead = enip::kMessagePrefixSize + 2 + 2 * enip::kItemHeaderSize;
        auto cip_reply = bounded(st.front->handle((*items)[1].data, CipContext{client, 0, cip::kUnconnectedReplyLimit}),
                                 enip::kMaxData - kOverhead);
        reply = frame(h, session, enip::kStatusSuccess,
                      message_data(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, cip_reply));
        break;
      }
      case enip::kSendUnitData: {
        messaging = true;
        auto items = read_items(data);
        if (!items || items->size() != 2 || (*items)[0].type != enip::kItemConnectedAddress ||
            (*items)[0].data.size() != 4 || (*items)[1].type != enip::kItemConnectedData ||
            (*items)[1].data.size() < 2) {
          reply = frame(h, session, enip::kStatusIncorrectData);
          break;
        }
        const uint32_t id = bytes::get<uint32_t>((*items)[0].data, 0);
        const uint16_t sequence = bytes::get<uint16_t>((*items)[1].data, 0);
        const auto request = (*items)[1].data.subspan(2);
        std::shared_ptr<MessageRouter> target;
        uint32_t t_o_id = 0;
        size_t limit = 0;
        std::vector<uint8_t> cip_reply;
        bool repeated = false;
        {
          std::lock_guard lock(st.mutex);
          auto it = st.connections.find(id);
          // A connection held by another client is treated the same as a missing one: target stays
          // null and the reply is incorrect data.
          if (it != st.connections.end() && it->second.client == client) {
            // Each connected message pushes the connection's expiry forward.
            it->second.last_tick = clock_tick_ms();
            target = it->second.target;
            t_o_id = it->second.t_o_id;
            // The connection's size counts the sequence count; a reply keeps room for a status at least.
            limit = std::max<size_t>(it->second.size_t_o, cip::kSequenceCountSize + cip::kReplyHeaderSize) -
                    cip::kSequenceCountSize;
            // When the sequence count matches the previous one, the cached reply is reused and the
            // router is not called again.
            if (it->second.has_last && it->second.last_sequence == sequence) {
              repeated = true;
              cip_reply = it->second.last_reply;
            }
          }
        }
        if (!target) {
          reply = frame(h, session, enip::kStatusIncorrectData);
          break;
        }
        // Compared with SendRRData, the overhead adds the 4-byte connection id of the address item
        // and the 2-byte sequence count.
        constexpr size_t kOverhead = enip::kMessagePrefixSize + 2 + 2 * enip::kItemHeaderSize + 4 + 2;
        if (!repeated) {
          // handle runs without the lock, so the connection is looked up again before caching. It
          // may have expired, been dropped or been closed in the meantime, and then the reply is
          // sent but not cached.
          cip_reply = bounded(target->handle(request, CipContext{client, 0, limit}), enip::kMaxData - kOverhead);
          std::lock_guard lock(st.mutex);
          auto it = st.connections.find(id);
          if (it != st.connections.end()) {
            it->second.has_last = true;
            it->second.last_sequence = sequence;
            it->second.last_reply = cip_reply;
          }
        }
        uint8_t address[4];
        // The reply's address item names the T->O id. The id and the echoed sequence are copied in
        // host byte order.
        std::memcpy(address, &t_o_id, 4);
        uint8_t seq[2];
        std::memcpy(seq, &sequence, 2);
        reply = frame(h, session, enip::kStatusSuccess,
                      message_data(enip::kItemConnectedAddress, address, enip::kItemConnectedData, seq, cip_reply));
        break;
      }
      // Unknown commands echo the request's session without checking it.
      default: reply = frame(h, h.session, enip::kStatusInvalidCommand); break;
    }
    // A due_tick of 0 means the reply is sent at once.
    Output out{std::move(reply), 0};
    if (messaging) {
      std::lock_guard lock(st.mutex);
      if (st.reply_context_count > 0) {
        --st.reply_context_count;
        // The context countdown is consumed before the drop check, so a dropped reply still uses
        // up one context override.
        bytes::store<uint64_t>(std::span<uint8_t>(out.bytes), enip::kOffContext, st.reply_context);
      }
      if (st.drop_count > 0) {
        --st.drop_count;
        continue;
      }
      if (st.delay_count > 0) {
        --st.delay_count;
        out.due_tick = clock_tick_ms() + st.delay_ms;
        // A due tick of 0 would mean "at once", so a delayed reply that lands on tick 0 is moved
        // to tick 1.
        if (out.due_tick == 0) out.due_tick = 1;
      }
    }
    result.replies.push_back(std::move(out));
  }
  return result;
}

std::vector<uint8_t> EnipDevice::process_all(const uint8_t* data, size_t length) {
  const uint64_t client = open_client();
  std::vector<uint8_t> out;
  // A null pointer with a nonzero length is skipped without processing. A null pointer with length
  // 0 processes an empty span, which yields no replies.
  if (data != nullptr || length == 0) {
    Result r = process(client, std::span<const uint8_t>(data, data ? length : 0));
    for (auto& o : r.replies) out.insert(out.end(), o.bytes.begin(), o.bytes.end());
  }
  close_client(client);
  return out;
}

}  // namespace zq::sim
