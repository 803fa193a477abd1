// The controller service set of a simulated controller, installed on its
// message router: the file manager (cip_files.h), the controller object
// (class 0x8E), reset and power cycle, programs with their routines' code
// regions (class 0x68 with 0x6D below it), the change log (class 0xAC), tag
// mapping (class 0x70) and instance lists (classes 0x7F and 0x6C).
//
// Restart: Reset of the identity object (class 1, service 0x05) and the
// second power-cycle request (class 0x8A service 0x4D with the five bytes
// 4E 03 00 00 00; the first, with the byte 0x86, is only acknowledged) are
// answered, then the controller restarts: the restart callback runs (the
// device drops its connections), open files close, and every request
// answers general status 2 (resource unavailable) until the restart delay
// has passed on the platform clock.
//
// Controller object (instance 1): 0x06 Start and 0x07 Stop (mode attribute
// 0x0A: 1 run, 0 program), 0x50 key switch (u16), 0x55 Transaction Start (u32
// id), 0x59 Commit (u32 id; another id answers 0x0C), 0x57 Abort, 0x58 Poll,
// 0x5C Register Connection (u32 total, u32 offset, bytes; pieces in order),
// 0x5D Store Controller Log, 0x5E Create Controller Log Entry (176 bytes),
// 0x5F Add Controller Log Force, 0x63 Register Operator Identity (u32), 0x56
// Get Memory Block Address (u16 selector: u32), 0x4E Create ACD File (u32
// size), 0x4F Read ACD File Size (u32), Get Attribute List 0x03 of
// attributes 0x0A, 0x0D, 0x14, 0x1A.
//
// Routines (class 0x68 program, class 0x6D routine): 0x4C Read Regions (u16
// start, u16 count (0: to the end), u16 resume word): a u32 address word,
// then the code words of the regions in order; a region is a run of u32
// words whose last word has top byte 0x7D. A range past the last region
// answers 0xFF with extended status 0x2105; a reply the transport cuts
// answers status 6, and the continuation (start moved to the last region
// finished, resume word = 1 + words of the next region already sent)
// carries on behind the words sent. 0x4D Insert and 0x4E Remove regions
// edit the list (Insert: u32 program, u32 position, u16, u32, u8, u16 n, n
// pairs of u32 that become the region's words; Remove: u32 program, u16
// position, u16 count, u32, u8). Program: Set Attribute List 0x04 of
// attribute 0x13 (u8: 0 run, 1 stop) and 0x0B (u16 test edits); 0x4F
// Accept / Cancel edits to a routine.
//
// Change log (class 0xAC, revision 3, instance 1): every start, stop,
// program change, region edit and transaction adds a 16-byte entry (u16
// operation, u16 class, u16 instance, u16 routine, u16 rung, u16 0, u32
// sequence). 0x4C Read (u16 first index, u16 count): u16 ending index, u16
// generation, the entries; 0x4D Search / 0x4E Expanded Search (u16 operation,
// u16 from index): u16 index of the first matching entry (0xFF/0x2105 none).
// Reset 0x05 empties it and moves the generation.
//
// Tag mapping (class 0x70, instance 1 and on): entries are encoded tag paths
// (u8 word count, that many u16 words). 0x56 Add (two paths), 0x57 Delete
// (two paths), 0x59 Modify (old pair, new pair), 0x58 Get Tag Mapping List
// (u16 start mapping): whole mappings from the start, status 6 while more
// remain.
//
// Instance lists: service 0x4B at (class, instance N) answers the instance
// numbers from N on as u32, status 6 while more remain; Get Attribute List
// of an instance answers u16 count, u16 attribute, u16 status, u32 value.
//
// Template data (class 0x6C, a listed instance): udt_code_size bytes, at
// first udt_code_byte(instance, offset). 0x4C Read (u32 offset, u16 length)
// answers the bytes from the offset, as many as the reply carries, status 6
// while some remain; 0x4D Write (u32 offset, u16 length, the bytes) stores
// them. A range past the end answers 0x05 (extended 0x0012).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "simulator/cip_files.h"
#include "simulator/cip_router.h"

namespace zq::sim {

inline constexpr uint16_t kClassController = 0x8E;
inline constexpr uint16_t kClassPowerCycle = 0x8A;
inline constexpr uint16_t kClassProgram = 0x68;
inline constexpr uint16_t kClassRoutine = 0x6D;
inline constexpr uint16_t kClassChangeLog = 0xAC;
inline constexpr uint16_t kClassTagMapping = 0x70;
inline constexpr uint16_t kClassBif = 0x7F;
inline constexpr uint16_t kClassUdtCode = 0x6C;
inline constexpr uint16_t kChangeLogRevision = 3;
inline constexpr uint16_t kExtEndOfRegions = 0x2105;

// One instance of a listed class: its number, the listed attribute's value
// and the status its read answers (nonzero: the read fails).
struct ListedInstance {
  uint32_t instance = 0;
  uint32_t value = 0;
  uint8_t status = 0;
};

struct ControllerServicesConfig {
  uint32_t restart_delay_ms = 3000;
  // Routines: (program, routine) -> region word lists.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<std::vector<uint32_t>>> routines;
  std::vector<ListedInstance> bif;       // class 0x7F, attribute 2
  std::vector<ListedInstance> udt_code;  // class 0x6C, attribute 7
  uint32_t udt_code_size = 65536;        // template data bytes of each udt_code instance
};

// The template data byte at `offset` of a template instance before any write.
inline uint8_t udt_code_byte(uint32_t instance, uint32_t offset) {
  return static_cast<uint8_t>((offset * 7u + instance * 31u + (offset >> 8)) & 0xFF);
}
inline constexpr uint16_t kExtRangeOutsideTemplate = 0x0012;

// A routine of `count` regions of two to six words.
ZQSIM_API std::vector<std::vector<uint32_t>> make_regions(uint32_t count);
// The default: program 1 routine 1 with 120 regions, three BIF and two UDT instances.
ZQSIM_API ControllerServicesConfig default_controller_services();

class ZQSIM_API ControllerServices {
 public:
  ControllerServices(const ControllerServicesConfig& config, std::function<void()> on_restart);
  ~ControllerServices();
  ControllerServices(const ControllerServices&) = delete;
  ControllerServices& operator=(const ControllerServices&) = delete;

  // Adds the objects to `router` (the identity object is wrapped for Reset)
  // and gates it while restarting.
  void install(MessageRouter& router);
  std::shared_ptr<FileManager> files() const;
  // Restarts now (as a power cycle does).
  void restart();
  bool restarting() const;
  uint32_t restarts() const;
  bool running() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zq::sim
