// Path texts, targets, station-address blocks, the browse entries and the
// topology path object of libkbl32.so.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "formats/bytes.h"
#include "platform/com/comobj.h"
#include "platform/com/moniker.h"
#include "platform/system/registry.h"
#include "platform/text/utf.h"
#include "standins/kbl32/kbl32_control.h"
#include "standins/kbl32/kbl32_internal.h"

namespace zq::kbl::detail {
namespace {

// Builds, checks and frees the fixed-size target and station-address (dtsa) blocks that the
// exported entries hand out. fill_target_from_path splits a text such as "driver\address" or
// "driver\address\Backplane\slot", checks the driver and address, and writes the driver's ids and
// a route of port segments into a target. fill_dtsa copies that route into a dtsa block. Blocks
// made here are recorded in mutex-guarded sets so that the destroy calls free only those. The
// topology path object keeps a text accepted by ParseDisplayName and returns it through
// GetPathText, and the browse entry fills its result on a posted job.
std::span<uint8_t> target_span(void* t) { return {static_cast<uint8_t*>(t), kTargetBlockSize}; }
std::span<const uint8_t> target_span(const void* t) { return {static_cast<const uint8_t*>(t), kTargetBlockSize}; }
std::span<uint8_t> dtsa_span(void* d) { return {static_cast<uint8_t*>(d), kDtsaSize}; }
std::span<const uint8_t> dtsa_span(const void* d) { return {static_cast<const uint8_t*>(d), kDtsaSize}; }

// Lengths must match first; bytes are then compared through std::tolower in the current C locale.
// This is how "backplane" and "BACKPLANE" both match "Backplane".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Blocks this library handed out (only those are freed).
struct Blocks {
  // Guards both sets, because exports on any thread may create and destroy blocks at the same
  // time.
  std::mutex mu;
  // Kept apart from dtsas so that a target pointer passed to KBL_DestroyDtsa is never freed as a
  // dtsa, and the reverse.
  std::set<const void*> targets;
  std::set<const void*> dtsas;
};
// A function-local static, so it is built on first use whichever export runs first.
Blocks& blocks() {
  static Blocks b;  // destroyed at unload, after the unload hook stopped every thread
  return b;
}

// The trailing () value-initialises the array, so every new block starts all zero. The member
// pointer picks the set that later decides whether free_block may delete it.
void* new_block(size_t size, std::set<const void*> Blocks::*which) {
  auto* p = new uint8_t[size]();
  std::lock_guard<std::mutex> lock(blocks().mu);
  (blocks().*which).insert(p);
  return p;
}
// Stack blocks, caller copies and double frees pass through harmlessly, because delete[] runs only
// after a successful erase. The delete runs outside the lock.
void free_block(void* p, std::set<const void*> Blocks::*which) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(blocks().mu);
    if ((blocks().*which).erase(p) == 0) return;  // not ours: a copy, or freed already
  }
  delete[] static_cast<uint8_t*>(p);
}

// Zeroes the whole block before stamping it. The size field holds kTargetBlockSize - 4, the exact
// value target_valid demands, so any block stamped here passes that check.
void init_target(std::span<uint8_t> t, uint32_t type) {
  zq::bytes::fill(t, 0, t.size());
  zq::bytes::store<uint16_t>(t, kTgtOffKind, kTargetKind);
  zq::bytes::store<uint16_t>(t, kTgtOffSize, static_cast<uint16_t>(kTargetBlockSize - 4));
  zq::bytes::store<uint32_t>(t, kTgtOffType, type);
}

// A zero-terminated text field, bounded by the field.
std::string text_field(std::span<const uint8_t> b, size_t off, size_t size) {
  // A field that does not fit in the span reads as empty text.
  if (!zq::bytes::fits(b.size(), off, size)) return {};
  const char* p = reinterpret_cast<const char*>(b.data() + off);
  // strnlen stops at size - 1, so a field with no terminator still ends inside its bounds.
  return std::string(p, strnlen(p, size - 1));
}
// Clears the whole field, then copies at most size - 1 bytes, so the last byte always stays zero.
// With size 8, "abcdefghij" is stored as "abcdefg".
void put_text(std::span<uint8_t> b, size_t off, size_t size, std::string_view text) {
  zq::bytes::fill(b, off, size);
  zq::bytes::store_bytes(b, off, text.data(), std::min(text.size(), size - 1));
}

