// Motion direct commands (see motion.h).
#include "comm/messages/motion.h"

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/exportstatus.h"
#include "comm/core/valueconv.h"
#include "formats/bytes.h"

namespace {

namespace zb = zq::bytes;

// The command table, searched in order.
const DcParam kP0Items[] = {{"Command Instance", 0x12}};
// The send list of both header rows: the one parameter packed after a command id when the command
// is not itself a header. Its packed size must equal kDcHeaderSize for store_header to accept a
// header.
const DcParamList kP0 = {1, kP0Items};
// Trailer parameters, packed after the id of every reply that is not itself a trailer.
// trailer_list reaches them through row 2.
const DcParam kP1Items[] = {{"Control", 0x43},    {"Error", 0x42},      {"Status", 0x41},
                            {"State", 0x41},      {"Segment", 0x43},    {"ExErr", 0x41},
                            {"Pad Byte 1", 0x41}, {"Pad Byte 2", 0x41}, {"Pad Byte 3", 0x41}};
const DcParamList kP1 = {9, kP1Items};
// Shared by the execute rows of Set Value and Get Value; the poll rows of those ids have no
// parameters.
const DcParam kP2Items[] = {{"Axis", 0x43}, {"Parameter Id", 0x13}};
const DcParamList kP2 = {2, kP2Items};
const DcParam kP3Items[] = {{"Axis", 0x43}, {"Output", 0x63}, {"Flags", 0x43}};
const DcParamList kP3 = {3, kP3Items};
// The single-axis list shared by many axis commands, such as Servo On, Home Axis and Fault Reset.
const DcParam kP4Items[] = {{"Axis", 0x43}};
const DcParamList kP4 = {1, kP4Items};
const DcParam kP5Items[] = {{"Axis", 0x43}, {"Speed", 0x63}, {"Speed Units", 0x13}};
const DcParamList kP5 = {3, kP5Items};
const DcParam kP6Items[] = {{"Axis", 0x43}, {"Position", 0x63}, {"Flags", 0x43}};
const DcParamList kP6 = {3, kP6Items};
const DcParam kP7Items[] = {{"Axis", 0x43},
                            {"Input Number", 0x13},
                            {"Trigger Edge", 0x13},
                            {"Maximum Position", 0x63},
                            {"Minimum Position", 0x63},
                            {"Flags", 0x43}};
const DcParamList kP7 = {6, kP7Items};
const DcParam kP8Items[] = {{"Axis", 0x43}, {"Input Number", 0x13}};
const DcParamList kP8 = {2, kP8Items};
const DcParam kP9Items[] = {{"Axis", 0x43},
                            {"Direction", 0x13},
                            {"Speed", 0x63},
                            {"Speed Units", 0x13},
                            {"Accel", 0x63},
                            {"Accel Units", 0x13},
                            {"Decel", 0x63},
                            {"Decel Units", 0x13},
                            {"Profile Type", 0x13},
                            {"Accel Jerk", 0x63},
                            {"Decel Jerk", 0x63},
                            {"Jerk Units", 0x13},
                            {"Merge", 0x13},
                            {"Merge Speed", 0x13},
                            {"Master Lock Position", 0x63},
                            {"Master Lock Direction", 0x13}};
const DcParamList kP9 = {16, kP9Items};
const DcParam kP10Items[] = {{"Axis", 0x43},
                             {"Move/Jog", 0x13},
                             {"Change Speed", 0x13},
                             {"Speed", 0x63},
                             {"Change Accel", 0x13},
                             {"Accel", 0x63},
                             {"Change Decel", 0x13},
                             {"Decel", 0x63},
                             {"Change Accel Jerk", 0x13},
                             {"Accel Jerk", 0x63},
                             {"Change Decel Jerk", 0x13},
                             {"Decel Jerk", 0x63},
                             {"Speed Units", 0x13},
                             {"Accel Units", 0x13},
                             {"Decel Units", 0x13},
                             {"Jerk Units", 0x13}};
const DcParamList kP10 = {16, kP10Items};
const DcParam kP11Items[] = {{"Axis", 0x43},        {"Master Axis", 0x43},  {"Direction", 0x13}, {"Ratio", 0x63},
                             {"Slave Count", 0x13}, {"Master Count", 0x13}, {"Accel", 0x63},     {"Flags", 0x43}};
const DcParamList kP11 = {8, kP11Items};
const DcParam kP12Items[] = {{"Axis", 0x43},
                             {"Move Type", 0x13},
                             {"Position", 0x63},
                             {"Speed", 0x63},
                             {"Speed Units", 0x13},
                             {"Accel", 0x63},
                             {"Accel Units", 0x13},
                             {"Decel", 0x63},
                             {"Decel Units", 0x13},
                             {"Profile Type", 0x13},
                             {"Accel Jerk", 0x63},
                             {"Decel Jerk", 0x63},
                             {"Jerk Units", 0x13},
                             {"Merge", 0x13},
                             {"Merge Speed", 0x13},
                             {"Master Lock Position", 0x63},
                             {"Master Lock Direction", 0x13},
                             {"Event Distance", 0x63},
                             {"Calculated Data", 0x63},
                             {"Event Distance End", 0x63},
                             {"Calculated Data End", 0x63}};
const DcParamList kP12 = {21, kP12Items};
const DcParam kP13Items[] = {{"Axis", 0x43},       {"Stop Type", 0x13},  {"Decel", 0x63},
                             {"Decel Jerk", 0x63}, {"Jerk Units", 0x13}, {"Flags", 0x43}};
const DcParamList kP13 = {6, kP13Items};
const DcParam kP14Items[] = {{"Axis", 0x43}, {"Test Id", 0x13}};
const DcParamList kP14 = {2, kP14Items};
const DcParam kP15Items[] = {{"Axis", 0x43}, {"Test Id", 0x13}, {"Flags", 0x43}};
const DcParamList kP15 = {3, kP15Items};
// Shared by Strobe Group, E Stop Group and E Stop Group Rest.
const DcParam kP16Items[] = {{"Group", 0x43}};
const DcParamList kP16 = {1, kP16Items};
const DcParam kP17Items[] = {{"Group", 0x43}, {"Stop Mode", 0x13}};
const DcParamList kP17 = {2, kP17Items};
const DcParam kP18Items[] = {{"Group", 0x43}, {"Flags", 0x43}};
const DcParamList kP18 = {2, kP18Items};
const DcParam kP19Items[] = {{"Axis", 0x43},
                             {"Direction", 0x13},
                             {"Cam Profile", 0x43},
                             {"Distance Scaling", 0x63},
                             {"Time Scaling", 0x63},
                             {"Execution Mode", 0x13},
                             {"Execution Schedule", 0x13},
                             {"Master Lock Position", 0x63},
                             {"Master Lock Direction", 0x13},
                             {"Instruction Mode", 0x13},
                             {"Cam Profile End", 0x43}};
const DcParamList kP19 = {11, kP19Items};
const DcParam kP20Items[] = {{"Coordinate Object", 0x43},
                             {"Move Type", 0x13},
                             {"Position", 0x63},
                             {"Speed", 0x63},
                             {"Speed Units", 0x13},
                             {"Accel Rate", 0x63},
                             {"Accel Units", 0x13},
                             {"Decel Rate", 0x63},
                             {"Decel Units", 0x13},
                             {"Velocity Profile", 0x13},
                             {"Accel Jerk", 0x63},
                             {"Decel Jerk", 0x63},
                             {"Jerk Units", 0x13},
                             {"Termination Type", 0x13},
                             {"Merge", 0x13},
                             {"Merge Speed", 0x13},
                             {"Command Tolerance", 0x63},
                             {"Master Lock Position", 0x63},
                             {"Master Lock Direction", 0x13},
                             {"Event Distance", 0x63},
                             {"Calculated Data", 0x63},
                             {"Position Array End", 0x63},
                             {"Event Distance End", 0x63},
                             {"Calculated Data End", 0x63}};
const DcParamList kP20 = {24, kP20Items};
const DcParam kP21Items[] = {{"Coordinate Object", 0x43},
                             {"Move Type", 0x13},
                             {"Position", 0x63},
                             {"Circle Type", 0x13},
                             {"Via/Center/Radius", 0x63},
                             {"Direction", 0x13},
                             {"Speed", 0x63},
                             {"Speed Units", 0x13},
                             {"Accel Rate", 0x63},
                             {"Accel Units", 0x13},
                             {"Decel Rate", 0x63},
                             {"Decel Units", 0x13},
                             {"Velocity Profile", 0x13},
                             {"Accel Jerk", 0x63},
                             {"Decel Jerk", 0x63},
                             {"Jerk Units", 0x13},
                             {"Termination Type", 0x13},
                             {"Merge", 0x13},
                             {"Merge Speed", 0x13},
                             {"Command Tolerance", 0x63},
                             {"Master Lock Position", 0x63},
                             {"Master Lock Direction", 0x13},
                             {"Event Distance", 0x63},
                             {"Calculated Data", 0x63},
                             {"Position Array End", 0x63},
                             {"Event Distance End", 0x63},
                             {"Calculated Data End", 0x63},
                             {"Via/Center Array End", 0x63}};
const DcParamList kP21 = {28, kP21Items};
const DcParam kP22Items[] = {
    {"Coordinate Object", 0x43}, {"Motion Type", 0x13},       {"Change Speed", 0x13}, {"Speed", 0x63},
    {"Speed Units", 0x13},       {"Change Accel", 0x13},      {"Accel Rate", 0x63},   {"Accel Units", 0x13},
    {"Change Decel", 0x13},      {"Decel Rate", 0x63},        {"Decel Units", 0x13},  {"Change Accel Jerk", 0x13},
    {"Accel Jerk", 0x63},        {"Change Decel Jerk", 0x13}, {"Decel Jerk", 0x63},   {"Jerk Units", 0x13}};
const DcParamList kP22 = {16, kP22Items};
const DcParam kP23Items[] = {{"Coordinate Object", 0x43}, {"Stop Type", 0x13},   {"Change Decel", 0x13},
                             {"Decel Rate", 0x63},        {"Decel Units", 0x13}, {"Change Decel Jerk", 0x13},
                             {"Decel Jerk", 0x63},        {"Jerk Units", 0x13}};
const DcParamList kP23 = {8, kP23Items};
// Shared by MC Shutdown and MC Shutdown Reset.
const DcParam kP24Items[] = {{"Coordinate Object", 0x43}};
const DcParamList kP24 = {1, kP24Items};
const DcParam kP25Items[] = {{"Axis", 0x43}, {"Motor Test Type", 0x11}};
const DcParamList kP25 = {2, kP25Items};
// Each row holds an id, a type word, a name, a send list and a reply list; a null list means no
// parameters. find takes the first row whose id matches and whose type word holds every bit of the
// asked type. A 0xF007 row therefore matches both 0xF005 and 0xF006. Id 0x0001 asked as 0xF006
// passes the 0xF005 row, since 0xF005 & 0xF006 is 0xF004, and reaches the parameterless row. Rows
// 0 and 2 are read by position for the header and trailer lists.
const DcCommand kCommands[kDcCommandCount] = {
    {0xF000, 0xF005, "Direct Command Execute Header", &kP0, nullptr},
    {0xF001, 0xF006, "Direct Command Poll Header", &kP0, nullptr},
    {0xF002, 0xF005, "Direct Command Execute Trailer", nullptr, &kP1},
    {0xF003, 0xF006, "Direct Command Poll Trailer", nullptr, &kP1},
    {0x0001, 0xF005, "Set Value", &kP2, nullptr},
    {0x0002, 0xF005, "Get Value", &kP2, nullptr},
    {0x0001, 0xF006, "Set Value", nullptr, nullptr},
    {0x0002, 0xF006, "Get Value", nullptr, nullptr},
    {0x0003, 0xF007, "Direct Drive On", &kP3, nullptr},
    {0x0004, 0xF007, "Direct Drive Off", &kP3, nullptr},
    {0x0005, 0xF007, "Servo On", &kP4, nullptr},
    {0x0006, 0xF007, "Servo Off", &kP4, nullptr},
    {0x002A, 0xF007, "Drive Start", &kP5, nullptr},
    {0x0007, 0xF007, "Home Axis", &kP4, nullptr},
    {0x0008, 0xF007, "ReDefine Position", &kP6, nullptr},
    {0x0009, 0xF007, "Arm Watch Position", &kP6, nullptr},
    {0x000A, 0xF007, "Disarm Watch Position", &kP4, nullptr},
    {0x000B, 0xF007, "Arm Registration", &kP7, nullptr},
    {0x000C, 0xF007, "Disarm Registration", &kP8, nullptr},
    {0x000D, 0xF007, "Jog Axis", &kP9, nullptr},
    {0x000E, 0xF007, "Change Dynamics", &kP10, nullptr},
    {0x000F, 0xF007, "Gear Axes", &kP11, nullptr},
    {0x0010, 0xF007, "Move Axis", &kP12, nullptr},
    {0x0011, 0xF007, "Stop Axis", &kP13, nullptr},
    {0x0012, 0xF007, "Tune Axis", &kP4, nullptr},
    {0x0014, 0xF007, "Test Axis", &kP14, nullptr},
    {0x0013, 0xF007, "Apply Tune", &kP4, nullptr},
    {0x0015, 0xF007, "Apply Test", &kP15, nullptr},
    {0x0016, 0xF007, "Fault Reset", &kP4, nullptr},
    {0x0017, 0xF007, "E Stop Axis", &kP4, nullptr},
    {0x0018, 0xF007, "E Stop Axis Rest", &kP4, nullptr},
    {0x0019, 0xF007, "Strobe Group", &kP16, nullptr},
    {0x001A, 0xF007, "Stop Group", &kP17, nullptr},
    {0x001B, 0xF007, "E Stop Group", &kP16, nullptr},
    {0x001C, 0xF007, "E Stop Group Rest", &kP16, nullptr},
    {0x001D, 0xF005, "AC Stop Group", &kP18, nullptr},
    {0x001D, 0xF006, "AC Stop Group", &kP18, nullptr},
    {0x0020, 0xF007, "Time Cam", &kP19, nullptr},
    {0x0023, 0xF007, "MC Linear Move", &kP20, nullptr},
    {0x0024, 0xF007, "MC Circular Move", &kP21, nullptr},
    {0x0025, 0xF007, "MC Change Dynamics", &kP22, nullptr},
    {0x0026, 0xF007, "MC Stop", &kP23, nullptr},
    {0x0027, 0xF007, "MC Shutdown", &kP24, nullptr},
    {0x0028, 0xF007, "MC Shutdown Reset", &kP24, nullptr},
    {0x002B, 0xF007, "CIP Run Motor Test", &kP25, nullptr},
};

// The stored header images, set by oa_PackDirectCommandParameters.
uint8_t g_execute_header[kDcHeaderSize];
// The poll header image; the unnumbered array above holds the execute one. Both start as zeros and
// are copied after the id of every non-header command packed for their type.
uint8_t g_poll_header[kDcHeaderSize];

// Passed to as_DebugCheckpoint when a call is refused for a wrong id, position or parameter size.
const char* const kCheckpoint = "STEP; SHOW CALLS";

// The two header ids; their rows have no header block before their parameters.
bool is_header(uint16_t id) { return id == kDcExecuteHeader || id == kDcPollHeader; }
// The two trailer ids; their rows have no trailer block in replies.
bool is_trailer(uint16_t id) { return id == kDcExecuteTrailer || id == kDcPollTrailer; }
// Only the execute, poll and both type values pass lookup and display_data.
bool type_ok(uint16_t type) { return type == kDcExecute || type == kDcPoll || type == kDcBoth; }

// Packed byte size of a parameter, from the size code in its format's low four bits.
uint16_t param_bytes(uint16_t format) { return size_code_bytes(uint16_t(format & 0x0F)); }

// Rounds up to a multiple of 4 (13 gives 16, 16 stays 16), the padding of packed send data.
uint16_t round4(uint32_t n) { return uint16_t((n + 3) & ~3u); }

// The first row whose id matches and whose type contains the asked type.
const DcCommand* find(uint16_t id, uint16_t type) {
  for (const DcCommand& c : kCommands) {
    if (c.id == id && (c.type & type) == type) return &c;
  }
  return nullptr;
}

// Checks the type, then finds the row. *out is null on either failure, which is logged and
// returned as kDcBadType or kDcNoCommand.
uint16_t lookup(uint16_t id, uint16_t type, const DcCommand** out) {
  *out = nullptr;
  if (!type_ok(type)) {
    LogTextNewLine("ERROR: Bad Command Type!");
    return kDcBadType;
  }
  *out = find(id, type);
  if (!*out) {
    LogTextNewLine("ERROR: Bad Command Id!");
    return kDcNoCommand;
  }
  return kDcOk;
}

// Packed size of a list's parameters (not rounded).
uint32_t list_bytes(const DcParamList* list) {
  // A null list counts as 0 bytes.
  uint32_t n = 0;
  for (uint16_t i = 0; list && i < list->count; ++i) n += param_bytes(list->params[i].format);
  return n;
}

// Poll gets the poll image; any other type, including both, gets the execute image.
uint8_t* header_image(uint16_t type) { return type == kDcPoll ? g_poll_header : g_execute_header; }

// Writes a parameter by its format; its byte size, 0 for a format of another
// size (logged, checkpoint).
uint16_t put_param(std::span<uint8_t> b, size_t at, uint16_t format, uint64_t value) {
  const uint16_t n = param_bytes(format);
  // Only parameters of 1, 2, 4 or 8 bytes can be copied out of a 64-bit value.
  if (n != 1 && n != 2 && n != 4 && n != 8) {
    LogTextNewLine("ERROR: Bad Parameter Data Type Value!");
    as_DebugCheckpoint(kCheckpoint);
    return 0;
  }
  // The first n bytes of the value's memory are stored. 0 is also returned when they do not fit at
  // at, so a caller adding the result keeps its position.
  return zb::store_bytes(b, at, &value, n) ? n : 0;
}

// Loads the parameter's bytes into a zeroed 64-bit value, so bytes beyond its size stay 0 and
// nothing is sign-extended.
uint64_t get_param(std::span<const uint8_t> b, size_t at, uint16_t format) {
  uint64_t v = 0;
  zb::load_bytes(b, at, &v, param_bytes(format));
  return v;
}

// The trailer's list (the same for both trailer rows).
const DcParamList& trailer_list() { return *kCommands[2].reply; }

// One layout line: the name indented two spaces, the format in hex, the radix name from
// as_DataFormat's radix and modifiers, and the byte size.
std::string param_line(const DcParam& p) {
  uint16_t size = 0, radix = 0, mods = 0;
  as_DataFormat(&size, &radix, &mods, p.format);
  return zc::format("%-26s %-8s %-16s %u", ("  " + std::string(p.name)).c_str(),
                    zc::format("%04xh", unsigned(p.format)).c_str(),
                    as_RadixName(as_RadixIndex(uint16_t(radix | mods))), unsigned(param_bytes(p.format)));
}

// Formats one value per its format into a 64-character buffer, whose size bounds the text.
std::string value_text(uint16_t format, uint64_t value) {
  char text[64] = {};
  as_FormatValue(text, &value, format, sizeof text, sizeof value);
  return text;
}

// Prints one command's layout and packed size. After the id comes, for a reply, the trailer
// parameters unless the command is a trailer; for a send, the header parameter unless it is a
// header. Its own list follows. The total is the id size plus that fixed block plus the list
// bytes, rounded up to 4 in both directions.
void display(const DcCommand& c, bool reply) {
  LogTextNewLine("");
  LogTextNewLine(zc::format("%-26s %04xh", c.name ? c.name : "<No Name>", unsigned(c.id)).c_str());
  const DcParamList* list = reply ? c.reply : c.send;
  uint32_t total = kDcIdSize;
  if (reply) {
    if (is_trailer(c.id)) {
      LogTextNewLine("<No Trailer>");
    } else {
      for (uint16_t i = 0; i < trailer_list().count; ++i) LogTextNewLine(param_line(trailer_list().params[i]).c_str());
      total += kDcTrailerSize;
    }
  } else {
    if (is_header(c.id)) {
      LogTextNewLine("<No Header>");
    } else {
      // Only the header list's first parameter is printed, while the whole kDcHeaderSize is
      // counted.
      LogTextNewLine(param_line(*kCommands[0].send->params).c_str());
      total += kDcHeaderSize;
    }
  }
  for (uint16_t i = 0; list && i < list->count; ++i) LogTextNewLine(param_line(list->params[i]).c_str());
  total += list_bytes(list);
  LogTextNewLine(zc::format("%-52s %u bytes", "Total Buffer Size", unsigned(round4(total))).c_str());
}

// Lists every row whose type holds the asked type, leaving headers out of reply tables and
// trailers out of send tables. The type is not checked here: a type of 0 matches every row.
void display_table(uint16_t type, bool reply) {
  for (const DcCommand& c : kCommands) {
    if ((c.type & type) != type) continue;
    if (reply ? is_header(c.id) : is_trailer(c.id)) continue;
    display(c, reply);
  }
}

// Decodes packed data for the log.
void display_data(const uint8_t* data, uint16_t length, uint16_t type, bool reply) {
  // Send data is decoded as id, header parameter, own parameters; reply data as id, trailer
  // parameters, own parameters, one line each. A header row has no header block and a trailer row
  // no trailer block. The first parameter that does not fit ends the display with a warning.
  CommLogFileCriticalSection lock;
  LogTextNewLine("");
  // A null pointer is treated as empty data.
  std::span<const uint8_t> b(data, data ? length : 0);
  if (b.size() < kDcIdSize) {
    LogTextNewLine("WARNING: Not Enough Parameter Data!");
    return;
  }
  const uint16_t id = zb::get<uint16_t>(b, 0);
  if (!type_ok(type)) {
    LogTextNewLine(zc::format("Unknown Command Type %04xh", unsigned(type)).c_str());
    return;
  }
  const DcCommand* c = find(id, type);
  // A header is not a valid reply and a trailer not a valid send, so both are reported as unknown
  // ids.
  if (!c || (reply ? is_header(id) : is_trailer(id))) {
    LogTextNewLine(zc::format("Unknown Command Id %04xh", unsigned(id)).c_str());
    return;
  }
  LogTextNewLine(zc::format("%-26s %04xh", c->name, unsigned(id)).c_str());
  size_t at = kDcIdSize;
  // Prints the parameter at at and advances past it; returns false when its bytes run past the
  // data.
  auto show = [&](const DcParam& p) {
    const uint16_t n = param_bytes(p.format);
    if (!zb::fits(b.size(), at, n)) return false;
    LogTextNewLine(zc::format("%-26s %s", p.name, value_text(p.format, get_param(b, at, p.format)).c_str()).c_str());
    at += n;
    return true;
  };
  const DcParamList* fixed = nullptr;
  if (reply && !is_trailer(id)) fixed = &trailer_list();
  if (!reply && !is_header(id)) fixed = kCommands[0].send;
  for (uint16_t i = 0; fixed && i < fixed->count; ++i) {
    if (!show(fixed->params[i])) {
      LogTextNewLine("WARNING: Not Enough Parameter Data!");
      return;
    }
  }
  const DcParamList* list = reply ? c->reply : c->send;
  if (!list || list->count == 0) {
    LogTextNewLine("<No Parameters>");
  } else {
    for (uint16_t i = 0; i < list->count; ++i) {
      if (!show(list->params[i])) {
        LogTextNewLine("WARNING: Not Enough Parameter Data!");
        return;
      }
    }
  }
  // Send data is padded to a multiple of 4; more than that is too much.
  const size_t expected = reply ? at : round4(uint32_t(at));
  // Reply data must end exactly after its last parameter. Send data of 13 bytes may arrive as 16,
  // but not as 17.
  if (b.size() > expected) LogTextNewLine("WARNING: Too Much Parameter Data!");
}

// Reads a list's values in order into values, setting *count to the list size first, even on
// failure. A list longer than capacity, or null values with a non-empty list, gives kDcBadIndex.
// Data that ends early gives kDcBadType, leaving the values read so far in place.
uint16_t unpack_list(const DcParamList* list, std::span<const uint8_t> b, size_t at, uint64_t* values,
                     uint16_t capacity, uint16_t* count) {
  const uint16_t n = list ? list->count : 0;
  if (count) *count = n;
  if (n > capacity || (n && !values)) return kDcBadIndex;
  for (uint16_t i = 0; i < n; ++i) {
    const uint16_t size = param_bytes(list->params[i].format);
    if (!zb::fits(b.size(), at, size)) return kDcBadType;
    values[i] = get_param(b, at, list->params[i].format);
    at += size;
  }
  return kDcOk;
}

// Packs and stores the header of the pairing (execute 0xF000/0xF005, poll
// 0xF001/0xF006); every other pairing is refused.
uint16_t store_header(uint16_t id, uint16_t type, const uint64_t* headerValues, uint16_t headerCount) {
  // Only the two pairings named above get an image. The result is packed locally and copied only
  // once its size matches kDcHeaderSize, so a refused header leaves the stored image as it was.
  uint8_t* image = nullptr;
  if (id == kDcExecuteHeader && type == kDcExecute) image = g_execute_header;
  if (id == kDcPollHeader && type == kDcPoll) image = g_poll_header;
  if (!image) {
    LogTextNewLine("ERROR: Bad Command ID or Type!");
    return kDcBadType;
  }
  const DcParamList* list = find(id, type)->send;
  // The value count must equal the header list's count exactly.
  if (headerCount != list->count || !headerValues) {
    LogTextNewLine("ERROR: Header Parameter Count mismatch!");
    return kDcBadType;
  }
  uint8_t packed[kDcHeaderSize] = {};
  uint32_t at = 0;
  for (uint16_t i = 0; i < list->count; ++i) {
    at += put_param(std::span<uint8_t>(packed), at, list->params[i].format, headerValues[i]);
  }
  if (at != kDcHeaderSize) {
    LogTextNewLine("ERROR: Header Structure Size mismatch!");
    return kDcBadType;
  }
  std::memcpy(image, packed, kDcHeaderSize);
  return kDcOk;
}

// Widens the 32-bit values to 64 bits for store_header. Null values are passed on as null and
// refused there.
uint16_t check_header(uint16_t id, uint16_t type, const uint32_t* values, uint16_t count) {
  std::vector<uint64_t> wide(values ? values : nullptr, values ? values + count : nullptr);
  return store_header(id, type, values ? wide.data() : nullptr, count);
}

}  // namespace

