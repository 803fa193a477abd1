"""Independent readers of the stored trend files, for the soak checkers.

Written from the byte layouts stated in formats/tbt_format.h (ring file),
formats/tbs_format.h (stream file) and formats/tbc_format.h (container), with
no code of the system: the soak runs check the system's files and readers
against these. All numbers are little-endian, texts UTF-16LE zero-padded.
"""

import struct

# ---------------------------------------------------------------------------
# Ring file (.TBT)
TBT_MAGIC = 0x01544254
HEADER_SIZE = 9588
SLOT_TEXT_BYTES = 512
RECORD_HEAD = 12
ENTRY_SIZE = 6

TYPE_SIGNED, TYPE_FLOAT, TYPE_UNSIGNED, TYPE_BOOL = 1, 2, 3, 4


class FormatError(Exception):
    pass


def u16_text(b, off, size):
    raw = b[off:off + size]
    units = []
    for k in range(0, len(raw) - 1, 2):
        u = raw[k] | raw[k + 1] << 8
        if u == 0:
            break
        units.append(raw[k:k + 2])
    return b"".join(units).decode("utf-16-le", errors="replace")


def i32(b, off):
    return struct.unpack_from("<i", b, off)[0]


def u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def u16(b, off):
    return struct.unpack_from("<H", b, off)[0]


def i64(b, off):
    return struct.unpack_from("<q", b, off)[0]


def f64(b, off):
    return struct.unpack_from("<d", b, off)[0]


class Record:
    """One trend record: countdown (values still missing), time, entries."""

    __slots__ = ("countdown", "time", "entries", "raw")

    def __init__(self, raw, entries):
        if len(raw) < RECORD_HEAD + ENTRY_SIZE * entries:
            raise FormatError("record cut short")
        self.raw = bytes(raw)
        self.countdown = i32(raw, 0)
        self.time = f64(raw, 4)
        self.entries = [
            (raw[RECORD_HEAD + ENTRY_SIZE * i], raw[RECORD_HEAD + ENTRY_SIZE * i + 1],
             u32(raw, RECORD_HEAD + ENTRY_SIZE * i + 2)) for i in range(entries)
        ]


class Ring:
    """A copy of a ring file's bytes, checked against its own header."""

    def __init__(self, b):
        if len(b) < HEADER_SIZE:
            raise FormatError("ring file shorter than its header")
        if u32(b, 0) != TBT_MAGIC:
            raise FormatError("not a ring file (magic %08x)" % u32(b, 0))
        self.b = b
        self.records = i32(b, 170)
        self.slots = i32(b, 174)
        self.used_slots = i32(b, 178)
        self.rate_us = i32(b, 182)
        self.filled = i32(b, 190)
        self.oldest = i32(b, 194)
        self.record0 = i32(b, 198)
        self.first_time = f64(b, 202)
        self.keep_minutes = i32(b, 210)
        self.file_size = u32(b, 226)
        if self.slots <= 0 or self.records <= 0:
            raise FormatError("ring geometry %d slots, %d records" % (self.slots, self.records))
        self.record_size = RECORD_HEAD + ENTRY_SIZE * self.slots
        if self.record0 != HEADER_SIZE + 2 * SLOT_TEXT_BYTES * self.slots:
            raise FormatError("record 0 at %d, not after the slot texts" % self.record0)
        need = self.record0 + self.records * self.record_size
        if need != len(b) or self.file_size != len(b):
            raise FormatError("ring size %d, header says %d, geometry %d" % (len(b), self.file_size, need))
        if not (0 <= self.filled <= self.records) or not (-1 <= self.oldest < self.records):
            raise FormatError("ring counters filled %d oldest %d" % (self.filled, self.oldest))

    def name_slot(self, i):
        return u16_text(self.b, HEADER_SIZE + SLOT_TEXT_BYTES * i, SLOT_TEXT_BYTES)

    def columns_in_use(self):
        """(slot, name) of the slots whose name is neither empty nor starts with a blank."""
        out = []
        for i in range(self.slots):
            n = self.name_slot(i)
            if n and not n.startswith(" "):
                out.append((i, n))
        return out

    def record_bytes(self, index):
        off = self.record0 + index * self.record_size
        return self.b[off:off + self.record_size]

    def record(self, index):
        return Record(self.record_bytes(index), self.slots)


# ---------------------------------------------------------------------------
# Stream file (.TBS)
TBS_MAGIC = 0x02544453
OUTPUT_MASK = 0x3F  # raw, average, minimum, maximum, first, last

OP_OFFSET = 8910  # the operation copy inside a capture header
OP_CAPTURE_SIZE = 4
OP_OUTPUTS = 8


def output_count(bits):
    # The output bits that name an output kind; none counts as one output.
    n = bin(bits & OUTPUT_MASK).count("1")
    return n if n else 1


class Capture:
    __slots__ = ("offset", "columns", "items", "capacity", "filled", "oldest", "rate_us", "record_offset",
                 "first_record_time", "capture_start", "capture_end", "end_trigger_time", "captures", "next",
                 "prev", "own", "outputs", "ring_mode", "record_size", "spin", "pre", "post", "stream_name",
                 "control_system")