// The route length of a target or block, bounded by kMaxRoute.
uint32_t bounded_route_length(uint32_t n) { return std::min<uint32_t>(n, kMaxRoute); }

// The target must be a valid block whose route length is within kMaxRoute. The dtsa is rebuilt
// from zero: route kind, the target's handle as the driver field, control 0, then the length and
// route bytes.
int32_t fill_dtsa(const void* target, void* dtsa) {
  if (!target || !dtsa) return kInvalidArgument;
  auto t = target_span(target);
  if (!target_valid(t)) return kPathInvalid;
  const uint32_t n = zq::bytes::get<uint32_t>(t, kTgtOffRouteLength);
  // Checked before the copy, so a length written larger into the block never copies past the route
  // field.
  if (n > kMaxRoute) return kPathInvalid;
  auto d = dtsa_span(dtsa);
  zq::bytes::fill(d, 0, kDtsaSize);
  zq::bytes::store<uint32_t>(d, kDtsaOffKind, kDtsaKindRoute);
  zq::bytes::store<uint32_t>(d, kDtsaOffDriver, zq::bytes::get<uint32_t>(t, kTgtOffHandle));
  zq::bytes::store<uint16_t>(d, kDtsaOffControl, 0);
  zq::bytes::store<uint32_t>(d, kDtsaOffPathLength, n);
  zq::bytes::store_bytes(d, kDtsaOffPath, t.data() + kTgtOffRoute, n);
  return kSuccess;
}

// ---------------------------------------------------------------------------
// The topology path object.
class TopologyPathObject final : public zq::Object<TopologyPathObject, ITopologyPathObject, zq::MonikerDefaults> {
 public:
  // Copies at most size - 1 units and always terminates. With a 6-unit path and size 4, three
  // units and a zero are written. S_FALSE for an empty path makes fill_target_from_object refuse
  // it, since that function accepts only S_OK.
  HRESULT GetPathText(char16_t* text, uint32_t size) override {
    if (!text || size == 0) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = std::min<size_t>(path_.size(), size - 1);
    std::copy_n(path_.data(), n, text);
    text[n] = 0;
    return path_.empty() ? S_FALSE : S_OK;
  }
  HRESULT GetClassID(CLSID* id) override {
    if (!id) return E_POINTER;
    *id = CLSID_TopologyPathObject;
    return S_OK;
  }
  // The text is only accepted if it builds a target. That target goes into a scratch block and is
  // then dropped, so a rejected name leaves path_ unchanged. On success the object returns itself,
  // with one extra reference, as the moniker, and reports the whole text as eaten.
  HRESULT ParseDisplayName(IBindCtx* pbc, IMoniker*, LPOLESTR name, ULONG* eaten, IMoniker** out) override {
    if (!name || !out) return E_POINTER;
    *out = nullptr;
    if (eaten) *eaten = 0;
    // Runs after *out and *eaten are cleared, so callers see null outputs on this failure too.
    if (!pbc) return E_INVALIDARG;
    std::u16string_view text = zq::u16view(name);
    if (text.size() >= kMaxPathText) return MK_E_SYNTAX;
    uint8_t scratch[kTargetBlockSize];
    if (fill_target_from_path(zq::utf16_to_utf8(text), std::span<uint8_t>(scratch)) != kSuccess) return MK_E_SYNTAX;
    {
      std::lock_guard<std::mutex> lock(mu_);
      path_ = text;
    }
    if (eaten) *eaten = static_cast<ULONG>(text.size());
    IMoniker* self = this;
    self->AddRef();
    *out = self;
    return S_OK;
  }

 private:
  // Serialises GetPathText against ParseDisplayName, which replaces path_.
  std::mutex mu_;
  std::u16string path_;
};

// A cookie of 0 means the class is not registered. references only counts KBL_TopologyAddRef and
// KBL_TopologyRelease calls.
struct Topology {
  std::mutex mu;
  DWORD cookie = 0;
  int32_t references = 0;
};
Topology& topology() {
  static Topology t;  // destroyed at unload, after the unload hook stopped every thread
  return t;
}

// Allocated by KBL_WHOACTIVE_CB and owned by run_browse from then on. result, status and data
// belong to the caller and must outlive the call to the routine.
struct BrowseJob {
  void* result;
  int32_t* status;
  KBL_WHOACTIVE_ROUTINE routine;
  void* data;
};

