#!/usr/bin/env python3
"""Capture kill soak.

Cycles of: start the trend server on the simulated plant with two streaming
objects whose triggers fire often (the drives' sines: each captures about
10 s of every 20 s, one in blocks and one in a ring of 50 records), kill -9
the trend server at a random moment while a capture is being written,
start it again (trending's start repairs the interrupted captures), let it
run a few seconds, stop it cleanly, then check every container (.TBC) and
stream file (.TBS) of the data folder with an independent reader
(trendfiles.py):

  - every stream file's capture chain is sound, each header's record count
    lies in the file, its records are complete with rising times, and its
    start (capture start and first record time) and end times are its first
    and last record's; the spin word is free;
  - every container entry that is not deleted names a stream file that is
    there, with the header's record count, start and end time, rate,
    columns, record offset and size, and is no longer an entry of a running
    capture (size 0);
  - every stream file is listed by a container.

    tests/soak/capture_kill_soak.py [--cycles 20] [--build build/release] [--seed N] [--keep]

Exit status 0 when every check of every cycle passed.
"""

import argparse
import glob
import os
import random
import struct
import sys
import time

sys.dont_write_bytecode = True  # nothing is written beside the scripts
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soakenv  # noqa: E402
import trendfiles as tf  # noqa: E402
from soakenv import SoakError, log  # noqa: E402

CONTROL_SYSTEM = "Kill"
RATE_US = 100000
DRIVES = [g for g in soakenv.GROUPS if g[0] == "Drives"]

# Streaming records (layouts of the event, action and operation records).
EVENT_SIZE, CONDITION_SIZE, ACTION_SIZE, OPERATION_SIZE = 4118, 1370, 8, 536
TAG_TRIGGER = 2
OP_GE, OP_LE = 6, 5
LINK_NONE, LINK_AND = 0, 1


def text_bytes(s, size):
    b = s.encode("utf-16-le")
    return b + bytes(size - len(b))


def condition(op, constant, link, group, item):
    c = bytearray(CONDITION_SIZE)
    struct.pack_into("<iiiH", c, 0, 1, op, constant, 1)  # constant flag, operator, int32 constant
    c[14:14 + 162] = text_bytes(group, 162)
    c[176:176 + 512] = text_bytes(item, 512)
    struct.pack_into("<i", c, 1362, link)
    return bytes(c)


def tag_event(conditions):
    e = bytearray(EVENT_SIZE)
    struct.pack_into("<ii", e, 0, TAG_TRIGGER, len(conditions))
    for k, c in enumerate(conditions):
        e[8 + k * CONDITION_SIZE:8 + (k + 1) * CONDITION_SIZE] = c
    return bytes(e)


def action(records):
    return struct.pack("<ii", 1, records)


def operation(capture_size, rearms):
    o = bytearray(OPERATION_SIZE)
    # size unit records, capture size (0: blocks), raw output, interval of 1 record, rearms
    struct.pack_into("<iiIiii", o, 0, 1, capture_size, 1, 1, 1, rearms)
    return bytes(o)


def call_text(record):
    """A record as a zq-call text: its bytes are the text's UTF-16 code units."""
    out = []
    for (u,) in struct.iter_unpack("<H", record):
        if u in (0x0A, 0x0D) or 0xD800 <= u <= 0xDFFF:
            raise SoakError("a record holds the code unit %04x, which a zq-call line cannot carry" % u)
        out.append("\\" + chr(u) if u in (0x22, 0x5C) else chr(u))
    return '"' + "".join(out) + '"'


# Stream "Blocks": sine 2 rises through 500 .. ends when it falls to -500
# (about 10 s of each 20 s period), in blocks. Stream "Ring": sine 14 falls
# to -500 .. ends when it rises to 500, in a ring of 50 records.
STREAMS = [
    ("Blocks", "2", [(OP_GE, 500, LINK_AND), (OP_LE, 900, LINK_NONE)], [(OP_LE, -500, LINK_NONE)], 0),
    ("Ring", "14", [(OP_LE, -500, LINK_AND), (OP_GE, -900, LINK_NONE)], [(OP_GE, 500, LINK_NONE)], 50),
]
PRE, POST = 12, 12  # records before the start and after the end (12: a count of 10 would be a line feed)


