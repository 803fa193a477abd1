#include "history/hda_csv.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "history/hda_replace.h"
#include "history/hda_time.h"
#include "interfaces/IZqTrendHDAServer2.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/files/files.h"
#include "platform/files/positioned.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/text/formatmsg.h"
#include "platform/text/text.h"
#include "platform/text/utf.h"
#include "support/cbstr.h"
#include "support/functions.h"

namespace zq::history::csv {

std::u16string message_text(unsigned id) {
  CBstr s;
  if (!s.LoadString(id)) return {};
  return std::u16string(s.View());
}

std::u16string double_quotes(std::u16string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char16_t c : s) {
    out.push_back(c);
    if (c == u'"') out.push_back(u'"');
  }
  return out;
}

std::string format_line(std::u16string_view fmt, std::u16string_view insert) {
  const FmtArg args[] = {FmtArg(insert)};
  return utf16_to_utf8(format_message(fmt, std::span<const FmtArg>(args, 1)));
}

std::string format_line(std::u16string_view fmt, int64_t insert) {
  const FmtArg args[] = {FmtArg(insert)};
  return utf16_to_utf8(format_message(fmt, std::span<const FmtArg>(args, 1)));
}

namespace {

// Most characters of one value's text: "%8f" of the largest float, signed.
constexpr size_t kValueMax = 48;

// One value's text at p (room for kValueMax characters); returns its end.
char* put_value(char* p, uint8_t type, uint32_t raw) {
  if (type == tbs::kTagTypeFloat) {
    // "%8f" of the system's formatter (its digits and rounding).
    return p + std::min(zq::format_float(p, kValueMax, double(std::bit_cast<float>(raw)), 'f', 8, 6), kValueMax);
  }
  return type == tbs::kTagTypeInt32 ? std::to_chars(p, p + kValueMax, std::bit_cast<int32_t>(raw)).ptr
                                    : std::to_chars(p, p + kValueMax, raw).ptr;
}

}  // namespace

void append_value(std::string& out, uint8_t type, uint32_t raw) {
  char buf[kValueMax];
  out.append(buf, size_t(put_value(buf, type, raw) - buf));
}

std::string time_text(double ms) {
  CBstr t;
  FormatCsvTimeText(ms, t);
  return t.ToUtf8();
}

std::string header_line(std::span<const std::u16string> names) {
  std::u16string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) list += u",";
    list += u"\"";
    list += double_quotes(names[i]);
    list += u"\"";
  }
  return format_line(message_text(kIdsHeader), list);
}

// ---------------------------------------------------------------------------
DataLines::DataLines() {
  // The line's text around its insert (inserted text is never scanned, so a
  // marker splits it exactly).
  const std::string line = format_line(message_text(kIdsData), std::u16string_view(u"\x01"));
  const size_t at = line.find('\x01');
  if (at == std::string::npos) {
    prefix_ = "Data,";
    suffix_ = "\n";
  } else {
    prefix_ = line.substr(0, at);
    suffix_ = line.substr(at + 1);
  }
}

void DataLines::append_time(std::string& out, double ms) {
  if (!std::isfinite(ms) || ms < 0 || ms > 9.2e15) {
    out += time_text(ms);
    return;
  }
  // The same split as the time text: whole seconds cut toward zero, then the
  // remaining milliseconds.
  const int64_t seconds = static_cast<int64_t>(ms / 1000.0);
  const int milli = static_cast<int>(ms - static_cast<double>(seconds) * 1000.0);
  if (seconds != second_) {
    std::string t = time_text(static_cast<double>(seconds) * 1000.0);
    second_ = seconds;
    second_text_ = t.size() >= 4 ? t.substr(0, t.size() - 4) : std::string();
  }
  if (second_text_.empty()) {
    out += time_text(ms);
    return;
  }
  out += second_text_;
  char buf[4] = {';', char('0' + milli / 100 % 10), char('0' + milli / 10 % 10), char('0' + milli % 10)};
  out.append(buf, 4);
}

