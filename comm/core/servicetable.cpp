/*
 * Keeps the CIP service table, which maps an external service code to an internal service number
 * and a display name; class-specific codes also need their CIP class. Rows come from the constant
 * built-in array the first time the table is built or looked up. Callers may add more through
 * as_AddService and its wrappers, which end the process on any clash of (code, class) pairs or
 * internal numbers. All writes take ASLibLock, but once g_published is set the look-ups read rows
 * without it. Names live in a separate de-duplicated array indexed from each row, and the listing
 * functions group internal numbers by code for the log or console.
 */
#include "comm/core/servicetable.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/ioipath.h"
#include "comm/core/logcontext.h"
#include "comm/core/numfmt.h"

namespace {

// One built-in row: the external code, its name, the CIP class it belongs to and the internal
// number it maps to.
struct BuiltInService {
  uint16_t code;
  const char* name;
  uint16_t classId;
  uint16_t internalNumber;
};

// The rows in the order they are added: the common services (class 0xFFFF),
// then the class-specific services code by code, then the metadata services
// of class 0x349. Every look-up returns the first matching row.
constexpr BuiltInService kServices[] = {
    {0x00, "<Unknown Service>", 0xFFFF, 0},
    {0x01, "Get Attributes All", 0xFFFF, 1},
    {0x02, "Set Attributes All", 0xFFFF, 2},
    {0x03, "Get Attributes List", 0xFFFF, 3},
    {0x04, "Set Attributes List", 0xFFFF, 4},
    {0x05, "Reset", 0xFFFF, 5},
    {0x06, "Start", 0xFFFF, 6},
    {0x07, "Stop", 0xFFFF, 7},
    {0x08, "Create", 0xFFFF, 8},
    {0x09, "Delete", 0xFFFF, 9},
    {0x0A, "Multiple Service Packet", 0xFFFF, 10},
    {0x0B, "Application Connection Open", 0xFFFF, 11},
    {0x0C, "Application Connection Closed", 0xFFFF, 12},
    {0x0D, "Apply Attributes", 0xFFFF, 13},
    {0x0E, "Get Attributes Single", 0xFFFF, 14},
    {0x0F, "Network Resource", 0xFFFF, 15},
    {0x10, "Set Attributes Single", 0xFFFF, 16},
    {0x11, "reserved 11", 0xFFFF, 17},
    {0x12, "reserved 12", 0xFFFF, 18},
    {0x13, "reserved 13", 0xFFFF, 19},
    {0x14, "Errored Service", 0xFFFF, 20},
    {0x15, "Restore", 0xFFFF, 21},
    {0x16, "Save", 0xFFFF, 22},
    {0x17, "No Operation", 0xFFFF, 23},
    {0x18, "reserved 18", 0xFFFF, 24},
    {0x35, "Request Clock Description", 0xFFFF, 25},
    {0x4B, "Get Instances List", 0x68, 26},
    {0x4B, "Get Instances List", 0x69, 26},
    {0x4B, "Get Instances List", 0x7E, 26},
    {0x4B, "Get Instances List", 0x6A, 26},
    {0x4B, "Get Instances List", 0x6B, 26},
    {0x4B, "Get Instances List", 0x6C, 26},
    {0x4B, "Get Instances List", 0x6D, 26},
    {0x4B, "Get Instances List", 0x6E, 26},
    {0x4B, "Get Instances List", 0x70, 26},
    {0x4B, "Get Instances List", 0x8C, 26},
    {0x4B, "Get Instances List", 0x8D, 26},
    {0x4B, "Get Instances List", 0x7F, 26},
    {0x4B, "Get Instances List", 0xB1, 26},
    {0x4B, "Get Instances List", 0xB0, 26},
    {0x4B, "Get Instances List", 0xB2, 26},
    {0x4B, "Get Instances List", 0x32B, 26},
    {0x4B, "Get Instances List", 0x317, 26},
    {0x4B, "Get Instances List", 0x318, 26},
    {0x4B, "Get Instances List", 0x319, 26},
    {0x4B, "Get Instances List", 0x316, 26},
    {0x4B, "Get Instances List", 0x32D, 26},
    {0x4B, "Get Instances List", 0x338, 26},
    {0x4B, "Get Instances List", 0x331, 26},
    {0x4B, "Get Instances List", 0x332, 26},
    {0x4B, "Get Instances List", 0x4FE, 26},
    {0x4B, "Get Instances List", 0x349, 26},
    {0x4B, "Get Instances List", 0x71, 26},
    {0x4B, "Get Instances List", 0x36A, 26},
    {0x4B, "Get Instances List", 0x36E, 26},
    {0x4B, "PCCC Service", 0x67, 27},
    {0x4B, "Memory Write", 0x72, 28},
    {0x4B, "Debug", 0x8E, 29},
    {0x4B, "Acquire Semaphore", 0x74, 30},
    {0x4B, "NVS Update", 0xA1, 31},
    {0x4B, "CST Update", 0x77, 32},
    {0x4B, "Auto Generate Scan List", 0xA8, 33},
    {0x4B, "Modify Fault Bits", 0x73, 34},
    {0x4B, "Reset Diagnostic Counters", 0xA2, 35},
    {0x4B, "Reset Diagnostic Counters", 0xA3, 35},
    {0x4B, "Clear Safety Task Fault", 0x334, 36},
    {0x4B, "Expanded Read", 0xAC, 37},
    {0x4B, "Verify Fault Location", 0x47, 39},
    {0x4B, "Register Record", 0x378, 40},
    {0x4C, "Forward Open", 0x06, 58},
    {0x4C, "Read", 0x6A, 59},
    {0x4C, "Read", 0x6C, 59},
    {0x4C, "Read", 0x6D, 59},
    {0x4C, "Read", 0x6E, 59},
    {0x4C, "Read", 0x72, 59},
    {0x4C, "Read", 0x7F, 59},
    {0x4C, "Read", 0xAC, 59},
    {0x4C, "Read", 0xB2, 59},
    {0x4C, "Read", 0x8E, 59},
    {0x4C, "Issue Password", 0x00, 60},
    {0x4C, "Release Semaphore", 0x74, 61},
    {0x4C, "Remove I/O Forces", 0x69, 62},
    {0x4C, "Direct Command Execute", 0xB1, 63},
    {0x4C, "Direct Command Execute", 0xB0, 63},
    {0x4C, "Direct Command Execute", 0x32B, 63},
    {0x4C, "Save Program", 0x31A, 64},
    {0x4C, "Remove SFC Forces", 0x68, 65},
    {0x4C, "Enter Locked State", 0x334, 66},
    {0x4C, "Diagnostic Reset", 0x7E, 69},
    {0x4C, "Clear Rapid Faults", 0x47, 70},
    {0x4C, "Get And Clear Attribute", 0xF6, 71},
    {0x4C, "Refresh Record", 0x378, 72},
    {0x4D, "Write", 0x6A, 90},
    {0x4D, "Write", 0x6C, 90},
    {0x4D, "Write", 0x6E, 90},
    {0x4D, "Write", 0x7F, 90},
    {0x4D, "Write", 0x8E, 90},
    {0x4D, "Cancel Password", 0x00, 91},
    {0x4D, "Insert", 0x6D, 92},
    {0x4D, "Deallocate", 0x72, 93},
    {0x4D, "NVS Transfer", 0xA1, 94},
    {0x4D, "Enable I/O Forces", 0x69, 95},
    {0x4D, "Direct Command Poll", 0xB1, 96},
    {0x4D, "Direct Command Poll", 0xB0, 96},
    {0x4D, "Direct Command Poll", 0x32B, 96},
    {0x4D, "Trigger", 0xB2, 97},
    {0x4D, "Restore Program", 0x31A, 98},
    {0x4D, "Search", 0xAC, 99},
    {0x4D, "Enable SFC Forces", 0x68, 100},
    {0x4D, "Exit Locked State", 0x334, 101},
    {0x4D, "Restart Sign On", 0x47, 103},
    {0x4D, "Get Record", 0x378, 104},
    {0x4E, "Forward Close", 0x06, 122},
    {0x4E, "Read Modify Write", 0x6A, 123},
    {0x4E, "Remove", 0x6D, 124},
    {0x4E, "Modify Status Flags", 0x8D, 125},
    {0x4E, "Commit", 0x72, 126},
    {0x4E, "Disable I/O Forces", 0x69, 127},
    {0x4E, "Add Driver/Configure", 0xB2, 128},
    {0x4E, "Create ACD File", 0x8E, 129},
    {0x4E, "Get Information", 0x31A, 130},
    {0x4E, "Disable SFC Forces", 0x68, 131},
    {0x4E, "Modify (aka Create)", 0x6C, 132},
    {0x4E, "Verify Parameters", 0x32D, 133},
    {0x4E, "Expanded Search", 0xAC, 134},
    {0x4E, "Add Tag Mapping", 0x71, 135},
    {0x4F, "Assemble", 0x6D, 154},
    {0x4F, "ReConfigure", 0x69, 155},
    {0x4F, "NVS Read", 0xA1, 156},
    {0x4F, "Offset Read", 0x6A, 157},
    {0x4F, "Remove Driver", 0xB2, 158},
    {0x4F, "Read ACD File Size", 0x8E, 159},
    {0x4F, "Read File", 0x31A, 160},
    {0x4F, "Save Snapshot", 0x72, 161},
    {0x4F, "Attach", 0x32D, 162},
    {0x4F, "Metadata Read", 0xAC, 163},
    {0x4F, "Delete Tags", 0x71, 165},
    {0x50, "Search", 0x6D, 186},
    {0x50, "Offset Write", 0x6A, 187},
    {0x50, "ReConfigure Initiate", 0x69, 188},
    {0x50, "Read Driver Configuration", 0xB2, 189},
    {0x50, "Change Controller Key Switch", 0x8E, 190},
    {0x50, "Write File", 0x31A, 191},
    {0x50, "Delete Snapshot", 0x72, 192},
    {0x50, "Detach", 0x32D, 193},
    {0x50, "Add Trigger", 0x71, 195},
    {0x50, "Get Registered Terminals", 0x36E, 196},
    {0x51, "Modify Code Segment", 0x6D, 218},
    {0x51, "Offset Read Modify Write", 0x6A, 219},
    {0x51, "ReConfigure Poll", 0x69, 220},
    {0x51, "Set Trigger Condition", 0xB2, 221},
    {0x51, "Get File Details", 0x31A, 222},
    {0x51, "Begin Snapshot Download", 0x72, 223},
    {0x51, "Override", 0x32D, 224},
    {0x51, "Read Trigger", 0x71, 226},
    {0x52, "UnConnected Send", 0x06, 250},
    {0x52, "UID Read", 0x6D, 251},
    {0x52, "ReConfigure Complete", 0x69, 252},
    {0x52, "Read Trigger Condition", 0xB2, 253},
    {0x52, "Create File", 0x31A, 254},
    {0x52, "End Snapshot Download", 0x72, 255},
    {0x52, "Command", 0x32D, 256},
    {0x52, "Retrieve Layout", 0x71, 258},
    {0x53, "Get Rung Information", 0x6D, 282},
    {0x53, "Seek File", 0x31A, 283},
    {0x53, "Read Snapshot", 0x72, 284},
    {0x53, "Clear All", 0x32D, 285},
    {0x53, "Clear", 0x71, 287},
    {0x54, "NEW Forward Open", 0x06, 314},
    {0x54, "Close File", 0x31A, 315},
    {0x54, "Write Snapshot", 0x72, 316},
    {0x54, "Clear Failure", 0x32D, 317},
    {0x55, "Get Instance Attributes List", 0x68, 346},
    {0x55, "Get Instance Attributes List", 0x69, 346},
    {0x55, "Get Instance Attributes List", 0x7E, 346},
    {0x55, "Get Instance Attributes List", 0x6A, 346},
    {0x55, "Get Instance Attributes List", 0x6B, 346},
    {0x55, "Get Instance Attributes List", 0x6C, 346},
    {0x55, "Get Instance Attributes List", 0x6D, 346},
    {0x55, "Get Instance Attributes List", 0x6E, 346},
    {0x55, "Get Instance Attributes List", 0x70, 346},
    {0x55, "Get Instance Attributes List", 0x8C, 346},
    {0x55, "Get Instance Attributes List", 0x8D, 346},
    {0x55, "Get Instance Attributes List", 0x7F, 346},
    {0x55, "Get Instance Attributes List", 0xB1, 346},
    {0x55, "Get Instance Attributes List", 0xB0, 346},
    {0x55, "Get Instance Attributes List", 0xB2, 346},
    {0x55, "Get Instance Attributes List", 0x32B, 346},
    {0x55, "Get Instance Attributes List", 0x317, 346},
    {0x55, "Get Instance Attributes List", 0x318, 346},
    {0x55, "Get Instance Attributes List", 0x319, 346},
    {0x55, "Get Instance Attributes List", 0x316, 346},
    {0x55, "Get Instance Attributes List", 0x32D, 346},
    {0x55, "Get Instance Attributes List", 0x338, 346},
    {0x55, "Delete File", 0x31A, 347},
    {0x55, "Load Snapshot", 0x72, 348},
    {0x55, "Transaction Start", 0x8E, 349},
    {0x56, "Insert Code Segment Dual Image", 0x6D, 378},
    {0x56, "Get Memory Block Address", 0x8E, 379},
    {0x56, "Add Tag Mapping", 0x70, 380},
    {0x56, "Request Complete", 0x32D, 382},
    {0x56, "Create Directory", 0x31A, 383},
    {0x56, "Alarm Get Alarm Status", 0x331, 384},
    {0x56, "Alarm Get Alarm Status", 0x332, 384},
    {0x57, "Modify Code Segment Dual Image", 0x6D, 410},
    {0x57, "Delete Tag Mapping", 0x70, 411},
    {0x57, "Un-Subscribe", 0x32D, 412},
    {0x57, "Transaction Abort", 0x8E, 413},
    {0x57, "Move / Rename", 0x31A, 414},
    {0x57, "Alarm Modify Control Flags", 0x331, 415},
    {0x57, "Alarm Modify Control Flags", 0x332, 415},
    {0x58, "Read Neutral Text By ID", 0x6D, 442},
    {0x58, "Is-Owner", 0x32D, 443},
    {0x58, "Get Tag Mapping List", 0x70, 444},
    {0x58, "Transaction Poll", 0x8E, 445},
    {0x58, "Find First", 0x31A, 446},
    {0x58, "Alarm Acknowledge", 0x331, 447},
    {0x58, "Alarm Acknowledge", 0x332, 447},
    {0x59, "Modify Tag Mapping", 0x70, 474},
    {0x59, "Transaction Commit", 0x8E, 475},
    {0x59, "Find Next", 0x31A, 476},
    {0x59, "Alarm Reset Latch", 0x331, 477},
    {0x5A, "Alarm Disable", 0x331, 508},
    {0x5A, "Alarm Disable", 0x332, 508},
    {0x5A, "Single Scan", 0x8E, 508},
    {0x5A, "Find Close", 0x31A, 506},
    {0x5A, "Clear Neutral Text Cache", 0x6D, 509},
    {0x5B, "Alarm Enable", 0x331, 539},
    {0x5B, "Alarm Enable", 0x332, 539},
    {0x5B, "Mount", 0x31A, 538},
    {0x5B, "Read All Neutral Text By ID", 0x6D, 540},
    {0x5C, "Alarm Suppress", 0x331, 571},
    {0x5C, "Alarm Suppress", 0x332, 571},
    {0x5C, "Directory", 0x31A, 570},
    {0x5C, "Register Connection", 0x8E, 572},
    {0x5D, "Alarm Unsuppress", 0x331, 603},
    {0x5D, "Alarm Unsuppress", 0x332, 603},
    {0x5D, "Change Directory", 0x31A, 602},
    {0x5D, "Store Controller Log", 0x8E, 604},
    {0x5E, "Alarm Clear Counter", 0x331, 635},
    {0x5E, "Alarm Clear Counter", 0x332, 635},
    {0x5E, "UnMount", 0x31A, 634},
    {0x5E, "Create Controller Log Entry", 0x8E, 636},
    {0x5F, "Add Controller Log Force", 0x8E, 666},
    {0x5F, "Get Safety Information", 0x31A, 667},
    {0x5F, "Alarm Get Sandbox Size", 0x331, 669},
    {0x5F, "Alarm Get Sandbox Size", 0x332, 669},
    {0x60, "Download Start", 0x8E, 698},
    {0x60, "Alarm Sandbox Read", 0x331, 699},
    {0x60, "Alarm Sandbox Read", 0x332, 699},
    {0x61, "Download End", 0x8E, 730},
    {0x61, "Alarm Sandox Write", 0x331, 731},
    {0x61, "Alarm Sandox Write", 0x332, 731},
    {0x62, "Download Abort", 0x8E, 762},
    {0x62, "Shelve Alarm", 0x332, 763},
    {0x62, "Shelve Alarm", 0x331, 763},
    {0x63, "Register Operator Identity", 0x8E, 794},
    {0x63, "Unshelve Alarm", 0x332, 795},
    {0x63, "Unshelve Alarm", 0x331, 795},
    {0x64, "Unregister Operator Identity", 0x8E, 826},
    {0x65, "Place holder Service Code 65", 0x00, 858},
    {0x66, "Place holder Service Code 66", 0x00, 890},
    {0x67, "Place holder Service Code 67", 0x00, 922},
    {0x68, "Place holder Service Code 68", 0x00, 954},
    {0x69, "Place holder Service Code 69", 0x00, 986},
    {0x6A, "Place holder Service Code 6a", 0x00, 1018},
    {0x6B, "Place holder Service Code 6b", 0x00, 1050},
    {0x6C, "Place holder Service Code 6C", 0x00, 1082},
    {0x6D, "Place holder Service Code 6D", 0x00, 1114},
    {0x6E, "Place holder Service Code 6E", 0x00, 1146},
    {0x6F, "Place holder Service Code 6F", 0x00, 1178},
    {0x70, "Place holder Service Code 70", 0x00, 1210},
    {0x71, "Place holder Service Code 71", 0x00, 1242},
    {0x72, "Place holder Service Code 72", 0x00, 1274},
    {0x73, "Place holder Service Code 73", 0x00, 1306},
    {0x74, "Place holder Service Code 74", 0x00, 1338},
    {0x75, "Place holder Service Code 75", 0x00, 1370},
    {0x76, "Place holder Service Code 76", 0x00, 1402},
    {0x77, "Place holder Service Code 77", 0x00, 1434},
    {0x78, "Place holder Service Code 78", 0x00, 1466},
    {0x79, "Place holder Service Code 79", 0x00, 1498},
    {0x7A, "Place holder Service Code 7A", 0x00, 1530},
    {0x7B, "Place holder Service Code 7B", 0x00, 1562},
    {0x7C, "Place holder Service Code 7C", 0x00, 1594},
    {0x7D, "Place holder Service Code 7D", 0x00, 1626},
    {0x7E, "Place holder Service Code 7E", 0x00, 1658},
    {0x7F, "Place holder Service Code 7F", 0x00, 1690},
    {0x4F, "Add Values", 0x349, 164},
    {0x50, "Modify Value", 0x349, 194},
    {0x51, "Query Value With MUID", 0x349, 225},
    {0x52, "Query Value", 0x349, 257},
    {0x53, "Query Full", 0x349, 286},
    {0x5E, "Large Data Read", 0x349, 637},
    {0x5F, "Large Data Write", 0x349, 668},
};
// Ties the array length to kBuiltInServiceRows, so adding a row needs that constant changed as
// well.
static_assert(sizeof kServices / sizeof kServices[0] == kBuiltInServiceRows);
// The first 26 rows (codes 0x00 to 0x18, then 0x35) are added through as_AddCommonService, which
// gives them kCommonServiceClass whatever their classId field says. All later rows go through
// as_RegisterService with their own class.
constexpr size_t kCommonRows = 26;

// The rows and names arrays are allocated together with the same capacity. Each added row brings
// at most one new name, so nameCount never passes rowCount, and rowCount never passes capacity.
// numberCount counts distinct internal numbers. error becomes 0xFFFF after a failed growth or a
// clash and turns later adds into no-ops. autoBase is the last number handed out by
// as_AddServiceAutoNumber.
struct Table {
  QxServiceEntry* rows = nullptr;
  const char** names = nullptr;
  uint16_t capacity = 0;
  uint16_t rowCount = 0;
  uint16_t nameCount = 0;
  uint16_t numberCount = 0;
  uint16_t error = 0;
  uint16_t autoBase = kServiceAutoNumberBase;
};

// as_FreeServiceTable resets this to a default Table, which also brings autoBase back to
// kServiceAutoNumberBase and clears error.
Table g;
// Set once the table is complete; look-ups read it without a lock after that.
std::atomic<bool> g_published{false};

// Used for rows added without a name, for a name index outside the name array, and when no name
// has been stored yet.
constexpr const char* kUnknownService = "<Unknown Service>";

// The caller must pass row < rowCount. The name index is checked against nameCount, so a stale
// index gives "<Unknown Service>" instead of reading past the name array.
const char* name_of(uint16_t row) {
  uint16_t index = g.rows[row].nameIndex;
  return index < g.nameCount ? g.names[index] : kUnknownService;
}

// Enlarges both arrays by kServiceTableGrowth rows. The sum is computed in 32 bits, so a capacity
// above 0xFFFF is refused rather than wrapping the 16-bit field. Both new arrays are allocated
// before anything is freed: if either allocation fails, the other is released and the old table
// stays intact. Otherwise the used rows and names are copied and the old blocks are freed with
// their old size.
bool grow() {
  const uint32_t capacity = g.capacity + kServiceTableGrowth;
  if (capacity > 0xFFFF) return false;
  auto* rows = static_cast<QxServiceEntry*>(as_alloc(capacity * sizeof(QxServiceEntry)));
  auto* names = static_cast<const char**>(as_alloc(capacity * sizeof(const char*)));
  if (!rows || !names) {
    if (rows) as_free(rows, capacity * sizeof(QxServiceEntry));
    if (names) as_free(names, capacity * sizeof(const char*));
    return false;
  }
  if (g.rows) {
    std::memcpy(rows, g.rows, g.rowCount * sizeof(QxServiceEntry));
    std::memcpy(names, g.names, g.nameCount * sizeof(const char*));
    as_free(g.rows, g.capacity * sizeof(QxServiceEntry));
    as_free(g.names, g.capacity * sizeof(const char*));
  }
  g.rows = rows;
  g.names = names;
  g.capacity = static_cast<uint16_t>(capacity);
  return true;
}

// Returns the slot of an equal name, adding one if needed. The pointer pass catches a reused
// literal cheaply, and the strcmp pass makes equal text at another address share a slot, so the
// many "Get Instances List" rows keep one name. Only the pointer is stored, so the text must
// outlive the table. There is always room, because as_AddService has already ensured rowCount <
// capacity and nameCount <= rowCount.
uint16_t name_index(const char* name) {
  for (uint16_t i = 0; i < g.nameCount; ++i) {
    if (g.names[i] == name) return i;
  }
  for (uint16_t i = 0; i < g.nameCount; ++i) {
    if (std::strcmp(g.names[i], name) == 0) return i;
  }
  g.names[g.nameCount] = name;
  return g.nameCount++;
}

// The message, logged after an empty line, then the end of the process.
[[noreturn]] void fail(const std::string& message) {
  g.error = 0xFFFF;
  LogTextNewLine("");
  LogTextNewLine(message.c_str());
  as_FatalError(message.c_str());
}

// For example, twice("External Service ", 0x4B) gives "External Service 4b hex  [75 decimal]".
std::string twice(const char* text, unsigned value) {
  // Each number is shown as "%02x hex  [%d decimal]".
  return zc::format("%s%02x hex  [%d decimal]", text, value, value);
}

// Runs with ASLibLock already held, yet as_AddService and as_CheckServiceDefine take it again on
// the same thread, so the lock must allow re-entry. Rows go in array order, which decides what a
// first-match look-up finds. The code and the defined code passed are both s.code, so the define
// check always passes here.
void build_locked() {
  for (size_t i = 0; i < kCommonRows; ++i) {
    as_AddCommonService(kServices[i].code, kServices[i].name, kServices[i].internalNumber);
  }
  for (size_t i = kCommonRows; i < sizeof kServices / sizeof kServices[0]; ++i) {
    const auto& s = kServices[i];
    as_RegisterService(s.code, s.code, s.classId, s.internalNumber, s.name);
  }
}

// Once the table is published, a look-up costs only an acquire load. Otherwise the lock is taken
// and the table is built only if it is still empty, so two threads racing here build it once. The
// release store comes after the build so that lock-free readers see complete rows. After
// as_FreeServiceTable the flag is false again, and the next look-up rebuilds.
void ensure_built() {
  if (g_published.load(std::memory_order_acquire)) return;
  zc::ASLibLock lock;
  if (g.rowCount == 0) build_locked();
  g_published.store(true, std::memory_order_release);
}

// Writes the table listing to the log or the console.
class Listing {
 public:
  explicit Listing(bool toLog) : log_(toLog) {}