// The result is zeroed first, so when browse_result yields nothing, the selected flag stays 0 and
// status stays kSuccess. KBL_GET_DTSA_FROM_WHOACTIVE then reports kCancelled. The names "SRV!DRV"
// give server "SRV" and driver "DRV". Without a '!', both fields get the whole text.
void run_browse(void* arg) {
  std::unique_ptr<BrowseJob> job(static_cast<BrowseJob*>(arg));
  std::span<uint8_t> r(static_cast<uint8_t*>(job->result), kWhoActiveResultSize);
  zq::bytes::fill(r, 0, r.size());
  int32_t status = kSuccess;
  if (auto path = browse_result()) {
    uint8_t t[kTargetBlockSize];
    status = fill_target_from_path(*path, std::span<uint8_t>(t));
    if (status == kSuccess) {
      std::string names = text_field(std::span<const uint8_t>(t), kTgtOffNames, kTgtNamesSize);
      size_t bang = names.find('!');
      zq::bytes::store<uint32_t>(r, kWaOffSelected, 1);
      put_text(r, kWaOffServer, kWaServerSize, names.substr(0, bang));
      put_text(r, kWaOffDriver, kWaDriverSize, bang == std::string::npos ? names : names.substr(bang + 1));
      put_text(r, kWaOffPath, kWaPathSize, *path);
    }
  }
  *job->status = status;
  job->routine(job->data);
}

}  // namespace

// ---------------------------------------------------------------------------
namespace {
// What an address text resolved to at a registry generation: the alias
// table is read once per change this process makes to the store, not once
// per request.
struct ResolvedAddress {
  // The value of zq::registry_generation() when the entry was read. A different current value
  // makes the entry stale.
  uint64_t generation = 0;
  // nullopt is cached too, so an address that does not resolve is not read again until the
  // generation moves.
  std::optional<std::pair<std::string, uint16_t>> endpoint;
};
// When the cap is reached, the whole map is cleared rather than one entry evicted.
constexpr size_t kMaxResolvedAddresses = 256;
std::mutex g_resolved_mu;
std::unordered_map<std::string, ResolvedAddress> g_resolved;

std::optional<std::pair<std::string, uint16_t>> read_address(const std::string& address);
}  // namespace

// Hits only on an entry of the current generation. On a miss, the registry is read outside the
// lock, so two threads may both read the same address, and the later store wins.
std::optional<std::pair<std::string, uint16_t>> resolve_address(const std::string& address) {
  const uint64_t generation = zq::registry_generation();
  {
    std::lock_guard<std::mutex> lock(g_resolved_mu);
    auto it = g_resolved.find(address);
    if (it != g_resolved.end() && it->second.generation == generation) return it->second.endpoint;
  }
  auto endpoint = read_address(address);
  std::lock_guard<std::mutex> lock(g_resolved_mu);
  if (g_resolved.size() >= kMaxResolvedAddresses) g_resolved.clear();
  g_resolved[address] = {generation, endpoint};
  return endpoint;
}

// Drops one entry, so the next resolve_address reads it again even within the same generation.
void forget_resolved_address(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_resolved_mu);
  g_resolved.erase(address);
}

namespace {
std::optional<std::pair<std::string, uint16_t>> read_address(const std::string& address) {
  std::string endpoint = address;
  HKEY key = nullptr;
  std::string sub = std::string(kConfigKey) + "\\Aliases";
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char buf[128];
    // One byte less than the buffer, to leave room for the terminator written below whatever the
    // value holds.
    DWORD size = sizeof(buf) - 1, type = 0;
    if (RegQueryValueExA(key, address.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
      buf[std::min<DWORD>(size, sizeof(buf) - 1)] = 0;
      endpoint = buf;
    }
    RegCloseKey(key);
  }
  std::string host = endpoint;
  uint16_t port = kDefaultEnipPort;
  if (size_t colon = endpoint.find(':'); colon != std::string::npos) {
    host = endpoint.substr(0, colon);
    std::string p = endpoint.substr(colon + 1);
    // At most five digits keeps std::stoul in range and stops it throwing. The range check below
    // still rejects "0" and "99999".
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), ::isdigit)) return std::nullopt;
    unsigned long v = std::stoul(p);
    if (v == 0 || v > 65535) return std::nullopt;
    port = static_cast<uint16_t>(v);
  }
  in_addr a{};
  // Only dotted IPv4 text is accepted as the host; host names fail here.
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
  return std::make_pair(host, port);
}
}  // namespace