def stream_commands():
    cmds = []
    items = [name for name, _, _, _ in DRIVES[0][3]]
    for k, (name, item, start, end, size) in enumerate(STREAMS):
        v = "s%d" % k
        se = tag_event([condition(op, c, link, "Drives", item) for op, c, link in start])
        ee = tag_event([condition(op, c, link, "Drives", item) for op, c, link in end])
        cmds.append('cs.AddTBDataStreaming("%s", 1, %s, %s, %s, %s, %s, ?) -> %s' %
                    (name, call_text(se), call_text(ee), call_text(operation(size, 100000)),
                     call_text(action(PRE)), call_text(action(POST)), v))
        for it in items:
            cmds.append('%s.InsertItem("Drives", "%s")' % (v, it))
        cmds.append("%s.SetTBDSState(2)" % v)
    return cmds


def start_trending(plant):
    """The control system with its user group and streaming objects, armed, trending."""
    cmds = soakenv.setup_commands(CONTROL_SYSTEM, RATE_US, 2, DRIVES) + stream_commands()
    cmds.append("cs.StartControlSystemTrend()")
    plant.zq_call(cmds)


def stop_trending(plant):
    return plant.zq_call(["new ts ZoltraService.ZqDuvorAravor",
                          'ts.GetControlSystemByName("%s{marker}", ?) -> cs' % CONTROL_SYSTEM,
                          "cs.StopControlSystemTrend()"], check=False)


def linux_path(plant, system_path):
    p = system_path.replace("\\", "/")
    if len(p) >= 2 and p[1] == ":":
        p = os.path.join(plant.env["ZQ_DRIVES"], p[0].lower()) + p[2:]
    return p


def running_capture(plant):
    """True when a container lists a capture still being written (an entry of size 0)."""
    for path in glob.glob(os.path.join(plant.data, "*.TBC")):
        try:
            with open(path, "rb") as f:
                entries, _ = tf.container_entries(f.read())
        except (OSError, tf.FormatError):
            continue
        if any(e.deleted == 0 and e.size_mb == 0.0 for e in entries):
            return True
    return False


REPAIRED = "Interrupted capture repaired".encode("utf-16-le")


def repairs_logged(plant):
    """Lines of the control system's error log that note a repaired capture."""
    try:
        with open(os.path.join(plant.data, CONTROL_SYSTEM + ".ELG"), "rb") as f:
            return f.read().count(REPAIRED)
    except OSError:
        return 0


def size_mb(records, record_size, record_offset):
    return (float(records) * float(record_size) + float(record_offset)) / 1024.0 / 1024.0


class Check:
    def __init__(self):
        self.faults = []
        self.files = self.captures = self.records = self.entries = 0

    def fault(self, text):
        self.faults.append(text)