  // On the console the line break comes from consoleFormat, which starts a new line before the
  // text; the log side goes through LogTextNewLine.
  void new_line(const std::string& text, const char* consoleFormat = "\n%s") {
    if (log_) {
      LogTextNewLine(text.c_str());
    } else {
      as_ConsolePrintf(consoleFormat, text.c_str());
    }
  }
  // Continues the current line without a break; the class-specific section uses it for the second
  // name of a pair.
  void append(const std::string& text) {
    if (log_) {
      LogText(text.c_str());
    } else {
      as_ConsolePrintf("%s", text.c_str());
    }
  }
  // Ends the common section with a blank line, then writes the heading of the class-specific
  // section.
  void second_heading() {
    if (log_) {
      LogTextNewLine("");
      LogTextNewLine("ASA Varirodove Controller Services");
    } else {
      as_ConsolePrintf("\n\n%s", "ASA Varirodove Controller Services");
    }
  }

 private:
  bool log_;
};

}  // namespace

extern "C" {

// Builds the table from the built-in rows if it has no rows yet, then publishes it. Returns 0, or
// 0xFFFF if a growth failed during this or any earlier add. A clash never gets back here, because
// fail does not return.
uint16_t as_BuildServiceTable() {
  zc::ASLibLock lock;
  if (g.rowCount == 0) build_locked();  // built once: a second build adds nothing
  g_published.store(true, std::memory_order_release);
  return g.error;
}

// Clears the published flag first so the next look-up rebuilds. Then it frees both arrays with the
// capacity they were allocated for and resets every count, error and autoBase.
void as_FreeServiceTable() {
  zc::ASLibLock lock;
  g_published.store(false, std::memory_order_release);
  if (g.rows) as_free(g.rows, g.capacity * sizeof(QxServiceEntry));
  if (g.names) as_free(g.names, g.capacity * sizeof(const char*));
  g = Table{};
}

// Appends one row, and does nothing once error is set. A null name is stored as "<Unknown
// Service>". The arrays grow when full; a failed growth sets error and logs instead of adding. Two
// clash checks then run over all rows, and either ends the process through fail.
void as_AddService(uint16_t externalCode, const char* name, uint16_t classId, uint16_t internalNumber) {
  zc::ASLibLock lock;
  if (g.error) return;
  if (!name) name = kUnknownService;
  if (g.rowCount >= g.capacity && !grow()) {
    g.error = 0xFFFF;
    LogTextNewLine("ERROR: No memory for the CIP Service Table!");
    return;
  }
  bool number_known = false;
  for (uint16_t i = 0; i < g.rowCount; ++i) {
    const QxServiceEntry& r = g.rows[i];
    // A (code, class) pair may appear only once. For example, a second row for 0x4C with class
    // 0x6A clashes with "Read", whatever its internal number.
    if (r.externalCode == externalCode && r.classId == classId) {
      fail("Duplicate CIP Service (External) Entry\r\n\r\n" + twice("External Service ", externalCode) + "\r\n" +
           twice("with CIP Class Number ", classId) + "\r\n" +
           twice("already assigned to Internal Service ", r.internalNumber) + "\r\n" + "with Service Name -- \"" +
           name_of(i) + "\"\r\n\r\n" + twice("Cannot set Internal Service ", internalNumber) + "\r\n" +
           twice("to External Service ", externalCode) + "\r\n" + twice("and CIP Class Number ", classId) + "\r\n" +
           "with Service Name -- \"" + name + "\"\r\n\r\n" +
           "Cannot assign same External Service and CIP Class Number\r\n" +
           "to more than one Internal Service Number.\r\n" +
           "All External Services must be assigned a unique CIP Class Number!        ");
    }
  }
  // An internal number already present is accepted only on the same external code with a different
  // class. Internal 59 on 0x4C for class 0x6C passes after 0x4C with class 0x6A, but 59 on 0x4D
  // fails. Such a repeat leaves numberCount unchanged, which is how it counts distinct numbers.
  for (uint16_t i = 0; i < g.rowCount; ++i) {
    const QxServiceEntry& r = g.rows[i];
    if (r.internalNumber != internalNumber) continue;
    number_known = true;
    if (r.externalCode != externalCode || r.classId == classId) {
      fail("Duplicate CIP Service (Internal) Entry\r\n\r\n" + twice("Internal Service ", internalNumber) + "\r\n" +
           twice("already assigned to External Service ", r.externalCode) + "\r\n" +
           twice("and CIP Class Number ", r.classId) + "\r\n" + "with Service Name -- \"" + name_of(i) + "\"\r\n\r\n" +
           twice("Cannot assign Internal Service ", internalNumber) + "\r\n" +
           twice("to External Service ", externalCode) + "\r\n" + twice("and CIP Class Number ", classId) + "\r\n" +
           "with Service Name -- \"" + name + "\"\r\n\r\n" +
           "Internal Service Numbers must be unique and can be assigned\r\n" +
           "to only one External Service Number and CIP Class Number pair!        ");
    }
  }
  if (!number_known) ++g.numberCount;
  QxServiceEntry& row = g.rows[g.rowCount];
  row.externalCode = externalCode;
  row.internalNumber = internalNumber;
  row.classId = classId;
  // Rows keep a name index rather than the pointer, so equal names are stored once.
  row.nameIndex = name_index(name);
  ++g.rowCount;
}

// The row gets kCommonServiceClass; look-ups of codes below the class-specific range ignore the
// class anyway.
void as_AddCommonService(uint16_t externalCode, const char* name, uint16_t internalNumber) {
  as_AddService(externalCode, name, kCommonServiceClass, internalNumber);
}

// Returns 0 without locking when the code matches its define. A mismatch is fatal: the lock is
// taken, and fail logs both numbers and does not return, so no nonzero value ever comes back.
uint16_t as_CheckServiceDefine(uint16_t externalCode, uint16_t definedCode, uint16_t classId, const char* name) {
  if (externalCode == definedCode) return 0;
  zc::ASLibLock lock;
  fail("Bad CIP Service (External) Entry\r\n\r\n" + twice("External Service Number ", externalCode) +
       " does not match\r\n" + twice("External Service Define ", definedCode) + " for\r\n" +
       twice("CIP Class Number ", classId) + " and\r\n" + "Service Name -- \"" + (name ? name : "") + "\"\r\n");
}

// Checks error under the lock and then releases it, since as_CheckServiceDefine and as_AddService
// each lock on their own; as_AddService also checks error again. The row is added only after the
// code matches its define.
void as_RegisterService(uint16_t externalCode, uint16_t definedCode, uint16_t classId, uint16_t internalNumber,
                        const char* name) {
  {
    zc::ASLibLock lock;
    if (g.error) return;
  }
  if (as_CheckServiceDefine(externalCode, definedCode, classId, name) == 0) {
    as_AddService(externalCode, name, classId, internalNumber);
  }
}

// Takes the next number under the lock, so concurrent callers get distinct numbers. The first call
// after a build or reset gets kServiceAutoNumberBase + 1. The number stays used even if the add
// that follows is ignored.
void as_AddServiceAutoNumber(uint16_t externalCode, const char* name, uint16_t classId) {
  uint16_t number;
  {
    zc::ASLibLock lock;
    if (g.error) return;
    number = ++g.autoBase;
  }
  as_AddService(externalCode, name, classId, number);
}

// Codes below kFirstClassSpecificCode match on the code alone and return the first row in table
// order, so the common rows added first win. Higher codes need a nonzero classKnown and an exact
// class match. A result of 0 means no row was found, and it is also the internal number of code
// 0x00.
uint16_t as_LookupInternalService(uint16_t classKnown, uint16_t classId, uint16_t externalCode) {
  ensure_built();
  if (externalCode < kFirstClassSpecificCode) {
    for (uint16_t i = 0; i < g.rowCount; ++i) {
      if (g.rows[i].externalCode == externalCode) return g.rows[i].internalNumber;
    }
    return 0;
  }
  if (!classKnown) return 0;
  for (uint16_t i = 0; i < g.rowCount; ++i) {
    if (g.rows[i].externalCode == externalCode && g.rows[i].classId == classId) return g.rows[i].internalNumber;
  }
  return 0;
}

// Bit 7 is dropped so that a reply byte maps like its request: 0xCC becomes 0x4C. The class is
// always treated as known, and a null byte gives code 0.
uint16_t as_GetInternalServiceNumber(uint16_t classId, const uint8_t* serviceByte, uint16_t* externalCode) {
  const uint16_t code = serviceByte ? (serviceByte[0] & 0x7F) : 0;
  if (externalCode) *externalCode = code;
  return as_LookupInternalService(1, classId, code);
}

// Masking with 0xBF clears bit 6, the reply flag of a PCCC command byte, so 0x4A is read as 0x0A.
// Only 0x0A and 0x0B, the connected and unconnected service commands, carry a CIP service byte,
// and it sits right after the PCCC header. If the header reaches the end of the packet, the result
// is 0. The class comes from the log context, which also says whether it is known.
uint16_t as_GetPCCCInternalService(const uint8_t* packet, uint16_t length, uint16_t* externalCode) {
  if (externalCode) *externalCode = 0;
  if (!packet || length < 1) return 0;
  const uint8_t command = packet[0] & 0xBF;
  if (command != 0x0A && command != 0x0B) return 0;
  const uint16_t at = as_GetPCCCHeaderSize(packet);
  if (at >= length) return 0;
  const uint16_t code = packet[at] & 0x7F;
  if (externalCode) *externalCode = code;
  ensure_built();
  zc::ASLibLock lock;
  uint16_t classId = 0;
  uint16_t known = as_GetLogContextClass(&classId);
  return as_LookupInternalService(known, classId, code);
}

// Parses like as_GetPCCCInternalService, but records the packet target first, even for null or
// short input. A packet that is not 0x0A or 0x0B leaves the code at 0. The log-context class is
// used whether or not it is known.
const char* as_GetPCCCServiceName(const uint8_t* packet, uint16_t length) {
  as_RecordPacketTarget(packet, length);
  uint16_t code = 0;
  if (packet && length >= 1) {
    const uint8_t command = packet[0] & 0xBF;
    const uint16_t at = as_GetPCCCHeaderSize(packet);
    if ((command == 0x0A || command == 0x0B) && at < length) code = packet[at] & 0x7F;
  }
  uint16_t classId = 0;
  as_GetLogContextClass(&classId);
  return as_GetServiceName(classId, code);
}

// Codes below 0x40 match on the code alone, while higher ones need the class as well. For example,
// class 0x6C with code 0x4C gives "Read", but class 0x6B with code 0x4C finds nothing. With no
// match, the first stored name is returned, which after the built-in load is "<Unknown Service>".
const char* as_GetServiceName(uint16_t classId, uint16_t externalCode) {
  ensure_built();
  for (uint16_t i = 0; i < g.rowCount; ++i) {
    const QxServiceEntry& r = g.rows[i];
    if (r.externalCode == externalCode && (externalCode < 0x40 || r.classId == classId)) return name_of(i);
  }
  return g.nameCount ? g.names[0] : kUnknownService;
}

// as_AddService lets an internal number map to only one external code, so the first row found is
// enough. Returns 0 when the number is absent.
uint16_t as_GetServiceCode(uint16_t internalNumber) {
  ensure_built();
  for (uint16_t i = 0; i < g.rowCount; ++i) {
    if (g.rows[i].internalNumber == internalNumber) return g.rows[i].externalCode;
  }
  return 0;
}

// Unlike the other look-ups, this does not build the table, so it returns null before a build as
// well as for an unknown number.
const char* as_GetInternalServiceName(uint16_t internalNumber) {
  for (uint16_t i = 0; i < g.rowCount; ++i) {
    if (g.rows[i].internalNumber == internalNumber) return name_of(i);
  }
  return nullptr;
}

uint32_t as_GetServiceTableCapacity() {
  zc::ASLibLock lock;
  return g.capacity;
}

// *count is in/out: on entry it gives the room in out (taken as 0 when out is null), and on return
// it holds the number of distinct internal numbers. With too little room, the first numbers in
// table order are copied unsorted and -1 is returned; a null out therefore just asks for the
// count. A debug checkpoint fires if the distinct count disagrees with numberCount.
int16_t as_ListInternalServices(uint16_t* out, uint16_t* count) {
  if (!count) return -1;
  const uint16_t room = out ? *count : 0;
  // The distinct numbers in table order, with the code of each.
  std::vector<uint16_t> numbers;
  std::vector<uint16_t> codes;
  for (uint16_t i = 0; i < g.rowCount; ++i) {
    const uint16_t n = g.rows[i].internalNumber;
    if (std::find(numbers.begin(), numbers.end(), n) != numbers.end()) continue;
    numbers.push_back(n);
  }
  if (numbers.size() != g.numberCount) as_DebugCheckpoint("STEP; SHOW CALLS");
  *count = static_cast<uint16_t>(numbers.size());
  if (numbers.size() > room) {
    if (out) std::copy_n(numbers.begin(), room, out);
    return -1;
  }
  // Numbers are sorted with as_SortWords before their codes are looked up, so codes[i] always
  // belongs to numbers[i].
  as_SortWords(numbers.data(), static_cast<uint16_t>(numbers.size()));
  for (uint16_t n : numbers) codes.push_back(as_GetServiceCode(n));
  // Each number not yet taken, then every other untaken one of its code.
  std::vector<bool> taken(numbers.size(), false);
  std::vector<uint16_t> grouped;
  // Keeps the sorted order of first appearances but pulls every later number with the same code up
  // behind it. For example, numbers 10, 11, 12 with codes 0x4B, 0x4C, 0x4B come out as 10, 12, 11.
  // The display relies on this to keep each code's names together.
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (taken[i]) continue;
    taken[i] = true;
    grouped.push_back(numbers[i]);
    for (size_t j = i + 1; j < numbers.size(); ++j) {
      if (!taken[j] && codes[j] == codes[i]) {
        taken[j] = true;
        grouped.push_back(numbers[j]);
      }
    }
  }
  if (grouped.size() != numbers.size()) as_DebugCheckpoint("STEP; SHOW CALLS");
  std::copy(grouped.begin(), grouped.end(), out);
  return 0;
}