// A block passes only if it spans kTargetBlockSize bytes and carries both the kind marker and the
// size value that init_target writes.
bool target_valid(std::span<const uint8_t> t) {
  return t.size() >= kTargetBlockSize && zq::bytes::get<uint16_t>(t, kTgtOffKind) == kTargetKind &&
         zq::bytes::get<uint16_t>(t, kTgtOffSize) == kTargetBlockSize - 4;
}

// Every check runs before the first write to target, so a failing path leaves the caller's block
// as it was.
int32_t fill_target_from_path(const std::string& path, std::span<uint8_t> target) {
  if (target.size() < kTargetBlockSize) return kInvalidArgument;
  if (path.empty() || path.size() >= kMaxPathText) return kPathInvalid;
  // Parts split at "\".
  std::vector<std::string> parts;
  size_t start = 0;
  // "A\B" splits into {"A", "B"}, and "A\B\" into {"A", "B", ""}. The empty last part then fails
  // the checks below.
  for (;;) {
    size_t sep = path.find('\\', start);
    parts.push_back(path.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  if (parts.size() != 2 && parts.size() != 4) return kPathInvalid;
  auto driver = find_driver(parts[0].c_str());
  if (!driver) return kBadDriverName;
  const std::string& address = parts[1];
  // The address only has to resolve. The route stores the address text itself, not the resolved
  // host and port.
  if (address.empty() || !resolve_address(address)) return kPathInvalid;
  std::vector<uint8_t> route{kRouteFrontPort, static_cast<uint8_t>(address.size())};
  route.insert(route.end(), address.begin(), address.end());
  if (address.size() % 2) route.push_back(0);
  if (parts.size() == 4) {
    const std::string& slot = parts[3];
    // The third part is matched without regard to case. The slot must be 1 to 3 digits and at most
    // 255, so std::stoi cannot throw.
    if (!iequals(parts[2], "Backplane") || slot.empty() || slot.size() > 3 ||
        !std::all_of(slot.begin(), slot.end(), ::isdigit) || std::stoi(slot) > 255)
      return kPathInvalid;
    route.push_back(kRouteBackplane);
    route.push_back(static_cast<uint8_t>(std::stoi(slot)));
  }
  if (route.size() > kMaxRoute) return kPathInvalid;
  const uint32_t type = zq::bytes::get<uint32_t>(target, kTgtOffType);
  // The caller's type survives only if the block already is a valid target. A block that is not a
  // valid target is restamped with type 0.
  init_target(target, target_valid(target) ? type : 0);
  zq::bytes::store<uint16_t>(target, kTgtOffFamily, config().family);
  zq::bytes::store<uint16_t>(target, kTgtOffSrcNetType, driver->network_type);
  zq::bytes::store<uint16_t>(target, kTgtOffDstNetType, driver->network_type);
  zq::bytes::store<uint16_t>(target, kTgtOffDriverId, driver->driver_id);
  zq::bytes::store<uint32_t>(target, kTgtOffHandle, driver->handle);
  zq::bytes::store<uint32_t>(target, kTgtOffRouteLength, static_cast<uint32_t>(route.size()));
  zq::bytes::store_bytes(target, kTgtOffRoute, route.data(), route.size());
  // Stored as "server!name", which get_name_part and run_browse split at the first '!'.
  put_text(target, kTgtOffNames, kTgtNamesSize, driver->server + "!" + driver->name);
  put_text(target, kTgtOffTopPath, kTgtTopPathSize, path);
  return kSuccess;
}

// Does nothing while a cookie is held, so repeated calls register the class once. If the factory
// cannot be obtained, nothing is registered and the cookie stays 0.
void register_topology_class() {
  Topology& t = topology();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.cookie) return;
  zq::ComPtr<IClassFactory> factory;
  if (FAILED(zq::get_class_factory<TopologyPathObject>(IID_IClassFactory, factory.put_void()))) return;
  CoRegisterClassObject(CLSID_TopologyPathObject, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &t.cookie);
}
// The item record of KBL_CreateTarget as a server of version 2.0 reads it:
// kOldItemSize bytes, kOldEmptyItemSize for the empty targets of type 32.
constexpr size_t kOldItemSize = 82;
constexpr size_t kOldEmptyItemSize = 5;
// Targets of this type read only kOldEmptyItemSize bytes of their item record.
constexpr uint32_t kEmptyTargetType = 32;

// The last item record read by KBL_CreateTarget. valid stays false until a record has been read,
// and again after targets_reset_controls.
struct ItemRead {
  std::mutex mu;
  bool valid = false;
  std::vector<uint8_t> bytes;
};
ItemRead& item_read() {
  static ItemRead r;  // destroyed at unload, after the unload hook stopped every thread
  return r;
}

// True only when the first two numbers filled in by version are 2 and 0.
bool reads_item_record() {
  uint32_t v[4] = {};
  version(v);
  return v[0] == 2 && v[1] == 0;
}

// Reads the item record the way a server of version 2.0 does; false for a
// null one.
bool read_item_record(uint32_t type, const void* item) {
  // The caller's item must hold 5 bytes for type 32 and 82 for any other type. Each call replaces
  // the record kept before.
  if (!item) return false;
  const size_t size = type == kEmptyTargetType ? kOldEmptyItemSize : kOldItemSize;
  const auto* p = static_cast<const uint8_t*>(item);
  ItemRead& r = item_read();
  std::lock_guard<std::mutex> lock(r.mu);
  r.bytes.assign(p, p + size);
  r.valid = true;
  return true;
}

// After this, kblctl_target_item_last reports no record until KBL_CreateTarget reads one again.
void targets_reset_controls() {
  ItemRead& r = item_read();
  std::lock_guard<std::mutex> lock(r.mu);
  r.valid = false;
  r.bytes.clear();
}

// The cookie and the reference count are reset even when no class was registered.
void revoke_topology_class() {
  Topology& t = topology();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.cookie) CoRevokeClassObject(t.cookie);
  t.cookie = 0;
  t.references = 0;
}

}  // namespace zq::kbl::detail