def check_folder(plant):
    """Checks every container and stream file of the data folder."""
    ck = Check()
    headers = {}  # real path -> [captures]
    for path in sorted(glob.glob(os.path.join(plant.data, "*.TBS"))):
        name = os.path.basename(path)
        with open(path, "rb") as f:
            b = f.read()
        ck.files += 1
        try:
            caps = tf.stream_chain(b)
        except tf.FormatError as e:
            ck.fault("%s: %s" % (name, e))
            continue
        headers[os.path.realpath(path)] = caps
        for c in caps:
            ck.captures += 1
            where = "%s capture at %d" % (name, c.offset)
            if c.spin != 0:
                ck.fault("%s: spin word left set (%d)" % (where, c.spin))
            if c.ring_mode and c.filled > c.capacity:
                ck.fault("%s: %d records counted in a ring of %d" % (where, c.filled, c.capacity))
            try:
                recs = tf.capture_records(b, c)
            except tf.FormatError as e:
                ck.fault("%s: %s" % (where, e))
                continue
            ck.records += len(recs)
            prev = None
            for k, r in enumerate(recs):
                if r.countdown != 0:
                    ck.fault("%s: record %d of %d is missing %d values" % (where, k, len(recs), r.countdown))
                    break
                if not (r.time > 0) or (prev is not None and r.time <= prev):
                    ck.fault("%s: record %d time %r after %r" % (where, k, r.time, prev))
                    break
                prev = r.time
            if recs:
                if c.capture_start != recs[0].time or c.first_record_time != recs[0].time:
                    ck.fault("%s: start %r / first record time %r, its first record %r" %
                             (where, c.capture_start, c.first_record_time, recs[0].time))
                if c.capture_end != recs[-1].time:
                    ck.fault("%s: end %r, its last record %r" % (where, c.capture_end, recs[-1].time))
            if not c.ring_mode:
                end = c.offset + c.record_offset + c.filled * c.record_size
                if c.next == -1 and len(b) != end:
                    ck.fault("%s: the file has %d bytes, its records end at %d" % (where, len(b), end))
    listed = set()
    for path in sorted(glob.glob(os.path.join(plant.data, "*.TBC"))):
        name = os.path.basename(path)
        with open(path, "rb") as f:
            b = f.read()
        try:
            entries, tail = tf.container_entries(b)
        except tf.FormatError as e:
            ck.fault("%s: %s" % (name, e))
            continue
        if tail:
            ck.fault("%s: %d bytes after its last whole entry" % (name, tail))
        for e in entries:
            ck.entries += 1
            where = "%s entry %d" % (name, e.index)
            real = os.path.realpath(linux_path(plant, e.path))
            listed.add(real)
            if e.deleted:
                if os.path.exists(real):
                    ck.fault("%s: marked deleted, its stream file %s is there" % (where, e.path))
                continue
            if e.size_mb == 0.0:
                ck.fault("%s: still the entry of a running capture (size 0) after the stop" % where)
            caps = headers.get(real)
            if caps is None:
                ck.fault("%s: names %s, %s" % (where, e.path,
                                               "unsound" if os.path.exists(real) else "which is not there"))
                continue
            match = [c for c in caps if c.capture_start == e.start_time] or caps[:1]
            c = match[0]
            want = {
                "records": (e.filled, c.filled),
                "start time": (e.start_time, c.capture_start),
                "end time": (e.end_time, c.capture_end),
                "rate": (e.rate_us, c.rate_us),
                "columns": (e.columns, c.columns),
                "record offset": (e.record_offset, float(c.record_offset)),
                "size": (e.size_mb, size_mb(c.filled, c.record_size, c.record_offset)),
            }
            for what, (got, exp) in want.items():
                if got != exp:
                    ck.fault("%s (%s): %s %r, its stream file %r" % (where, os.path.basename(real), what, got, exp))
    for real in headers:
        if real not in listed:
            ck.fault("%s: listed by no container" % os.path.basename(real))
    return ck


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cycles", type=int, default=20)
    ap.add_argument("--build", default=os.path.join(soakenv.REPO, "build", "release"))
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the run's temporary folder")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rnd = random.Random(seed)
    log("seed", seed)

    plant = soakenv.Plant(args.build, keep=args.keep)
    faults = []
    seen = set()
    last = None
    killed_running = 0
    try:
        log("run folder", plant.tmp)
        plant.register()
        plant.start_plant()
        for cycle in range(1, args.cycles + 1):
            plant.start_host()
            start_trending(plant)
            # A random moment, then the next one at which a capture is being written.
            time.sleep(rnd.uniform(2.0, 25.0))
            running = False
            for _ in range(300):
                if running_capture(plant):
                    running = True
                    break
                time.sleep(0.1)
            time.sleep(rnd.uniform(0.0, 1.0))
            running = running and running_capture(plant)
            killed_running += running
            plant.kill_host()
            log("cycle %d: killed the trend server%s" % (cycle, " while a capture was being written" if running
                                                          else " (no capture running at that moment)"))
            plant.start_host()
            start_trending(plant)
            time.sleep(rnd.uniform(1.0, 4.0))
            rc, out = stop_trending(plant)
            if rc != 0:
                faults.append("cycle %d: stopping trending: %s" % (cycle, out.strip()))
            rc = plant.stop_host()
            if rc != 0:
                faults.append("cycle %d: the trend server ended with status %s" % (cycle, rc))
            ck = check_folder(plant)
            last = ck
            for f in ck.faults:
                if f not in seen:  # a fault stays in the folder: told once, at the cycle that found it
                    seen.add(f)
                    faults.append("cycle %d: %s" % (cycle, f))
            log("cycle %d: %d stream files, %d captures, %d records, %d container entries, %d repairs logged, "
                "%d faults" % (cycle, ck.files, ck.captures, ck.records, ck.entries, repairs_logged(plant),
                               len(ck.faults)))
    finally:
        plant.close()
    if last:
        log("after %d cycles (%d kills while a capture was being written): %d stream files, %d captures, "
            "%d records, %d container entries checked" %
            (args.cycles, killed_running, last.files, last.captures, last.records, last.entries))
    return soakenv.result(faults, 60)


if __name__ == "__main__":
    sys.exit(soakenv.main_guard(main))