// The buffer is sized to the capacity, which is never smaller than the distinct-number count; the
// 1 covers an unallocated table. If the listing call fails, nothing is shown.
void as_DisplayServiceTable(const uint16_t* skip, uint16_t skipCount, uint16_t toLog) {
  std::vector<uint16_t> numbers(g.capacity ? g.capacity : 1);
  uint16_t count = static_cast<uint16_t>(numbers.size());
  if (as_ListInternalServices(numbers.data(), &count) != 0) return;
  CommLogFileCriticalSection lf;
  Listing out(toLog != 0);
  if (toLog) {
    LogTextNewLine("ASA Common Services");
  } else {
    as_ConsolePrintf("\n%s", "ASA Common Services");
  }
  std::string line;
  bool second = false;
  uint16_t last_code = 0xFFFF;
  int column = 1;
  for (uint16_t k = 0; k < count; ++k) {
    const uint16_t code = as_GetServiceCode(numbers[k]);
    // Rows whose code is 0 are left out, and skip lists further external codes to leave out.
    if (code == 0) continue;
    if (skip && std::find(skip, skip + skipCount, code) != skip + skipCount) continue;
    const char* name = as_GetInternalServiceName(numbers[k]);
    if (!name) name = kUnknownService;
    // The first code above 0x4A ends the common section: the pending line is flushed and the
    // class-specific heading is written. Every later code then uses the two-column layout.
    if (code > 0x4A && !second) {
      if (!line.empty()) out.new_line(line);
      line.clear();
      out.second_heading();
      second = true;
    }
    // In the common section, items "xx name" are joined by two spaces, and a line is flushed
    // before it would reach 80 characters. An item that reaches 80 characters by itself still gets
    // a line of its own.
    if (!second) {
      const std::string item = zc::format("%02x %s", code, name);
      const std::string longer = line.empty() ? item : line + "  " + item;
      if (longer.size() >= 80 && !line.empty()) {
        out.new_line(line);
        line = item;
      } else {
        line = longer;
      }
      continue;
    }
    // The class-specific section puts two names per line. A new code starts a line with "xx name"
    // padded to 40 columns, and later names of that code alternate between being appended and
    // starting an indented, padded line. For example, 4c with Forward Open, Read and Issue
    // Password gives "4c Forward Open" followed by "   Read", then "   Issue Password" on the next
    // line.
    if (code != last_code) {
      out.new_line(zc::format("%-40s", zc::format("%02x %s", code, name).c_str()), "\n%s");
      last_code = code;
      column = 2;
    } else if (column == 1) {
      out.new_line(zc::format("%-40s", (std::string("   ") + name).c_str()), "\n%s");
      column = 2;
    } else {
      out.append(std::string("   ") + name);
      column = 1;
    }
  }
  // Flushes the last line of the common section; class-specific lines are written as they go.
  if (!line.empty()) out.new_line(line);
}