using namespace zq::kbl;
using namespace zq::kbl::detail;

namespace {

// A target from a path object created by CLSID_TopologyPathObject.
int32_t fill_target_from_object(void* object, std::span<uint8_t> target) {
  // The object must answer QueryInterface for ITopologyPathObject. A path object that has not
  // parsed a name returns S_FALSE and is refused as kPathInvalid.
  if (!object) return kInvalidArgument;
  zq::ComPtr<ITopologyPathObject> path;
  if (FAILED(static_cast<IUnknown*>(object)->QueryInterface(ITopologyPathObject::iid, path.put_void())))
    return kPathInvalid;
  char16_t text[kMaxPathText + 1];
  if (path->GetPathText(text, static_cast<uint32_t>(std::size(text))) != S_OK) return kPathInvalid;
  return fill_target_from_path(zq::to_utf8(text), target);
}

// Every result is a zeroed, registered block stamped as a target of the given type, so error is
// always set to kSuccess.
void* create_target(int32_t* error, uint32_t type) {
  void* t = new_block(kTargetBlockSize, &Blocks::targets);
  init_target(target_span(t), type);
  if (error) *error = kSuccess;
  return t;
}

// server picks the text before the first '!', and otherwise the text after it. Without a '!', the
// server part is empty and the driver part is the whole text. The caller's buffer must hold
// kTargetTextBufferSize bytes.
int32_t get_name_part(const void* target, char* text, bool server) {
  if (!target || !text) return kInvalidArgument;
  auto t = target_span(target);
  if (!target_valid(t)) return kPathInvalid;
  std::string names = text_field(t, kTgtOffNames, kTgtNamesSize);
  size_t bang = names.find('!');
  std::string part = bang == std::string::npos ? (server ? std::string() : names)
                                               : (server ? names.substr(0, bang) : names.substr(bang + 1));
  size_t n = std::min(part.size(), kTargetTextBufferSize - 1);
  std::memcpy(text, part.data(), n);
  text[n] = 0;
  return kSuccess;
}

// The target must be valid, then the u16 at off is read.
int32_t get_u16(const void* target, uint16_t* out, size_t off) {
  if (!target || !out) return kInvalidArgument;
  auto t = target_span(target);
  if (!target_valid(t)) return kPathInvalid;
  *out = zq::bytes::get<uint16_t>(t, off);
  return kSuccess;
}

}  // namespace