void DataLines::append(std::string& out, double time_ms, tbs::TrendRecordView record,
                       std::span<const int32_t> columns) {
  out += prefix_;
  append_time(out, time_ms);
  // The quoted values are laid out in a buffer of their own and added at once.
  const size_t need = columns.size() * (kValueMax + 3);
  if (values_.size() < need) values_.resize(need);
  char* p = values_.data();
  for (int32_t c : columns) {
    const auto e = c >= 0 ? record.entry(uint32_t(c)) : std::nullopt;
    *p++ = ',';
    *p++ = '"';
    if (e) p = put_value(p, e->type(), e->raw());
    *p++ = '"';
  }
  out.append(values_.data(), size_t(p - values_.data()));
  out += suffix_;
}

// ---------------------------------------------------------------------------
namespace {

std::u16string to16(const std::string& s) { return utf8_to_utf16(s); }

// A line with its own line end removed (the trigger texts are inserted into
// the "Start Trigger:" and "Stop Trigger:" lines, which end the line).
std::u16string without_line_end(std::u16string s) {
  while (!s.empty() && (s.back() == u'\n' || s.back() == u'\r')) s.pop_back();
  return s;
}

std::u16string condition_text(tbs::TbdsConditionView c) {
  const int32_t op = c.op();
  std::u16string fmt = (op >= 0 && op <= 14) ? message_text(kIdsOperator0 + unsigned(op)) : std::u16string();
  if (fmt.empty()) fmt = u"%1!s! %2!s! %3!s! ";  // an operator without a text of its own
  std::u16string operand;
  if (op == 7 || op == 8) {
    // Slopes have no operand.
  } else if (c.constant_flag() != 0) {
    const uint32_t raw = c.constant_raw();
    if (c.constant_type() == tbs::TbdsConditionView::kConstFloat)
      operand = to16(zq::format("%8f", double(std::bit_cast<float>(raw))));
    else if (c.constant_type() == tbs::TbdsConditionView::kConstInt32)
      operand = to16(std::to_string(std::bit_cast<int32_t>(raw)));
    else
      operand = to16(std::to_string(raw));
  } else {
    operand = c.item2();
  }
  std::u16string link;
  if (c.link() == tbs::TbdsConditionView::kLinkAnd)
    link = message_text(kIdsAnd);
  else if (c.link() == tbs::TbdsConditionView::kLinkOr)
    link = message_text(kIdsOr);
  const std::u16string item = c.item();
  const FmtArg args[] = {FmtArg(item), FmtArg(operand), FmtArg(link)};
  return format_message(fmt, std::span<const FmtArg>(args, 3));
}

}  // namespace

std::u16string trigger_text(tbs::TbdsEventView event) {
  switch (event.type()) {
    case tbs::TbdsEventView::kTimeEvent:
      return without_line_end(to16(format_line(message_text(kIdsTimeTrigger), to16(time_text(event.time())))));
    case tbs::TbdsEventView::kTagTrigger: {
      std::u16string description;
      for (int k = 0; k < event.bounded_count(); ++k) description += condition_text(*event.condition(k));
      return without_line_end(to16(format_line(message_text(kIdsTagTrigger), double_quotes(description))));
    }
    default: return without_line_end(message_text(kIdsNoTrigger));
  }
}