void as_DisplayAsaScns(const uint16_t* skip, uint16_t skipCount) { as_DisplayServiceTable(skip, skipCount, 0); }
void abm_as_DisplayAsaScns(const uint16_t* skip, uint16_t skipCount) { as_DisplayAsaScns(skip, skipCount); }

// Writes the raw rows in table order while holding both the log file section and the table lock.
// The internal number and class are printed in decimal and the external code in hex.
void as_DumpServiceTable() {
  CommLogFileCriticalSection lf;
  zc::ASLibLock lock;
  LogTextNewLine("");
  if (g.rowCount == 0) {
    LogTextNewLine("No CIP Services defined! ");
    return;
  }
  LogTextNewLine("Entry Internal/External Class NameIndex Service Name");
  for (uint16_t i = 0; i < g.rowCount; ++i) {
    const QxServiceEntry& r = g.rows[i];
    LogTextNewLine(zc::format("%5d    %4d     %02x    %4d     %3d    %s", i, r.internalNumber, r.externalCode,
                              r.classId, r.nameIndex, name_of(i))
                       .c_str());
  }
}

// Self-test: the second add reuses internal number 200 on code 0x4C, which triggers the internal
// clash report in as_AddService.
void as_TestDuplicateInternalEntry() {
  static const char* kName = "Testing Duplicate Internal Entry";
  as_AddService(0x4B, kName, 100, 200);
  as_AddService(0x4C, kName, 100, 200);
  {
    zc::ASLibLock lock;
    // Clears error so that the following adds are not ignored.
    g.error = 0;
  }
  as_AddService(0x4D, kName, 101, 200);
  as_AddService(0x4E, kName, 102, 200);
}