extern "C" {

KBL_EXPORT void* KBL_CreateTargetFromPathString(const char* path, int32_t* error, int32_t) {
  if (auto r = enter("KBL_CreateTargetFromPathString")) {
    if (error) *error = *r;
    return nullptr;
  }
  // A null path is reported before a missing initialisation.
  int32_t code = !path ? kInvalidArgument : !initialised() ? kNotInitialised : kSuccess;
  void* t = nullptr;
  if (code == kSuccess) {
    t = create_target(nullptr, 0);
    // The block made just above passes target_valid, so it keeps type 0 either way.
    code = fill_target_from_path(path, target_span(t));
    if (code != kSuccess) {
      free_block(t, &Blocks::targets);
      t = nullptr;
    }
  }
  if (error) *error = code;
  return t;
}

// Fills the caller's block in place and assumes it spans kTargetBlockSize bytes.
KBL_EXPORT int32_t KBL_GetTargetFromPathString(const char* path, void* target, int32_t) {
  if (auto r = enter("KBL_GetTargetFromPathString")) return *r;
  if (!path || !target) return kInvalidArgument;
  if (!initialised()) return kNotInitialised;
  return fill_target_from_path(path, target_span(target));
}

// Only type and item are used, and item only where reads_item_record holds. In that case a null
// item fails with kInvalidArgument before any block is made.
KBL_EXPORT void* KBL_CreateTarget(int32_t* error, uint32_t type, const char*, uint32_t, uint32_t, uint32_t,
                                  const void* item) {
  if (auto r = enter("KBL_CreateTarget")) {
    if (error) *error = *r;
    return nullptr;
  }
  if (!initialised()) {
    if (error) *error = kNotInitialised;
    return nullptr;
  }
  if (reads_item_record() && !read_item_record(type, item)) {
    if (error) *error = kInvalidArgument;
    return nullptr;
  }
  return create_target(error, type);
}

// Returns 0 when no record is held. Copies min(room, size) bytes but reports the full size, so
// with room 10 and an 82-byte record, 10 bytes are copied and length is set to 82.
KBL_EXPORT int32_t kblctl_target_item_last(uint8_t* data, uint32_t room, uint32_t* length) {
  ItemRead& r = item_read();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.valid) return 0;
  if (data) std::memcpy(data, r.bytes.data(), std::min<size_t>(room, r.bytes.size()));
  if (length) *length = static_cast<uint32_t>(r.bytes.size());
  return 1;
}

KBL_EXPORT void* KBL_CreateTargetFromPathObject(void* path_object, int32_t* error, int32_t) {
  if (auto r = enter("KBL_CreateTargetFromPathObject")) {
    if (error) *error = *r;
    return nullptr;
  }
  int32_t code = !path_object ? kInvalidArgument : !initialised() ? kNotInitialised : kSuccess;
  void* t = nullptr;
  if (code == kSuccess) {
    t = create_target(nullptr, 0);
    code = fill_target_from_object(path_object, target_span(t));
    if (code != kSuccess) {
      free_block(t, &Blocks::targets);
      t = nullptr;
    }
  }
  if (error) *error = code;
  return t;
}

// Fills the caller's block in place from the object's text.
KBL_EXPORT int32_t KBL_GetTargetFromPathObjectEx(void* path_object, void* target, int32_t) {
  if (auto r = enter("KBL_GetTargetFromPathObjectEx")) return *r;
  if (!path_object || !target) return kInvalidArgument;
  if (!initialised()) return kNotInitialised;
  return fill_target_from_object(path_object, target_span(target));
}

// The code from enter is ignored. The block is freed only if this library made it and it has not
// been freed yet.
KBL_EXPORT void KBL_DestroyTarget(void* target) {
  enter("KBL_DestroyTarget");
  free_block(target, &Blocks::targets);
}

