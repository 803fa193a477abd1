// The file manager object of a simulated controller (cip_files.h).
#include "simulator/cip_files.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/clock.h"

namespace zq::sim {

namespace {

using bytes::Reader;
using bytes::Writer;

enum : uint8_t {
  kSaveProgram = 0x4C,
  kRestoreProgram = 0x4D,
  kGetInformation = 0x4E,
  kReadFile = 0x4F,
  kWriteFile = 0x50,
  kGetFileDetails = 0x51,
  kCreateFile = 0x52,
  kSeekFile = 0x53,
  kCloseFile = 0x54,
  kDeleteFile = 0x55,
  kCreateDirectory = 0x56,
  kMoveRename = 0x57,
  kFindFirst = 0x58,
  kFindNext = 0x59,
  kFindClose = 0x5A,
  kMount = 0x5B,
  kDirectory = 0x5C,
  kChangeDirectory = 0x5D,
  kUnMount = 0x5E,
};

// Creation dispositions of a Create File request.
enum : uint32_t { kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4, kTruncateExisting = 5 };

// The Get Information reply is this many bytes: a u32 total size, a u32 free size, then 30 zero
// bytes.
constexpr uint32_t kInformationSize = 38;
// 64 MiB is both the total size that Get Information reports and the cap on position plus length
// for a single Write File. It does not cap the sum of all files.
constexpr uint32_t kCardSize = 64u << 20;
// The u16 byte count that starts each Read File and Directory reply, subtracted from the room left
// for data.
constexpr size_t kCountSize = 2;
// Unix milliseconds to FILETIME: 100 ns units since 1601.
constexpr uint64_t kFiletimeUnixOffset = 116444736000000000ull;

// A directory uses only children and a file only data. The name keeps the case it was created
// with, while the children map is keyed by the folded name. Times are in FILETIME units.
struct Node {
  bool dir = false;
  std::u16string name;
  std::vector<uint8_t> data;
  uint64_t created = 0, written = 0;
  std::map<std::u16string, std::shared_ptr<Node>> children;  // by folded name
};

// Lowercases only A to Z, so lookups ignore case for ASCII letters and compare every other code
// unit exactly.
std::u16string fold(const std::u16string& s) {
  std::u16string out = s;
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

// Each byte becomes one code unit of the same value; multibyte UTF-8 is not decoded.
std::u16string widen(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(static_cast<char16_t>(c));
  return out;
}

// Unix time 0 gives exactly the offset, and each millisecond adds 10000 hundred-nanosecond units.
uint64_t filetime_now() { return kFiletimeUnixOffset + static_cast<uint64_t>(clock_unix_ms()) * 10000; }

// Both separators split, and empty parts are dropped, so "\\a//b\\" gives {a, b}; whether the path
// began with a separator is checked by absolute, not here.
std::vector<std::u16string> split(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : path) {
    if (c == u'\\' || c == u'/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Matches with backtracking to the last star seen: for "*.txt" against "a.txt" the star first
// matches nothing, the '.' fails against 'a', then the star takes 'a' and the rest matches.
// Comparison is exact, so callers pass folded text.
bool wildcard(const std::u16string& pattern, const std::u16string& name) {
  size_t p = 0, n = 0, star = std::u16string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      mark = n;
    } else if (star != std::u16string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// The count is in UTF-16 code units, not bytes, followed by each unit as a u16.
void write_counted(Writer& w, const std::u16string& s) {
  w.write<uint16_t>(static_cast<uint16_t>(s.size()));
  for (char16_t c : s) w.write<uint16_t>(c);
}

// Empty optional when the request ends before the count or its units.
std::optional<std::u16string> read_counted(Reader& r) {
  const uint16_t n = r.read<uint16_t>();
  auto s = r.read_units(n);
  if (!r.ok()) return std::nullopt;
  return s;
}

// A 48-byte record: u32 attributes, u64 created, the written time twice, u64 size (0 for a
// directory), 12 zero bytes.
void write_record(Writer& w, const Node& node) {
  w.write<uint32_t>(node.dir ? kFileAttrDirectory : kFileAttrNormal);
  w.write<uint64_t>(node.created);
  w.write<uint64_t>(node.written);
  w.write<uint64_t>(node.written);
  w.write<uint64_t>(node.dir ? 0 : node.data.size());
  w.write_zeros(12);
}

// General error carrying a single extended status word.
CipReply fail(uint16_t ext) { return CipReply::status(cip::kGeneralError, {ext}); }

// Holds the node by shared pointer, so a file deleted or moved while open stays readable and
// writable through its handle.
struct OpenFile {
  std::shared_ptr<Node> node;
  uint64_t position = 0;
};

// A snapshot taken at Find First; later tree changes do not alter it, and next indexes the entry
// the following Find Next returns.
struct Search {
  std::vector<std::pair<std::u16string, std::shared_ptr<Node>>> entries;
  size_t next = 0;
};

}  // namespace

// All mutable state. Every public FileManager method takes the mutex before touching it, and the
// Impl methods assume it is held.
struct FileManager::Impl {
  mutable std::mutex mutex;
  std::shared_ptr<Node> root = std::make_shared<Node>();
  // Set by every Change Directory whatever its mount, used as the base of relative paths by the
  // other services, and emptied by restart.
  std::vector<std::u16string> cwd;  // mount 1's current directory
  std::map<uint32_t, OpenFile> files;
  std::map<uint32_t, Search> searches;
  std::map<uint32_t, std::vector<std::u16string>> mounts;
  // Files, searches and mounts draw from this one counter, so the first handle issued is 0x101 and
  // handles are unique across the three maps.
  uint32_t next_handle = 0x100;

  Impl() { root->dir = true; }

  // Skips 0 on wraparound, so 0 is never issued as a handle.
  uint32_t handle() {
    if (++next_handle == 0) ++next_handle;
    return next_handle;
  }

  // The absolute components of a path.
  std::vector<std::u16string> absolute(const std::u16string& path, const std::vector<std::u16string>& base) const {
    // With base {a, b}, "..\\c" gives {a, c} and "\\x" gives {x}; ".." at the root stays at the
    // root, and an empty path gives the base.
    std::vector<std::u16string> out;
    if (path.empty() || (path[0] != u'\\' && path[0] != u'/')) out = base;
    for (auto& p : split(path)) {
      if (p == u".") continue;
      if (p == u"..") {
        if (!out.empty()) out.pop_back();
        continue;
      }
      out.push_back(p);
    }
    return out;
  }

  // Empty parts give the root; passing through a file gives null.
  std::shared_ptr<Node> find(const std::vector<std::u16string>& parts) const {
    auto node = root;
    for (const auto& p : parts) {
      if (!node->dir) return nullptr;
      auto it = node->children.find(fold(p));
      if (it == node->children.end()) return nullptr;
      node = it->second;
    }
    return node;
  }

  // Resolved against cwd, as Get File Details uses it.
  std::shared_ptr<Node> find(const std::u16string& path) const { return find(absolute(path, cwd)); }

  // The directory that holds the last component (made when `make`).
  std::shared_ptr<Node> parent(const std::vector<std::u16string>& parts, bool make) {
    // Walks every part but the last, so a one-part path yields the root. With make, missing
    // directories are created under their given case; a file in the way gives null.
    auto node = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = node->children.find(fold(parts[i]));
      if (it == node->children.end()) {
        if (!make) return nullptr;
        auto dir = std::make_shared<Node>();
        dir->dir = true;
        dir->name = parts[i];
        dir->created = dir->written = filetime_now();
        it = node->children.emplace(fold(parts[i]), dir).first;
      }
      if (!it->second->dir) return nullptr;
      node = it->second;
    }
    return node;
  }

  // Overwrites any entry of the same folded name in the holder, so callers check find first; the
  // root itself (empty parts) cannot be added.
  std::shared_ptr<Node> add(const std::vector<std::u16string>& parts, bool dir, bool make_parents) {
    if (parts.empty()) return nullptr;
    auto holder = parent(parts, make_parents);
    if (!holder) return nullptr;
    auto node = std::make_shared<Node>();
    node->dir = dir;
    node->name = parts.back();
    node->created = node->written = filetime_now();
    holder->children[fold(parts.back())] = node;
    return node;
  }

  CipReply serve(const CipRequest& req, const CipContext& ctx);
  CipReply read_file(Reader& r, const CipContext& ctx);
  CipReply create_file(Reader& r);
  CipReply find_first(Reader& r);
  CipReply find_next(uint32_t id);
  CipReply directory(Reader& r, const CipContext& ctx);
  std::string listing() const;
};

// Returns min(length, bytes left, reply room) bytes from the handle's position and advances it.
// For a 1000-byte file at 900 asked for 500 with room 480, 100 bytes come back with end of file.
// With room 50, 50 bytes come back with reply-too-large, and the next read continues there.
CipReply FileManager::Impl::read_file(Reader& r, const CipContext& ctx) {
  const uint32_t id = r.read<uint32_t>();
  const uint16_t length = r.read<uint16_t>();
  if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
  auto it = files.find(id);
  if (it == files.end()) return fail(kExtBadHandle);
  OpenFile& f = it->second;
  const size_t limit = reply_limit(ctx);
  // Room is zero when the limit cannot even hold the header and count.
  const size_t room = limit > cip::kReplyHeaderSize + kCountSize ? limit - cip::kReplyHeaderSize - kCountSize : 0;
  // A position past the end, reachable by Seek, leaves zero bytes to read.
  const uint64_t left = f.position < f.node->data.size() ? f.node->data.size() - f.position : 0;
  size_t n = std::min<uint64_t>({length, left, room});
  CipReply reply;
  if (n < length) reply.general_status = n == left ? kStatusEndOfFile : uint8_t{cip::kReplyDataTooLarge};
  Writer w(&reply.data);
  w.write<uint16_t>(static_cast<uint16_t>(n));
  w.write_bytes(f.node->data.data() + f.position, n);
  f.position += n;
  return reply;
}

// Six u32 values follow the name; only the fourth, the disposition, is used.
CipReply FileManager::Impl::create_file(Reader& r) {
  auto name = read_counted(r);
  uint32_t v[6] = {};
  for (auto& x : v) x = r.read<uint32_t>();
  if (!name || !r.ok()) return CipReply::status(cip::kNotEnoughData);
  const uint32_t disposition = v[3];
  const auto parts = absolute(*name, cwd);
  auto node = find(parts);
  // An existing directory of that name is refused whatever the disposition.
  if (node && node->dir) return fail(kExtFileExists);
  switch (disposition) {
    case kCreateNew:
      if (node) return fail(kExtFileExists);
      break;
    case kOpenExisting:
    case kTruncateExisting:
      if (!node) return fail(kExtFileNotFound);
      break;
    case kCreateAlways:
    case kOpenAlways: break;
    default: return CipReply::status(cip::kInvalidParameter);
  }
  // Parents are not created, so a missing directory on the path answers file not found.
  if (!node) {
    node = add(parts, false, false);
    if (!node) return fail(kExtFileNotFound);
  } else if (disposition == kCreateAlways || disposition == kTruncateExisting) {
    node->data.clear();
    node->written = filetime_now();
  }
  // Replies with the new handle and the file's current size; the position starts at 0 even for
  // Open Always on an existing file.
  const uint32_t id = handle();
  files[id] = OpenFile{node, 0};
  CipReply reply;
  Writer w(&reply.data);
  w.write<uint32_t>(id);
  w.write<uint64_t>(node->data.size());
  return reply;
}

// "\\logs\\*.txt" searches logs with mask *.txt, and "\\logs" naming a directory lists all of it.
// "\\logs\\a.txt" naming a file searches logs for just that name.
CipReply FileManager::Impl::find_first(Reader& r) {
  auto pattern = read_counted(r);
  if (!pattern || !r.ok()) return CipReply::status(cip::kNotEnoughData);
  auto parts = absolute(*pattern, cwd);
  std::u16string mask = u"*";
  // A pattern's last part is a name mask when it holds a wildcard or names no directory.
  if (!parts.empty()) {
    auto whole = find(parts);
    if (!whole || !whole->dir || parts.back().find_first_of(u"*?") != std::u16string::npos) {
      mask = fold(parts.back());
      parts.pop_back();
    }
  }
  auto dir = find(parts);
  if (!dir || !dir->dir) return fail(kExtFileNotFound);
  Search s;
  // The dot entries are offered below the root only, and both records describe the searched
  // directory itself.
  if (!parts.empty()) {
    for (const char16_t* dot : {u".", u".."}) {
      if (wildcard(mask, dot)) s.entries.emplace_back(dot, dir);
    }
  }
  // Children iterate in folded-key order, so results come sorted by lowercase name and the mask
  // matches case-insensitively.
  for (const auto& [key, child] : dir->children)
    if (wildcard(mask, key)) s.entries.emplace_back(child->name, child);
  // When nothing matches, no search handle is created.
  if (s.entries.empty()) return fail(kExtNoMoreFiles);
  const uint32_t id = handle();
  searches[id] = std::move(s);
  // The first result is taken through find_next, then the handle is placed in front: u32 handle,
  // record, counted name.
  CipReply reply = find_next(id);
  std::vector<uint8_t> data;
  Writer(&data).write<uint32_t>(id);
  data.insert(data.end(), reply.data.begin(), reply.data.end());
  reply.data = std::move(data);
  return reply;
}

// An exhausted search keeps its handle and answers no more files until Find Close removes it.
CipReply FileManager::Impl::find_next(uint32_t id) {
  auto it = searches.find(id);
  if (it == searches.end()) return fail(kExtBadHandle);
  Search& s = it->second;
  if (s.next >= s.entries.size()) return fail(kExtNoMoreFiles);
  const auto& [name, node] = s.entries[s.next++];
  CipReply reply;
  Writer w(&reply.data);
  write_record(w, *node);
  write_counted(w, name);
  return reply;
}

// Every directory and file below `node`, as nested lines.
std::string FileManager::Impl::listing() const {
  std::string out = "<Directory>\n";
  auto walk = [&out](auto&& self, const Node& node, size_t depth) -> void {
    for (const auto& [key, child] : node.children) {
      std::string name;
      for (char16_t c : child->name) name.push_back(c < 0x7F ? static_cast<char>(c) : '?');
      const std::string indent(4 * depth, ' ');
      if (child->dir) {
        out += indent + "<Folder> " + name + "\n";
        self(self, *child, depth + 1);
        out += indent + "</Folder>\n";
      } else {
        out += indent + "<File> " + name + " " + std::to_string(child->data.size()) + "\n";
      }
    }
  };
  walk(walk, *root, 1);
  out += "</Directory>\n";
  return out;
}

// The listing is rebuilt on every request, so the position indexes fresh text; tree changes
// between requests shift the chunks. A nonzero identifier is required but otherwise unused.
CipReply FileManager::Impl::directory(Reader& r, const CipContext& ctx) {
  const uint32_t identifier = r.read<uint32_t>();
  const uint32_t position = r.read<uint32_t>();
  if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
  if (identifier == 0) return CipReply::status(cip::kInvalidParameter);
  const std::string text = listing();
  if (position > text.size()) return CipReply::status(cip::kInvalidParameter);
  const size_t limit = reply_limit(ctx);
  const size_t room = limit > cip::kReplyHeaderSize + kCountSize ? limit - cip::kReplyHeaderSize - kCountSize : 0;
  const size_t n = std::min(text.size() - position, room);
  CipReply reply;
  // Reply-too-large means text remains past this chunk; the caller advances position by the
  // returned count. A position equal to the text size answers zero bytes with success.
  if (position + n < text.size()) reply.general_status = cip::kReplyDataTooLarge;
  Writer w(&reply.data);
  w.write<uint16_t>(static_cast<uint16_t>(n));
  w.write_bytes(text.data() + position, n);
  return reply;
}

CipReply FileManager::Impl::serve(const CipRequest& req, const CipContext& ctx) {
  // Only instance 1 exists; a missing instance counts as 0 and is refused.
  if (req.instance.value_or(0) != 1) return CipReply::status(cip::kPathDestinationUnknown);
  Reader r(req.data);
  switch (req.service) {
    // Acknowledged with an empty success reply and no other effect.
    case kSaveProgram:
    case kRestoreProgram: return {};
    case kGetInformation: {
      CipReply reply;
      Writer w(&reply.data);
      uint64_t used = 0;
      auto walk = [&used](auto&& self, const Node& n) -> void {
        used += n.data.size();
        for (const auto& [k, c] : n.children) self(self, *c);
      };
      walk(walk, *root);
      w.write<uint32_t>(kCardSize);
      // Used space sums file data over the whole tree; free space is clamped at 0.
      w.write<uint32_t>(used >= kCardSize ? 0 : static_cast<uint32_t>(kCardSize - used));
      w.write_zeros(kInformationSize - 8);
      return reply;
    }
    case kReadFile: return read_file(r, ctx);
    // The request must hold exactly length bytes after the handle. Writing past the end grows the
    // file and zero-fills any gap left by a Seek.
    case kWriteFile: {
      const uint32_t id = r.read<uint32_t>();
      const uint16_t length = r.read<uint16_t>();
      auto data = r.take(length);
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      if (r.remaining() != 0) return CipReply::status(cip::kTooMuchData);
      auto it = files.find(id);
      if (it == files.end()) return fail(kExtBadHandle);
      OpenFile& f = it->second;
      if (f.position + length > kCardSize) return CipReply::status(cip::kResourceUnavailable);
      if (f.node->data.size() < f.position + length) f.node->data.resize(f.position + length);
      std::copy(data.begin(), data.end(), f.node->data.begin() + static_cast<std::ptrdiff_t>(f.position));
      f.position += length;
      f.node->written = filetime_now();
      return {};
    }
    // Resolves against cwd; an empty name gives the root's record.
    case kGetFileDetails: {
      auto name = read_counted(r);
      if (!name) return CipReply::status(cip::kNotEnoughData);
      auto node = find(*name);
      if (!node) return fail(kExtFileNotFound);
      CipReply reply;
      Writer w(&reply.data);
      write_record(w, *node);
      return reply;
    }
    case kCreateFile: return create_file(r);
    case kSeekFile: {
      const uint32_t id = r.read<uint32_t>();
      const int64_t offset = r.read<int64_t>();
      const uint32_t origin = r.read<uint32_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      auto it = files.find(id);
      if (it == files.end()) return fail(kExtBadHandle);
      OpenFile& f = it->second;
      // Origin 0 is the start, 1 the current position, 2 the end, and any other origin is refused.
      // For a 100-byte file, origin 2 with offset -30 lands at 70.
      const int64_t base = origin == 0   ? 0
                           : origin == 1 ? static_cast<int64_t>(f.position)
                           : origin == 2 ? static_cast<int64_t>(f.node->data.size())
                                         : -1;
      // Refuses a result below 0 or beyond INT64_MAX; positions past the end are allowed.
      if (base < 0 || (offset < 0 && -offset > base) || (offset > 0 && offset > INT64_MAX - base))
        return CipReply::status(cip::kInvalidParameter);
      f.position = static_cast<uint64_t>(base + offset);
      CipReply reply;
      Writer(&reply.data).write<uint64_t>(f.position);
      return reply;
    }
    case kCloseFile: {
      const uint32_t id = r.read<uint32_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      return files.erase(id) ? CipReply{} : fail(kExtBadHandle);
    }
    // The root is refused as not found. A directory holding a subdirectory is refused, but one
    // holding only files is removed together with them.
    case kDeleteFile: {
      auto name = read_counted(r);
      if (!name) return CipReply::status(cip::kNotEnoughData);
      const auto parts = absolute(*name, cwd);
      auto node = parts.empty() ? nullptr : find(parts);
      if (!node) return fail(kExtFileNotFound);
      for (const auto& [k, c] : node->children)
        if (c->dir) return fail(kExtDirectoryNotEmpty);
      // The parent exists here because find just succeeded along the same parts.
      parent(parts, false)->children.erase(fold(parts.back()));
      return {};
    }
    case kCreateDirectory: {
      auto name = read_counted(r);
      // A u32 after the name is read and ignored; missing parents answer file not found.
      r.read<uint32_t>();
      if (!name || !r.ok()) return CipReply::status(cip::kNotEnoughData);
      const auto parts = absolute(*name, cwd);
      if (parts.empty() || find(parts)) return fail(kExtFileExists);
      return add(parts, true, false) ? CipReply{} : fail(kExtFileNotFound);
    }
    case kMoveRename: {
      auto from = read_counted(r);
      auto to = read_counted(r);
      if (!from || !to) return CipReply::status(cip::kNotEnoughData);
      const auto a = absolute(*from, cwd), b = absolute(*to, cwd);
      auto node = a.empty() ? nullptr : find(a);
      if (!node) return fail(kExtFileNotFound);
      // The destination must not exist and its parent directory must.
      if (b.empty() || find(b)) return fail(kExtFileExists);
      // A directory cannot move inside itself.
      if (node->dir && b.size() > a.size() &&
          std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) { return fold(x) == fold(y); }))
        return CipReply::status(cip::kInvalidParameter);
      auto target = parent(b, false);
      if (!target) return fail(kExtFileNotFound);
      // The node leaves its old holder before joining the new one under the destination name and
      // case; open handles keep following it.
      parent(a, false)->children.erase(fold(a.back()));
      node->name = b.back();
      target->children[fold(b.back())] = node;
      return {};
    }
    case kFindFirst: return find_first(r);
    case kFindNext:
    case kFindClose: {
      const uint32_t id = r.read<uint32_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      if (req.service == kFindNext) return find_next(id);
      return searches.erase(id) ? CipReply{} : fail(kExtBadHandle);
    }
    // Takes no request data: the mount starts at a copy of cwd.
    case kMount: {
      const uint32_t id = handle();
      mounts[id] = cwd;
      CipReply reply;
      Writer(&reply.data).write<uint32_t>(id);
      return reply;
    }
    case kUnMount: {
      const uint32_t id = r.read<uint32_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      return mounts.erase(id) ? CipReply{} : fail(kExtBadHandle);
    }
    case kDirectory: return directory(r, ctx);
    // The path resolves against the mount's own directory, then both that mount and the shared cwd
    // move there. The reply names the absolute path, "\\" at the root.
    case kChangeDirectory: {
      const uint32_t id = r.read<uint32_t>();
      auto path = read_counted(r);
      if (!path || !r.ok()) return CipReply::status(cip::kNotEnoughData);
      auto it = mounts.find(id);
      if (it == mounts.end()) return fail(kExtBadHandle);
      auto parts = absolute(*path, it->second);
      auto node = find(parts);
      if (!node || !node->dir) return fail(kExtFileNotFound);
      it->second = parts;
      cwd = parts;
      std::u16string text;
      for (const auto& p : parts) text += u"\\" + p;
      if (text.empty()) text = u"\\";
      CipReply reply;
      Writer w(&reply.data);
      write_counted(w, text);
      return reply;
    }
    default: return CipReply::status(cip::kServiceNotSupported);
  }
}

FileManager::FileManager() : impl_(std::make_unique<Impl>()) {}
FileManager::~FileManager() = default;

// The lock is held for the whole request, so each service sees and leaves the tree consistent.
CipReply FileManager::serve(const CipRequest& request, const CipContext& context) {
  std::lock_guard lock(impl_->mutex);
  return impl_->serve(request, context);
}

// Resolves from the root whatever cwd is and creates missing parents. An existing file keeps its
// timestamps and has its bytes replaced, while a directory at the path is refused.
bool FileManager::put_file(const std::string& path, std::vector<uint8_t> bytes) {
  std::lock_guard lock(impl_->mutex);
  const auto parts = impl_->absolute(widen(path), {});
  auto node = impl_->find(parts);
  if (node && node->dir) return false;
  if (!node) node = impl_->add(parts, false, true);
  if (!node) return false;
  node->data = std::move(bytes);
  return true;
}

// True when the path is already a directory, false when a file sits there; an empty path names the
// root and answers true.
bool FileManager::make_directory(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  const auto parts = impl_->absolute(widen(path), {});
  if (auto node = impl_->find(parts)) return node->dir;
  return impl_->add(parts, true, true) != nullptr;
}

// The bytes are returned by copy, so later writes through handles do not change the result.
std::optional<std::vector<uint8_t>> FileManager::file(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto node = impl_->find(impl_->absolute(widen(path), {}));
  if (!node || node->dir) return std::nullopt;
  return node->data;
}

bool FileManager::exists(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->find(impl_->absolute(widen(path), {})) != nullptr;
}

// Drops every file, search and mount handle and returns cwd to the root. The tree and its contents
// stay.
void FileManager::restart() {
  std::lock_guard lock(impl_->mutex);
  impl_->files.clear();
  impl_->searches.clear();
  impl_->mounts.clear();
  impl_->cwd.clear();
}

// Sums open files, searches and mounts.
size_t FileManager::open_handles() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->files.size() + impl_->searches.size() + impl_->mounts.size();
}

}  // namespace zq::sim
