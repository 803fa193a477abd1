// CSV text of trend data: the lines of the message table (ids 376 to 392) in
// the calling thread's UI language, formatted with the single-pass insert
// formatter and written as UTF-8. Shared by the history server's clip and the
// export tool (static library zqhistorycsv), whose export of a live ring is
// here too.
//
// Quoted fields (names, comments, trigger texts) have every double quote
// doubled; values are "%8f" for floats, "%d" for 32-bit integers and "%u"
// for the unsigned type.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/tbs_format.h"
#include "interfaces/IZqTrendHDAServer.h"

namespace zq::history::csv {

// Message ids of the CSV lines and trigger texts.
inline constexpr unsigned kIdsOperator0 = 359;  // 359 + operator (0..14)
inline constexpr unsigned kIdsAnd = 374, kIdsOr = 375;
inline constexpr unsigned kIdsController = 376, kIdsTrendName = 377, kIdsTags = 378, kIdsPeriod = 379;
inline constexpr unsigned kIdsDescription = 380, kIdsContinue = 381, kIdsNoTrigger = 382, kIdsTimeTrigger = 383;
inline constexpr unsigned kIdsStartTime = 384, kIdsStopTime = 385, kIdsPreSamples = 386, kIdsPostSamples = 387;
inline constexpr unsigned kIdsHeader = 388, kIdsData = 389, kIdsStartTrigger = 390, kIdsStopTrigger = 391;
inline constexpr unsigned kIdsTagTrigger = 392;

// The text of a message in the thread's language (empty when missing).
std::u16string message_text(unsigned id);
// Every '"' doubled.
std::u16string double_quotes(std::u16string_view s);
// A message (or a caller's format) with inserts, as UTF-8.
std::string format_line(std::u16string_view fmt, std::u16string_view insert);
std::string format_line(std::u16string_view fmt, int64_t insert);

// One value as the CSV shows it (without quotes).
void append_value(std::string& out, uint8_t type, uint32_t raw);
// "<date>,hh:mm:ss;mmm" in the user locale (FormatCsvTimeText), as UTF-8.
std::string time_text(double ms);

// The "Header:" line: the names, each quoted.
std::string header_line(std::span<const std::u16string> names);

// "Data" lines. The date and time text is kept for the current second.
class DataLines {
 public:
  DataLines();
  // One line: the record's time, then per column the record's entry of
  // that column, quoted (empty quotes for a column the record lacks).
  void append(std::string& out, double time_ms, tbs::TrendRecordView record, std::span<const int32_t> columns);

 private:
  void append_time(std::string& out, double ms);
  std::string prefix_, suffix_;
  int64_t second_ = INT64_MIN;
  std::string second_text_;   // "<date>,hh:mm:ss" of second_
  std::vector<char> values_;  // a line's values while it is laid out
};

// The text of a trigger event: "No Trigger", "Time Trigger,<time>" or
// "Tag Trigger,"<conditions>"" (without a line end). Each condition is
// formatted on its own, so a '%' in an item name is never expanded again.
std::u16string trigger_text(tbs::TbdsEventView event);

// The lines before the "Header:" line of one capture (rewritten header `h`).
// `title1` / `title2` replace messages 376 / 377 as formats when not empty.
// Product way 1: the control-system name loses as many trailing characters
// as the streaming object name has (never more than it holds).
std::string capture_lines(tbs::TbsHeaderView h, std::u16string_view title1, std::u16string_view title2,
                          int product_way);

// Names of the placed items of a capture (header + name area of `available`
// bytes) and their columns: name slots that are not empty and do not start
// with a blank, among the columns that a record holds.
void placed_items(const uint8_t* header, size_t available, uint32_t columns, uint32_t entries,
                  std::vector<std::u16string>* names, std::vector<int32_t>* cols);

// A time window [from, to] (ms since 1970) of a control system's live ring,
// read through the history server's ReadDataSets and written to the file
// `out` (UTF-8 path) as CSV lines: the title lines, the header line and one
// "Data" line per record. `progress` (may be empty) hears, at most once a
// second, how many records were written and how many the window holds.
struct RingExport {
  HRESULT hr = S_OK;      // the server's answer when `step` failed
  const char* step = "";  // "" on success, else "open", "item names",
                          // "empty" (no records), "window", "create",
                          // "read" or "write"
  int64_t records = 0;    // records written
};
RingExport export_ring(IZqTrendHDAServer* server, const std::string& control_system, int rate_ms,
                       const std::string& folder, const std::string& out, double from, double to,
                       const std::function<void(int64_t written, double expected)>& progress);

}  // namespace zq::history::csv