KBL_EXPORT int32_t KBL_GetTargetSize(const void* target, uint16_t* size) {
  if (auto r = enter("KBL_GetTargetSize")) return *r;
  return get_u16(target, size, kTgtOffSize);
}
KBL_EXPORT int32_t KBL_GetTargetSrvrName(const void* target, char* text) {
  if (auto r = enter("KBL_GetTargetSrvrName")) return *r;
  return get_name_part(target, text, true);
}
KBL_EXPORT int32_t KBL_GetTargetDrvrName(const void* target, char* text) {
  if (auto r = enter("KBL_GetTargetDrvrName")) return *r;
  return get_name_part(target, text, false);
}
// The copy includes the terminator, so the caller's buffer needs kTgtTopPathSize bytes.
KBL_EXPORT int32_t KBL_GetTargetTopPathString(const void* target, char* text) {
  if (auto r = enter("KBL_GetTargetTopPathString")) return *r;
  if (!target || !text) return kInvalidArgument;
  auto t = target_span(target);
  if (!target_valid(t)) return kPathInvalid;
  std::string path = text_field(t, kTgtOffTopPath, kTgtTopPathSize);
  std::memcpy(text, path.c_str(), path.size() + 1);
  return kSuccess;
}
// The pointer aims into the target itself and is only valid while the target block lives.
KBL_EXPORT int32_t KBL_GetTargetTopPathStringPtr(void* target, char** text) {
  if (auto r = enter("KBL_GetTargetTopPathStringPtr")) return *r;
  if (!target || !text) return kInvalidArgument;
  auto t = target_span(target);
  if (!target_valid(t)) return kPathInvalid;
  t[kTgtOffTopPath + kTgtTopPathSize - 1] = 0;  // the text ends inside its field
  *text = reinterpret_cast<char*>(t.data() + kTgtOffTopPath);
  return kSuccess;
}
KBL_EXPORT int32_t KBL_GetTargetPlcFamily(const void* target, uint16_t* family) {
  if (auto r = enter("KBL_GetTargetPlcFamily")) return *r;
  return get_u16(target, family, kTgtOffFamily);
}
KBL_EXPORT int32_t KBL_GetTargetSrcNetType(const void* target, uint16_t* type) {
  if (auto r = enter("KBL_GetTargetSrcNetType")) return *r;
  return get_u16(target, type, kTgtOffSrcNetType);
}
KBL_EXPORT int32_t KBL_GetTargetDstNetType(const void* target, uint16_t* type) {
  if (auto r = enter("KBL_GetTargetDstNetType")) return *r;
  return get_u16(target, type, kTgtOffDstNetType);
}

// ---------------------------------------------------------------------------
KBL_EXPORT void* KBL_CreateDtsa(void) {
  // A fresh block is all zero, so its kind is not the route kind. Open and close reject it until
  // it is filled from a target.
  if (enter("KBL_CreateDtsa")) return nullptr;
  return new_block(kDtsaSize, &Blocks::dtsas);
}

KBL_EXPORT void* KBL_CreateDtsaFromTarget(const void* target, int32_t* error) {
  if (auto r = enter("KBL_CreateDtsaFromTarget")) {
    if (error) *error = *r;
    return nullptr;
  }
  // Made before the target is checked, and freed again on any failure.
  void* d = new_block(kDtsaSize, &Blocks::dtsas);
  int32_t code = fill_dtsa(target, d);
  if (code != kSuccess) {
    free_block(d, &Blocks::dtsas);
    d = nullptr;
  }
  if (error) *error = code;
  return d;
}

KBL_EXPORT int32_t KBL_GET_DTSA_FROM_TARGET(const void* target, void* dtsa) {
  if (auto r = enter("KBL_GET_DTSA_FROM_TARGET")) return *r;
  return fill_dtsa(target, dtsa);
}

// Frees only dtsa blocks this library made, and each of those only once.
KBL_EXPORT void KBL_DestroyDtsa(void* dtsa) {
  enter("KBL_DestroyDtsa");
  free_block(dtsa, &Blocks::dtsas);
}

namespace {
// Open and close both only check that the block has the route kind and that its driver handle
// still maps to a driver.
int32_t check_dtsa_driver(const void* dtsa) {
  if (!dtsa) return kInvalidArgument;
  if (!initialised()) return kNotInitialised;
  auto d = dtsa_span(dtsa);
  if (zq::bytes::get<uint32_t>(d, kDtsaOffKind) != kDtsaKindRoute) return kInvalidArgument;
  return find_driver_by_handle(zq::bytes::get<uint32_t>(d, kDtsaOffDriver)) ? kSuccess : kBadDriverName;
}
}  // namespace