extern "C" {

// Returns row k in table order, or null past kDcCommandCount.
const DcCommand* oa_GetDirectCommandRow(uint16_t k) { return k < kDcCommandCount ? &kCommands[k] : nullptr; }

// Send layout lookup; trailer ids are refused with a checkpoint before the search. name and list
// are optional outputs, null when lookup fails; list is also null for a row without send
// parameters.
uint16_t oa_GetDirectCommandParamList(uint16_t id, uint16_t type, const char** name, const DcParamList** list) {
  if (is_trailer(id)) {
    as_DebugCheckpoint(kCheckpoint);
    return kDcBadHeaderId;
  }
  const DcCommand* c = nullptr;
  const uint16_t r = lookup(id, type, &c);
  if (name) *name = c ? c->name : nullptr;
  if (list) *list = c ? c->send : nullptr;
  return r;
}

// Reply layout lookup; header ids are refused with a checkpoint, otherwise as for the send lookup.
uint16_t oa_GetDirectCommandReplyParamList(uint16_t id, uint16_t type, const char** name, const DcParamList** list) {
  if (is_header(id)) {
    as_DebugCheckpoint(kCheckpoint);
    return kDcBadHeaderId;
  }
  const DcCommand* c = nullptr;
  const uint16_t r = lookup(id, type, &c);
  if (name) *name = c ? c->name : nullptr;
  if (list) *list = c ? c->reply : nullptr;
  return r;
}

// 1-based access to a list. Index 0 returns the count in *format and a null name; 1 to count
// return that parameter; a larger index gives kDcIndexBeyond. For kP2, index 2 yields "Parameter
// Id".
uint16_t oa_GetDirectCommandParamType(const DcParamList* list, uint16_t index, const char** name, uint16_t* format) {
  if (!list) return kDcBadIndex;
  if (index > list->count) return kDcIndexBeyond;
  if (index == 0) {
    if (name) *name = nullptr;
    if (format) *format = list->count;
    return kDcOk;
  }
  if (name) *name = list->params[index - 1].name;
  if (format) *format = list->params[index - 1].format;
  return kDcOk;
}

// size is the packed parameter bytes rounded up to 4.
uint16_t oa_GetDirectCommandParamInfo(const DcParamList* list, uint16_t* count, uint16_t* size) {
  if (!list) return kDcBadIndex;
  if (count) *count = list->count;
  if (size) *size = round4(list_bytes(list));
  return kDcOk;
}

// size adds the id and, for non-headers, the header block to the rounded parameter bytes; only the
// parameters are rounded.
uint16_t oa_GetDirectCommandParamCount(uint16_t id, uint16_t type, uint16_t* count, uint16_t* size) {
  const DcParamList* list = nullptr;
  const uint16_t r = oa_GetDirectCommandParamList(id, type, nullptr, &list);
  if (r) return r;
  if (count) *count = list ? list->count : 0;
  if (size) *size = uint16_t(round4(list_bytes(list)) + kDcIdSize + (is_header(id) ? 0 : kDcHeaderSize));
  return kDcOk;
}

// As for the send count, adding the trailer block unless the id is a trailer.
uint16_t oa_GetDirectCommandReplyParamCount(uint16_t id, uint16_t type, uint16_t* count, uint16_t* size) {
  const DcParamList* list = nullptr;
  const uint16_t r = oa_GetDirectCommandReplyParamList(id, type, nullptr, &list);
  if (r) return r;
  if (count) *count = list ? list->count : 0;
  if (size) *size = uint16_t(round4(list_bytes(list)) + kDcIdSize + (is_trailer(id) ? 0 : kDcTrailerSize));
  return kDcOk;
}

// Splits the format with as_DataFormat, dropping its modifiers, and always returns kDcOk.
uint16_t oa_GetDirectCommandParamFormat(uint16_t format, uint16_t* sizeCode, uint16_t* radix, uint16_t* byteSize) {
  uint16_t s = 0, rd = 0, m = 0;
  as_DataFormat(&s, &rd, &m, format);
  if (sizeCode) *sizeCode = s;
  if (radix) *radix = rd;
  if (byteSize) *byteSize = param_bytes(format);
  return kDcOk;
}

// Packs one step of a send buffer. With a null value and index 0 it writes the id and, for
// non-headers, the type's stored header image, and sets *position past them. Otherwise it writes
// the 1-based parameter index at *position and advances it, so calls go 1, 2, ... after that first
// call. The type must be exactly execute or poll; both is refused.
uint16_t oa_PackDirectCommandData(uint8_t* data, uint16_t dataSize, uint16_t* position, const uint64_t* value,
                                  uint16_t id, uint16_t type, uint16_t index) {
  if (!data || !position) return kDcBadType;
  if (type != kDcExecute && type != kDcPoll) {
    LogTextNewLine("ERROR: Bad Command Type!");
    return kDcBadType;
  }
  const DcCommand* c = find(id, type);
  if (!c) {
    LogTextNewLine("ERROR: Bad Command Id!");
    return kDcNoCommand;
  }
  std::span<uint8_t> b(data, dataSize);
  // head is the bytes before the first parameter: the id plus, for non-headers, the header block.
  const uint16_t head = uint16_t(kDcIdSize + (is_header(id) ? 0 : kDcHeaderSize));
  if (!value) {
    if (index != 0) return kDcBadIndex;
    if (!zb::fits(b.size(), 0, head)) return kDcBadType;
    zb::store<uint16_t>(b, 0, id);
    if (!is_header(id)) zb::store_bytes(b, kDcIdSize, header_image(type), kDcHeaderSize);
    *position = head;
    return kDcOk;
  }
  // A value needs a 1-based index within the send list; a row without a send list refuses every
  // value.
  if (!c->send || index < 1 || index > c->send->count) return kDcBadIndex;
  const uint32_t total = head + list_bytes(c->send);
  const DcParam& p = c->send->params[index - 1];
  const uint32_t pos = *position;
  // The position must lie between the end of the fixed part and the end of the parameters, and the
  // parameter must fit both the layout and the buffer. The index is not matched against the
  // position.
  if (pos < head || pos >= total || pos + param_bytes(p.format) > total || pos + param_bytes(p.format) > dataSize) {
    as_DebugCheckpoint(kCheckpoint);
    return kDcBadType;
  }
  *position = uint16_t(pos + put_param(b, pos, p.format, *value));
  return kDcOk;
}

// Checks the values against the execute header list and, when they match, stores them as the
// execute header image.
uint16_t oa_CheckDirectCommandExecuteHeader(const uint32_t* values, uint16_t count) {
  return check_header(kDcExecuteHeader, kDcExecute, values, count);
}

// Checks the values against the poll header list and, when they match, stores them as the poll
// header image.
uint16_t oa_CheckDirectCommandPollHeader(const uint32_t* values, uint16_t count) {
  return check_header(kDcPollHeader, kDcPoll, values, count);
}

// Packs a full send buffer. For a header id it only stores the image from headerValues and reports
// kDcHeaderSize. Otherwise it writes the id, the stored header, then exactly valueCount values,
// zero-padded to a multiple of 4. *size is the room on entry and the padded size on return: 13
// packed bytes in a 16-byte buffer return 16, and in a 14-byte buffer kDcBadType.
uint16_t oa_PackDirectCommandParameters(uint8_t* data, uint16_t* size, const uint64_t* headerValues,
                                        uint16_t headerCount, const uint64_t* values, uint16_t valueCount, uint16_t id,
                                        uint16_t type) {
  if (!size) return kDcBadType;
  if (is_header(id)) {
    const uint16_t r = store_header(id, type, headerValues, headerCount);
    if (r == kDcOk) *size = kDcHeaderSize;
    return r;
  }
  if (!data) return kDcBadType;
  const uint16_t cap = *size;
  uint16_t pos = 0;
  uint16_t r = oa_PackDirectCommandData(data, cap, &pos, nullptr, id, type, 0);
  if (r) return r;
  const DcParamList* list = find(id, type)->send;
  const uint16_t n = list ? list->count : 0;
  // The value count must equal the send list's count.
  if (valueCount != n || (n && !values)) return kDcBadIndex;
  for (uint16_t i = 1; i <= n; ++i) {
    r = oa_PackDirectCommandData(data, cap, &pos, &values[i - 1], id, type, i);
    if (r) return r;
  }
  const uint16_t padded = round4(pos);
  if (padded > cap) return kDcBadType;
  std::memset(data + pos, 0, padded - pos);
  *size = padded;
  return kDcOk;
}

// Reads a send buffer back, and the leading id must match. For non-headers the first u16 of the
// header block goes to *header (0 for a header id); the parameters fill values through
// unpack_list.
uint16_t oa_ParseDirectCommandData(uint64_t* values, uint16_t valueCapacity, uint16_t* valueCount, uint64_t* header,
                                   const uint8_t* data, uint16_t length, uint16_t id, uint16_t type) {
  if (!data) return kDcBadType;
  const DcParamList* list = nullptr;
  const uint16_t r = oa_GetDirectCommandParamList(id, type, nullptr, &list);
  if (r) return r;
  std::span<const uint8_t> b(data, length);
  if (!zb::fits(b.size(), 0, kDcIdSize) || zb::get<uint16_t>(b, 0) != id) return kDcBadHeaderId;
  size_t at = kDcIdSize;
  if (!is_header(id)) {
    if (!zb::fits(b.size(), at, kDcHeaderSize)) return kDcBadType;
    if (header) *header = zb::get<uint16_t>(b, at);
    at += kDcHeaderSize;
  } else if (header) {
    *header = 0;
  }
  return unpack_list(list, b, at, values, valueCapacity, valueCount);
}

uint16_t oa_UnpackDirectCommandTrailer(DcTrailer* out, const uint8_t* data, uint16_t size) {
  if (!out || !data) return kDcBadType;
  // The trailer must be exactly kDcTrailerSize bytes; its values fill out->values in trailer
  // order.
  if (size != kDcTrailerSize) {
    LogTextNewLine("ERROR: Trailer Structure Size mismatch!");
    return kDcBadType;
  }
  uint16_t n = 0;
  return unpack_list(&trailer_list(), std::span<const uint8_t>(data, size), 0, out->values, kDcTrailerCount, &n);
}

// Packs a reply: the id, then the trailer values unless the id is a trailer (zeros when trailer is
// null), then the values, with no padding. When *size is too small it receives the size needed and
// kDcBadType is returned.
uint16_t oa_PackDirectCommandReplyData(uint8_t* data, uint16_t* size, const DcTrailer* trailer, const uint64_t* values,
                                       uint16_t valueCount, uint16_t id, uint16_t type) {
  if (!data || !size) return kDcBadType;
  const DcParamList* list = nullptr;
  const uint16_t r = oa_GetDirectCommandReplyParamList(id, type, nullptr, &list);
  if (r) return r;
  const uint16_t n = list ? list->count : 0;
  if (valueCount != n || (n && !values)) return kDcBadIndex;
  const uint32_t needed = kDcIdSize + (is_trailer(id) ? 0 : kDcTrailerSize) + list_bytes(list);
  if (needed > *size) {
    *size = uint16_t(needed);
    return kDcBadType;
  }
  std::span<uint8_t> b(data, *size);
  zb::store<uint16_t>(b, 0, id);
  size_t at = kDcIdSize;
  if (!is_trailer(id)) {
    for (uint16_t i = 0; i < kDcTrailerCount; ++i) {
      // The trailer takes kDcTrailerCount parameters of the trailer list, each in its own format.
      at += put_param(b, at, trailer_list().params[i].format, trailer ? trailer->values[i] : 0);
    }
  }
  for (uint16_t i = 0; i < n; ++i) at += put_param(b, at, list->params[i].format, values[i]);
  *size = uint16_t(at);
  return kDcOk;
}

// Reads a reply back: the id must match, the trailer is unpacked unless the id is a trailer, then
// the parameters follow. *trailer is written only after its unpack succeeds.
uint16_t oa_ParseDirectCommandReplyData(uint64_t* values, uint16_t valueCapacity, uint16_t* valueCount,
                                        DcTrailer* trailer, const uint8_t* data, uint16_t length, uint16_t id,
                                        uint16_t type) {
  if (!data) return kDcBadType;
  const DcParamList* list = nullptr;
  const uint16_t r = oa_GetDirectCommandReplyParamList(id, type, nullptr, &list);
  if (r) return r;
  std::span<const uint8_t> b(data, length);
  if (!zb::fits(b.size(), 0, kDcIdSize) || zb::get<uint16_t>(b, 0) != id) return kDcBadHeaderId;
  size_t at = kDcIdSize;
  if (!is_trailer(id)) {
    if (!zb::fits(b.size(), at, kDcTrailerSize)) return kDcBadType;
    DcTrailer t{};
    const uint16_t tr = oa_UnpackDirectCommandTrailer(&t, data + at, kDcTrailerSize);
    if (tr) return tr;
    if (trailer) *trailer = t;
    at += kDcTrailerSize;
  }
  return unpack_list(list, b, at, values, valueCapacity, valueCount);
}

void oa_GetDirectCommandHeader(uint16_t type, uint8_t* header) {
  // Any type other than poll copies the execute image.
  if (header) std::memcpy(header, header_image(type), kDcHeaderSize);
}

uint16_t oa_CompareDirectCommandHeaders(const uint8_t* a, uint16_t aSize, const uint8_t* b, uint16_t bSize) {
  // Both headers must be exactly kDcHeaderSize bytes. The first differing byte is logged by its
  // offset from 0.
  if (!a || !b || aSize != kDcHeaderSize || bSize != kDcHeaderSize) {
    LogTextNewLine("ERROR: Header Structure Size mismatch!");
    return kDcBadType;
  }
  for (uint16_t i = 0; i < kDcHeaderSize; ++i) {
    if (a[i] != b[i]) {
      LogTextNewLine(zc::format("ERROR: Headers are different at byte offset %u", unsigned(i)).c_str());
      return kDcBadType;
    }
  }
  return kDcOk;
}

uint16_t oa_CompareDirectCommandTrailers(const DcTrailer* a, const DcTrailer* b) {
  if (!a || !b) return kDcBadType;
  // The first differing trailer value is logged by its 1-based position.
  for (uint16_t i = 0; i < kDcTrailerCount; ++i) {
    if (a->values[i] != b->values[i]) {
      LogTextNewLine(zc::format("ERROR: Trailers are different at Count %u", unsigned(i + 1)).c_str());
      return kDcBadType;
    }
  }
  return kDcOk;
}

void oa_DisplayDirectCommand(uint16_t id, uint16_t type) {
  CommLogFileCriticalSection lock;
  const DcCommand* c = nullptr;
  // A trailer id has no send layout, so nothing is shown for it.
  if (lookup(id, type, &c) == kDcOk && !is_trailer(id)) display(*c, false);
}

void oa_DisplayDirectCommandReply(uint16_t id, uint16_t type) {
  CommLogFileCriticalSection lock;
  const DcCommand* c = nullptr;
  // A header id has no reply layout, so nothing is shown for it.
  if (lookup(id, type, &c) == kDcOk && !is_header(id)) display(*c, true);
}

void oa_DisplayDirectCommandTable(uint16_t type) {
  CommLogFileCriticalSection lock;
  display_table(type, false);
}

void oa_DisplayDirectCommandReplyTable(uint16_t type) {
  CommLogFileCriticalSection lock;
  display_table(type, true);
}

void oa_DisplayDirectCommandData(const uint8_t* data, uint16_t length, uint16_t type) {
  // display_data takes LogFileCS itself.
  display_data(data, length, type, false);
}

void oa_DisplayDirectCommandReplyData(const uint8_t* data, uint16_t length, uint16_t type) {
  display_data(data, length, type, true);
}

int32_t QxGetDirectCommandParamList(uint16_t id, uint16_t type, const char** name, const DcParamList** list) {
  // The Qx entry points turn the status into an HRESULT through GetHresultFromStatus; ParamInfo
  // and ParamFormat pass the raw status on.
  return GetHresultFromStatus(oa_GetDirectCommandParamList(id, type, name, list));
}
int32_t QxGetDirectCommandReplyParamList(uint16_t id, uint16_t type, const char** name, const DcParamList** list) {
  return GetHresultFromStatus(oa_GetDirectCommandReplyParamList(id, type, name, list));
}
int32_t QxGetDirectCommandParamType(const DcParamList* list, uint16_t index, const char** name, uint16_t* format) {
  return GetHresultFromStatus(oa_GetDirectCommandParamType(list, index, name, format));
}
int32_t QxGetDirectCommandParamCount(uint16_t id, uint16_t type, uint16_t* count, uint16_t* size) {
  return GetHresultFromStatus(oa_GetDirectCommandParamCount(id, type, count, size));
}
int32_t QxGetDirectCommandReplyParamCount(uint16_t id, uint16_t type, uint16_t* count, uint16_t* size) {
  return GetHresultFromStatus(oa_GetDirectCommandReplyParamCount(id, type, count, size));
}
uint16_t QxGetDirectCommandParamInfo(const DcParamList* list, uint16_t* count, uint16_t* size) {
  return oa_GetDirectCommandParamInfo(list, count, size);
}
uint16_t QxGetDirectCommandParamFormat(uint16_t format, uint16_t* sizeCode, uint16_t* radix, uint16_t* byteSize) {
  return oa_GetDirectCommandParamFormat(format, sizeCode, radix, byteSize);
}
int32_t QxPackDirectCommandData(uint8_t* data, uint16_t dataSize, uint16_t* position, const uint64_t* value,
                                uint16_t id, uint16_t type, uint16_t index) {
  return GetHresultFromStatus(oa_PackDirectCommandData(data, dataSize, position, value, id, type, index));
}
// header and values are counted arrays: element 0 holds the count and the values follow. The
// header is checked and stored only when the header list has parameters; then the command is
// packed step by step. No padding is added here, so *length becomes the position after the last
// value.
int32_t QxPackDirectCommandParameters(uint8_t* buffer, uint16_t* length, const uint32_t* header, const uint32_t* values,
                                      uint16_t command, uint16_t commandType) {
  // HRESULTs for a bad argument and for a lack of room.
  constexpr int32_t kBadArgument = ZQ_HR(0x80042518);
  constexpr int32_t kNoRoom = ZQ_HR(0x80042517);
  if (!buffer || !length || !header || !values) return kBadArgument;
  if (commandType != kDcExecute && commandType != kDcPoll) return kBadArgument;
  const bool execute = commandType == kDcExecute;
  uint16_t headerCount = 0;
  // Asking for the header id's own layout yields the header list's count.
  if (oa_GetDirectCommandParamCount(execute ? kDcExecuteHeader : kDcPollHeader, commandType, &headerCount, nullptr) ==
          kDcOk &&
      headerCount != 0) {
    // The header count in header[0] is narrowed to 16 bits.
    const uint16_t st = execute ? oa_CheckDirectCommandExecuteHeader(header + 1, uint16_t(header[0]))
                                : oa_CheckDirectCommandPollHeader(header + 1, uint16_t(header[0]));
    if (st != kDcOk) return kBadArgument;
  }
  const uint16_t room = *length;
  uint16_t position = 0;
  int32_t hr =
      GetHresultFromStatus(oa_PackDirectCommandData(buffer, room, &position, nullptr, command, commandType, 0));
  if (hr != S_OK) return hr;
  // values[0] is not matched to the list count here. An extra value ends with the index error from
  // oa_PackDirectCommandData; too few leave the buffer short.
  for (uint32_t i = 0; i < values[0]; ++i) {
    if (position > room) return kNoRoom;
    const uint64_t value = values[i + 1];
    hr = GetHresultFromStatus(
        oa_PackDirectCommandData(buffer, room, &position, &value, command, commandType, uint16_t(i + 1)));
    if (hr != S_OK) return hr;
  }
  *length = position;
  return S_OK;
}
int32_t QxParseDirectCommandReplyData(uint64_t* values, uint16_t valueCapacity, uint16_t* valueCount,
                                      DcTrailer* trailer, const uint8_t* data, uint16_t length, uint16_t id,
                                      uint16_t type) {
  return GetHresultFromStatus(
      oa_ParseDirectCommandReplyData(values, valueCapacity, valueCount, trailer, data, length, id, type));
}
int32_t QxDisplayDirectCommand(uint16_t id, uint16_t type) {
  // The display wrappers always return S_OK.
  oa_DisplayDirectCommand(id, type);
  return S_OK;
}
int32_t QxDisplayDirectCommandReply(uint16_t id, uint16_t type) {
  oa_DisplayDirectCommandReply(id, type);
  return S_OK;
}
int32_t QxDisplayDirectCommandData(const uint8_t* data, uint16_t length, uint16_t type) {
  oa_DisplayDirectCommandData(data, length, type);
  return S_OK;
}
int32_t QxDisplayDirectCommandReplyData(const uint8_t* data, uint16_t length, uint16_t type) {
  oa_DisplayDirectCommandReplyData(data, length, type);
  return S_OK;
}
void QxDisplayDirectCommandTable(uint16_t type) { oa_DisplayDirectCommandTable(type); }
void QxDisplayDirectCommandReplyTable(uint16_t type) { oa_DisplayDirectCommandReplyTable(type); }

}  // extern "C"