// Self-test: the second add repeats code 0x4B with class 100, which triggers the external clash
// report.
void as_TestDuplicateExternalEntry() {
  static const char* kName = "Testing Duplicate External Entry";
  as_AddService(0x4B, kName, 100, 200);
  as_AddService(0x4B, kName, 100, 201);
  {
    zc::ASLibLock lock;
    g.error = 0;
  }
  as_AddService(0x4B, kName, 100, 202);
  as_AddService(0x4B, kName, 100, 203);
}

// Self-test: the second call passes code 0x4C against define 0x4B, which triggers the bad-define
// report in as_CheckServiceDefine.
void as_TestBadExternalEntry() {
  static const char* kName = "Testing Bad External Entry";
  as_RegisterService(0x4B, 0x4B, 0x64, 200, kName);
  as_RegisterService(0x4C, 0x4B, 0x64, 201, kName);
}

// Adds 220 rows to force growth: ten per code from 0x4B to 0x60, each with its own class (10 + n)
// and internal number (1 + n). The capacity is logged before and after. The names live in static
// storage because the table keeps only their pointers, and each name differs, so every row also
// takes a name slot.
void as_TestTooManyEntries() {
  static char names[220][128];
  LogTextNewLine(zc::format("Number Allocated Entries are %u and Allocation Size is %d", as_GetServiceTableCapacity(),
                            kServiceTableGrowth)
                     .c_str());
  for (int i = 0; i < 220; ++i)
    std::snprintf(names[i], sizeof names[i], "Testing Too Many Entries -- Number %d", i + 1);
  for (int code = 0; code < 22; ++code) {
    for (int k = 0; k < 10; ++k) {
      const int n = code * 10 + k;
      as_AddService(static_cast<uint16_t>(0x4B + code), names[n], static_cast<uint16_t>(10 + n),
                    static_cast<uint16_t>(1 + n));
    }
  }
  as_DumpServiceTable();
  LogTextNewLine(zc::format("Number Allocated Entries are %u and Allocation Size is %d", as_GetServiceTableCapacity(),
                            kServiceTableGrowth)
                     .c_str());
}

}  // extern "C"

namespace zc {

// Takes a snapshot under the lock: rows, distinct names, distinct internal numbers and the error
// word.
ServiceTableCounts service_table_counts() {
  ASLibLock lock;
  return {g.rowCount, g.nameCount, g.numberCount, g.error};
}

// Copies row index and its name under the lock, and returns false past rowCount. Does not build
// the table.
bool service_table_row(uint16_t index, QxServiceEntry* row, const char** name) {
  ASLibLock lock;
  if (index >= g.rowCount) return false;
  if (row) *row = g.rows[index];
  if (name) *name = name_of(index);
  return true;
}

}  // namespace zc