KBL_EXPORT int32_t KBL_OpenDtsa(void* dtsa) {
  if (auto r = enter("KBL_OpenDtsa")) return *r;
  return check_dtsa_driver(dtsa);
}
KBL_EXPORT int32_t KBL_CloseDtsa(void* dtsa) {
  if (auto r = enter("KBL_CloseDtsa")) return *r;
  return check_dtsa_driver(dtsa);
}

KBL_EXPORT uint32_t KBL_GET_DTSA_SIZE_MAX(void) {
  // An entry code is returned as its uint32_t bit pattern; otherwise the block size is returned.
  if (auto r = enter("KBL_GET_DTSA_SIZE_MAX")) return static_cast<uint32_t>(*r);
  return kDtsaSize;
}

// The kind is reported whatever it is. The length is 0 for a non-route kind and is capped at
// kMaxRoute, whatever the block declares.
KBL_EXPORT int32_t Dtsa_GetPathLength(const void* dtsa, uint32_t* length, uint32_t* kind) {
  if (auto r = enter("Dtsa_GetPathLength")) return *r;
  if (!dtsa || !length) return kInvalidArgument;
  auto d = dtsa_span(dtsa);
  const uint32_t k = zq::bytes::get<uint32_t>(d, kDtsaOffKind);
  if (kind) *kind = k;
  *length = k == kDtsaKindRoute ? bounded_route_length(zq::bytes::get<uint32_t>(d, kDtsaOffPathLength)) : 0;
  return kSuccess;
}

// data points into the caller's block. The length is capped like Dtsa_GetPathLength's.
KBL_EXPORT int32_t Dtsa_GetPathDataPtr(void* dtsa, uint8_t** data, uint32_t* length) {
  if (auto r = enter("Dtsa_GetPathDataPtr")) return *r;
  if (!dtsa || !data) return kInvalidArgument;
  auto d = dtsa_span(dtsa);
  if (zq::bytes::get<uint32_t>(d, kDtsaOffKind) != kDtsaKindRoute) return kInvalidArgument;
  *data = d.data() + kDtsaOffPath;
  if (length) *length = bounded_route_length(zq::bytes::get<uint32_t>(d, kDtsaOffPathLength));
  return kSuccess;
}

// ---------------------------------------------------------------------------
KBL_EXPORT int32_t KBL_WHOACTIVE_CB(const char*, const void*, void* result, int32_t* status,
                                    KBL_WHOACTIVE_ROUTINE routine, void* data) {
  if (auto r = enter("KBL_WHOACTIVE_CB")) return *r;
  if (!result || !status || !routine) return kInvalidArgument;
  if (!initialised()) return kNotInitialised;
  // Returns before the browse runs. run_browse writes status and the result later, then calls
  // routine.
  asa_post(run_browse, new BrowseJob{result, status, routine, data});
  return kSuccess;
}

// The path text kept in the result is parsed again into a zeroed local target, so the address is
// resolved afresh at this call.
KBL_EXPORT int32_t KBL_GET_DTSA_FROM_WHOACTIVE(const void* result, void* dtsa) {
  if (auto r = enter("KBL_GET_DTSA_FROM_WHOACTIVE")) return *r;
  if (!result || !dtsa) return kInvalidArgument;
  std::span<const uint8_t> r(static_cast<const uint8_t*>(result), kWhoActiveResultSize);
  if (zq::bytes::get<uint32_t>(r, kWaOffSelected) != 1) return kCancelled;
  uint8_t t[kTargetBlockSize] = {};
  int32_t code = fill_target_from_path(text_field(r, kWaOffPath, kWaPathSize), std::span<uint8_t>(t));
  return code == kSuccess ? fill_dtsa(t, dtsa) : code;
}

// Only counts the reference; it needs initialisation, which release does not.
KBL_EXPORT int32_t KBL_TopologyAddRef(void) {
  if (auto r = enter("KBL_TopologyAddRef")) return *r;
  if (!initialised()) return kNotInitialised;
  std::lock_guard<std::mutex> lock(topology().mu);
  ++topology().references;
  return kSuccess;
}

// Never drops below zero, so extra releases are harmless.
KBL_EXPORT void KBL_TopologyRelease(void) {
  enter("KBL_TopologyRelease");
  std::lock_guard<std::mutex> lock(topology().mu);
  if (topology().references > 0) --topology().references;
}

}  // extern "C"