def record_size_for(columns, outputs):
    if outputs <= 1:
        return RECORD_HEAD + ENTRY_SIZE * columns
    if columns < 2:
        return 0
    return ENTRY_SIZE * outputs * (columns - 2) + 24


def capture_at(b, off):
    if off < 0 or off + HEADER_SIZE > len(b):
        raise FormatError("capture header at %d past the end (%d bytes)" % (off, len(b)))
    if u32(b, off) != TBS_MAGIC:
        raise FormatError("no stream-file magic at %d" % off)
    c = Capture()
    c.offset = off
    c.control_system = u16_text(b, off + 8, 162)
    c.capacity = u32(b, off + 170)
    c.columns = u32(b, off + 174)
    c.items = u32(b, off + 178)
    c.rate_us = u32(b, off + 182)
    c.spin = u32(b, off + 186)
    c.filled = u32(b, off + 190)
    c.oldest = i32(b, off + 194)
    c.record_offset = u32(b, off + 198)
    c.first_record_time = f64(b, off + 202)
    c.stream_name = u16_text(b, off + 210, 162)
    c.end_trigger_time = f64(b, off + 638)
    c.pre = i32(b, off + 646)
    c.post = i32(b, off + 650)
    c.capture_start = f64(b, off + 9446)
    c.capture_end = f64(b, off + 9454)
    c.captures = u16(b, off + 9462)
    c.next = i64(b, off + 9464)
    c.prev = i64(b, off + 9472)
    c.own = i64(b, off + 9480)
    c.ring_mode = i32(b, off + OP_OFFSET + OP_CAPTURE_SIZE) > 0
    c.outputs = output_count(u32(b, off + OP_OFFSET + OP_OUTPUTS))
    c.record_size = record_size_for(c.columns, c.outputs)
    if c.record_offset != HEADER_SIZE + 2 * SLOT_TEXT_BYTES * c.columns:
        raise FormatError("capture at %d: record offset %d for %d columns" % (off, c.record_offset, c.columns))
    if c.record_size == 0:
        raise FormatError("capture at %d: no record size" % off)
    if c.filled > c.capacity and c.ring_mode:
        raise FormatError("capture at %d: %d records filled, capacity %d" % (off, c.filled, c.capacity))
    return c


def capture_records(b, c):
    """The records of a capture in order (oldest first), as the header counts them."""
    out = []
    entries = (c.record_size - RECORD_HEAD) // ENTRY_SIZE
    for k in range(c.filled):
        idx = (c.oldest + k) % c.capacity if c.ring_mode else k
        roff = c.offset + c.record_offset + idx * c.record_size
        if roff + c.record_size > len(b):
            raise FormatError("capture at %d: record %d past the end of the file" % (c.offset, k))
        out.append(Record(b[roff:roff + c.record_size], entries))
    return out


def stream_chain(b):
    """Every capture of a stream file's chain, checked link by link."""
    caps = []
    off, prev = 0, -1
    while True:
        c = capture_at(b, off)
        if c.own != off or c.prev != prev:
            raise FormatError("capture at %d: own offset %d, previous %d (expected %d)" % (off, c.own, c.prev, prev))
        caps.append(c)
        if c.next == -1:
            break
        if len(caps) >= max(1, caps[0].captures):
            raise FormatError("chain longer than the %d captures the first header counts" % caps[0].captures)
        if c.next < off + c.record_offset or c.next > len(b):
            raise FormatError("capture at %d: next header at %d" % (off, c.next))
        prev, off = off, c.next
    if len(caps) != caps[0].captures:
        raise FormatError("first header counts %d captures, the chain holds %d" % (caps[0].captures, len(caps)))
    return caps


# ---------------------------------------------------------------------------
# Container (.TBC)
TBC_MAGIC = 0x0443544E
TBC_HEAD = 8
TBC_ENTRY = 1008


class ContainerEntry:
    __slots__ = ("index", "path", "control_system", "stream_name", "deleted", "rate_us", "columns", "filled",
                 "start_time", "end_time", "size_mb", "record_offset")


def container_entries(b):
    if len(b) < TBC_HEAD or u32(b, 0) != TBC_MAGIC:
        raise FormatError("not a container")
    out = []
    for k in range((len(b) - TBC_HEAD) // TBC_ENTRY):
        o = TBC_HEAD + k * TBC_ENTRY
        e = ContainerEntry()
        e.index = k
        e.path = u16_text(b, o, 512)
        e.control_system = u16_text(b, o + 512, 162)
        e.stream_name = u16_text(b, o + 674, 162)
        e.deleted = u32(b, o + 960)
        e.rate_us = u32(b, o + 964)
        e.columns = u32(b, o + 968)
        e.filled = u32(b, o + 972)
        e.start_time = f64(b, o + 976)
        e.end_time = f64(b, o + 984)
        e.size_mb = f64(b, o + 992)
        e.record_offset = f64(b, o + 1000)
        out.append(e)
    return out, (len(b) - TBC_HEAD) % TBC_ENTRY