std::string capture_lines(tbs::TbsHeaderView h, std::u16string_view title1, std::u16string_view title2,
                          int product_way) {
  std::string out;
  std::u16string cs = h.control_system();
  const std::u16string stream = h.stream_name();
  if (product_way == 1) cs.resize(cs.size() - std::min(cs.size(), stream.size()));
  out += format_line(title1.empty() ? message_text(kIdsController) : std::u16string(title1), double_quotes(cs));
  out += format_line(title2.empty() ? message_text(kIdsTrendName) : std::u16string(title2), double_quotes(stream));
  out += format_line(message_text(kIdsTags), int64_t(h.items()));
  out += format_line(message_text(kIdsPeriod), int64_t(h.rate_us() / 1000));
  // The comments line by line; an empty part after a final line feed gives no line.
  const std::u16string comments = h.comments();
  std::vector<std::u16string> parts(1);
  for (char16_t c : comments) {
    if (c == u'\n')
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  for (size_t i = 0; i < parts.size(); ++i)
    out += format_line(message_text(i == 0 ? kIdsDescription : kIdsContinue), double_quotes(parts[i]));
  out += format_line(message_text(kIdsStartTrigger), trigger_text(h.start_event()));
  out += format_line(message_text(kIdsStopTrigger), trigger_text(h.end_event()));
  out += format_line(message_text(kIdsStartTime), to16(time_text(h.first_record_time())));
  out += format_line(message_text(kIdsStopTime), to16(time_text(h.end_trigger_time())));
  out += format_line(message_text(kIdsPreSamples), int64_t(h.pre_samples()));
  out += format_line(message_text(kIdsPostSamples), int64_t(h.post_samples()));
  return out;
}

void placed_items(const uint8_t* header, size_t available, uint32_t columns, uint32_t entries,
                  std::vector<std::u16string>* names, std::vector<int32_t>* cols) {
  names->clear();
  cols->clear();
  for (uint32_t c = 0; c < columns && c < entries; ++c) {
    std::u16string n = tbs::tbs_item_name(header, available, c);
    if (n.empty() || n[0] == u' ') continue;
    names->push_back(std::move(n));
    cols->push_back(int32_t(c));
  }
}

// ---------------------------------------------------------------------------
namespace {

// The CSV text, written to the file in pieces of at least kPiece bytes. The
// text goes into a new file beside the output, which replaces the output
// only when it is whole; until then an earlier file of that name stays.
constexpr size_t kPiece = 256 * 1024;

class Output {
 public:
  explicit Output(const std::string& path) { failed_ = file_.create(utf8_to_utf16(path)) != 0; }
  bool ok() const { return file_.handle() != INVALID_HANDLE_VALUE && !failed_; }
  void write(std::string& text, bool all = false) {
    if (text.size() < kPiece && !all) return;
    if (ok() && !text.empty() && zq::write_at(file_.handle(), size_, text.data(), text.size()) != 0) failed_ = true;
    size_ += text.size();
    text.clear();
  }
  // The new file replaces the output; false (the new file deleted, the
  // output as it was) when a write or the replacement failed.
  bool commit() {
    if (!ok()) {
      discard();
      return false;
    }
    return file_.commit() == 0;
  }
  void discard() { file_.discard(); }

 private:
  ReplacingFile file_;
  uint64_t size_ = 0;
  bool failed_ = false;
};

// The time of one record read at the handle's place (none when there is no
// record there); a failed read is the server's answer, never "no record".
HRESULT one_time(IZqTrendHDAServer* s, LONG h, std::optional<double>* t) {
  BSTR b = nullptr;
  int n = 1, items = 0;
  DATE d = 0;
  ULONG ms = 0;
  LONG more = 0;
  t->reset();
  const HRESULT hr = s->ReadDataSets(h, &b, &n, &items, &d, &ms, &more);
  if (hr == S_OK && n > 0 && SysStringByteLen(b) >= tbs::TrendRecordView::size_for(0))
    *t = tbs::TrendRecordView(reinterpret_cast<const uint8_t*>(b), 0).time();
  SysFreeString(b);
  return hr;
}

}  // namespace

RingExport export_ring(IZqTrendHDAServer* server, const std::string& cs, int rate, const std::string& folder,
                       const std::string& out, double from, double to,
                       const std::function<void(int64_t written, double expected)>& progress) {
  RingExport result;
  auto failed = [&result](const char* step, HRESULT hr) {
    result.step = step;
    result.hr = hr;
    return result;
  };
  LONG h = 0;
  HRESULT hr = server->OpenTrendDataFile(CBstr(utf8_to_utf16(cs).c_str()), AppendNameMarker(CBstr(u"")),
                                         CBstr(utf8_to_utf16(folder).c_str()), rate, 1, &h, 1);
  if (hr != S_OK) return failed("open", hr);
  // The handle is closed on every way out.
  struct Closer {
    IZqTrendHDAServer* server;
    LONG h;
    ~Closer() { server->CloseTrendDataFile(h); }
  } closer{server, h};
  // Names, one per piece (a separator no name holds).
  ComPtr<IZqTrendHDAServer2> s2;
  if (server->QueryInterface(IID_IZqTrendHDAServer2, s2.put_void()) == S_OK) s2->SetNameSeparator(CBstr(u"\x01"));
  BSTR list = nullptr;
  int count = 0;
  if ((hr = server->GetItemNameList(h, &list, &count)) != S_OK) return failed("item names", hr);
  std::vector<std::u16string> names;
  const std::u16string all(CBstr(list).View());
  for (std::u16string_view v = all; !v.empty();) {
    const size_t at = v.find(u'\x01');
    names.emplace_back(v.substr(0, at));
    v = at == std::u16string_view::npos ? std::u16string_view() : v.substr(at + 1);
  }
  SysFreeString(list);

  // The window: what the ring holds now, cut to the times asked for.
  std::optional<double> oldest, newest;
  if ((hr = server->BeginningOfFile(h, 0)) != S_OK || (hr = one_time(server, h, &oldest)) != S_OK ||
      (hr = server->EndOfFile(h, 0)) != S_OK || (hr = one_time(server, h, &newest)) != S_OK)
    return failed("read", hr);
  if (!oldest || !newest) return failed("empty", S_OK);
  const double a = std::max(from, *oldest), b = std::min(to, *newest);
  uint32_t ma = 0, mb = 0;
  DATE da = 0, db = 0;
  local_date_from_ms(a, &da, &ma);
  local_date_from_ms(b, &db, &mb);
  if (a > b || (hr = server->SetFilePosition(h, da, ma, db, mb)) != S_OK)
    return failed("window", a > b ? ZQ_E_DATANOTFOUND : hr);

  Output file(out);
  if (!file.ok()) return failed("create", S_OK);
  // The text goes to the file in pieces of kPiece bytes, so it stays in one
  // buffer of that size.
  std::string text;
  text.reserve(kPiece + 4096);
  DataLines lines;
  std::vector<int32_t> cols;
  const double expected = std::max(1.0, (b - a) / rate + 1);
  int64_t written = 0;
  DWORD last_progress = GetTickCount();
  for (;;) {
    BSTR sets = nullptr;
    int n = 1000, items = 0;
    DATE d = 0;
    ULONG ms = 0;
    LONG more = 0;
    hr = server->ReadDataSets(h, &sets, &n, &items, &d, &ms, &more);
    if (hr != S_OK || n <= 0) {
      SysFreeString(sets);
      break;
    }
    const size_t size = tbs::TrendRecordView::size_for(uint32_t(items));
    if (SysStringByteLen(sets) < size * size_t(n)) {
      SysFreeString(sets);
      hr = HRESULT(ERROR_INVALID_DATA);
      break;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(sets);
    if (written == 0) {
      const double first = tbs::TrendRecordView(p, uint32_t(items)).time();
      std::u16string cs16 = utf8_to_utf16(cs);
      text += format_line(message_text(kIdsController), double_quotes(cs16));
      text +=
          format_line(message_text(kIdsTrendName), double_quotes(cs16 + u"%" + utf8_to_utf16(std::to_string(rate))));
      text += format_line(message_text(kIdsTags), int64_t(items));
      text += format_line(message_text(kIdsPeriod), int64_t(rate));
      text += format_line(message_text(kIdsStartTime), utf8_to_utf16(time_text(first)));
      text += format_line(message_text(kIdsStopTime), utf8_to_utf16(time_text(b)));
      names.resize(size_t(items));
      text += header_line(names);
      for (int i = 0; i < items; ++i) cols.push_back(i);
    }
    for (int r = 0; r < n; ++r, p += size) {
      const tbs::TrendRecordView record(p, uint32_t(items));
      lines.append(text, record.time(), record, cols);
      file.write(text);
    }
    written += n;
    SysFreeString(sets);
    if (progress && GetTickCount() - last_progress >= 1000) {
      last_progress = GetTickCount();
      progress(written, expected);
    }
    if (!more) break;
  }
  result.records = written;
  // A read that failed part-way (the writers overtook the export, the spin
  // word stayed held) leaves the window incomplete: no output, as when the
  // first read fails; an earlier output stays as it was.
  if (hr != S_OK) {
    file.discard();
    return failed("read", hr);
  }
  file.write(text, true);
  if (!file.commit()) return failed("write", S_OK);
  return result;
}

}  // namespace zq::history::csv
