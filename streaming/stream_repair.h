// Captures that their writer left before their end (the host was killed or
// crashed while they ran), and their repair.
//
// A capture writes its stream file in this order: the header and name area
// when it starts, then its container entry (0 records, end 0); then, block
// by block in block mode, the records and after them the header's counts
// and end time; at its end the header, then the entry. Whatever point a
// capture stops at, its header and entry claim no record the file lacks,
// but the entry still says 0 records and no end, and the header lacks what
// only the end writes (pre- and post-samples) and may keep its spin word
// set or count fewer records than reached the file.
//
// The repair finishes such a capture from what its stream file holds, the
// way the capture's end would have: the records that are there in order
// (complete records with rising times), the header's counts, times, end
// trigger, pre- and post-samples and spin word set to them and written
// first, then the entry rewritten from the header. A stream file that is no
// longer there gets its entry marked deleted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace zq::stream {

// The message of the error-log line that notes a repaired capture.
inline constexpr int32_t kIdsCaptureRepaired = 496;
inline constexpr char16_t kCaptureRepairedText[] =
    u"Interrupted capture repaired - Its header and container entry now match the records in its file.";

// While a capture writes its stream file, its handle holds an exclusive lock
// on one byte far past any data of the file (no reader ever locks there);
// the lock goes with the handle, or with the process that held it. A repair
// leaves a file alone while a live capture, in any process, holds it.
// Takes the lock without waiting; false when someone else holds it.
bool hold_stream_file(HANDLE file);

struct RepairedCapture {
  std::u16string container;    // the container that lists the capture
  std::u16string stream_file;  // its stream file, as the entry names it
  uint32_t records = 0;        // records the file holds, as the header and entry now count them
  bool dropped = false;        // the file was gone: the entry is marked deleted
};

// Repairs every interrupted capture of control system `control_system`
// listed by the containers (*.TBC) of `folder`: entries of that control
// system, not deleted and never updated since their capture started (size 0),
// whose stream file lies in the same folder and no live capture holds. A
// container, stream file or header that is not what streaming writes is left
// as it is. Returns the captures repaired.
std::vector<RepairedCapture> repair_interrupted_captures(std::u16string_view folder,
                                                         std::u16string_view control_system);

}  // namespace zq::stream
