#!/usr/bin/env python3
"""Live ring export soak.

The system trends the simulated plant (drives, the file-based and the
tag-based controller: three trend groups of one rate writing one ring file)
with a ring kept short (1 minute), so that a run goes round it many times.
Every 10 s `zq-export ring` writes the live ring's window as CSV; right
after each export the ring file's bytes are copied twice and the CSV is
checked against them with an independent reader of the ring file
(trendfiles.py):

  - every record the CSV holds is a record of the ring with the same time
    and the same values in every column, complete (no value missing);
  - every complete record the ring holds between the CSV's Start Time and
    Stop Time is in the CSV;
  - an export that reports a failure is a failure.

Records whose bytes differ between the two copies (a writer was at them)
and CSV records that the ring overwrote before the copy are counted as not
checkable, never as checked. The CSV's names are checked against the ring's
item names.

    tests/soak/ring_export_soak.py [--minutes 20] [--build build/release] [--keep]

Exit status 0 when every export was sound and the ring wrapped at least twice.
"""

import argparse
import calendar
import csv
import io
import os
import re
import struct
import sys
import time

sys.dont_write_bytecode = True  # nothing is written beside the scripts
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soakenv  # noqa: E402
import trendfiles as tf  # noqa: E402
from soakenv import SoakError, log  # noqa: E402

CONTROL_SYSTEM = "Soak"
RATE_MS = 100
KEEP_MINUTES = 1
EXPORT_EVERY_S = 10

TIME_RE = re.compile(r"^(\d{1,2})/(\d{1,2})/(\d{4})$")
CLOCK_RE = re.compile(r"^(\d{2}):(\d{2}):(\d{2});(\d{3})$")


def ms_key(t):
    """A record time as the CSV shows it: whole milliseconds, seconds cut toward zero."""
    s = int(t / 1000.0)
    return s * 1000 + int(t - s * 1000.0)


def csv_time(date, clock):
    d, c = TIME_RE.match(date), CLOCK_RE.match(clock)
    if not d or not c:
        raise SoakError("CSV time text not understood: %r %r" % (date, clock))
    month, day, year = (int(x) for x in d.groups())
    hh, mm, ss, milli = (int(x) for x in c.groups())
    return calendar.timegm((year, month, day, hh, mm, ss)) * 1000 + milli


def value_text(dtype, raw):
    if dtype == tf.TYPE_FLOAT:
        return "%8f" % struct.unpack("<f", struct.pack("<I", raw))[0]
    if dtype == tf.TYPE_SIGNED:
        return "%d" % struct.unpack("<i", struct.pack("<I", raw))[0]
    return "%u" % raw


class Csv:
    def __init__(self, text):
        self.titles = {}
        self.names = None
        self.rows = []  # (ms, [value texts])
        for row in csv.reader(io.StringIO(text)):
            if not row:
                continue
            head = row[0]
            if head == "Header:":
                if row[1:3] != ["Date", "Time"]:
                    raise SoakError("CSV header line: %r" % row[:3])
                self.names = row[3:]
            elif head == "Data":
                self.rows.append((csv_time(row[1], row[2]), row[3:]))
            elif head.endswith(":"):
                self.titles[head] = row[1:]
        for k in ("Start Time:", "Stop Time:"):
            if k not in self.titles or len(self.titles[k]) < 2:
                raise SoakError("CSV without a %s line" % k)
        self.start = csv_time(*self.titles["Start Time:"][:2])
        self.stop = csv_time(*self.titles["Stop Time:"][:2])


class Totals:
    def __init__(self):
        self.exports = 0
        self.failed_exports = 0
        self.csv_records = 0
        self.checked = 0
        self.unsettled = 0
        self.overwritten = 0
        self.window_records = 0
        self.faults = []

    def fault(self, n, text):
        self.faults.append("export %d: %s" % (n, text))
        log("FAULT export %d: %s" % (n, text))


def check_export(n, text, copy_a, copy_b, reported, totals):
    """Checks one CSV against two copies of the ring taken right after it."""
    c = Csv(text)
    ra, rb = tf.Ring(copy_a), tf.Ring(copy_b)
    if (ra.records, ra.slots) != (rb.records, rb.slots):
        raise SoakError("the ring's geometry changed between the copies")
    cols = rb.columns_in_use()
    names = [name for _, name in cols]
    if c.names != names:
        totals.fault(n, "CSV names %r, the ring's in-use slots %r" % (c.names, names))
        return
    if reported is not None and reported != len(c.rows):
        totals.fault(n, "zq-export reported %d records, the CSV holds %d" % (reported, len(c.rows)))
    settled, unsettled = {}, set()
    oldest_held = None
    for i in range(rb.records):
        ba, bb = ra.record_bytes(i), rb.record_bytes(i)
        rec_b = tf.Record(bb, rb.slots)
        if rec_b.time > 0 and (oldest_held is None or rec_b.time < oldest_held):
            oldest_held = rec_b.time
        if ba == bb:
            if rec_b.time > 0:
                settled[ms_key(rec_b.time)] = rec_b
        else:
            rec_a = tf.Record(ba, ra.slots)
            unsettled.add(ms_key(rec_a.time))
            unsettled.add(ms_key(rec_b.time))
    oldest_key = ms_key(oldest_held) if oldest_held is not None else None

    totals.exports += 1
    totals.csv_records += len(c.rows)
    in_csv = set()
    prev = None
    bad = 0
    for t, values in c.rows:
        if prev is not None and t <= prev:
            totals.fault(n, "CSV times not rising: %d after %d" % (t, prev))
        prev = t
        in_csv.add(t)
        if len(values) != len(cols):
            totals.fault(n, "CSV record %d has %d values for %d items" % (t, len(values), len(cols)))
            continue
        r = settled.get(t)
        if r is None:
            if t in unsettled:
                totals.unsettled += 1
            elif oldest_key is not None and t < oldest_key:
                totals.overwritten += 1
            else:
                bad += 1
                if bad <= 5:
                    totals.fault(n, "CSV record at %d is no record the ring holds" % t)
            continue
        if r.countdown != 0:
            bad += 1
            if bad <= 5:
                totals.fault(n, "CSV record at %d is a record still missing %d values" % (t, r.countdown))
            continue
        want = [value_text(r.entries[slot][0], r.entries[slot][2]) for slot, _ in cols]
        if want != values:
            bad += 1
            if bad <= 5:
                diff = [(names[k], values[k], want[k]) for k in range(len(cols)) if values[k] != want[k]]
                totals.fault(n, "CSV record at %d differs from the ring: %r" % (t, diff[:4]))
            continue
        totals.checked += 1
    missing = 0
    for t, r in settled.items():
        if c.start <= t <= c.stop and r.countdown == 0:
            totals.window_records += 1
            if t not in in_csv:
                missing += 1
                if missing <= 5:
                    totals.fault(n, "complete ring record at %d (inside %d .. %d) is not in the CSV" %
                                 (t, c.start, c.stop))
    if bad > 5 or missing > 5:
        totals.fault(n, "%d bad CSV records, %d ring records missing in all" % (bad, missing))
    return rb


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--build", default=os.path.join(soakenv.REPO, "build", "release"))
    ap.add_argument("--keep", action="store_true", help="keep the run's temporary folder")
    args = ap.parse_args()

    plant = soakenv.Plant(args.build, keep=args.keep)
    totals = Totals()
    ring_path = os.path.join(plant.data, "%s%%%d.TBT" % (CONTROL_SYSTEM, RATE_MS))
    wraps = 0.0
    try:
        log("run folder", plant.tmp)
        plant.register()
        plant.start_plant()
        plant.start_host()
        cmds = soakenv.setup_commands(CONTROL_SYSTEM, RATE_MS * 1000, KEEP_MINUTES)
        cmds += ["cs.DeleteTBTFiles()", "cs.StartControlSystemTrend()"]
        plant.zq_call(cmds)
        for _ in range(300):
            if os.path.exists(ring_path) and tf.Ring(read_file(ring_path)).filled > 0:
                break
            if plant.host.poll() is not None:
                raise SoakError("the trend server ended: %s" % plant.tail(plant.host_log))
            time.sleep(0.1)
        else:
            raise SoakError("no records reached %s in 30 s" % ring_path)
        ring = tf.Ring(read_file(ring_path))
        log("ring %s: %d records of %d slots, %d ms; items %s" %
            (os.path.basename(ring_path), ring.records, ring.slots, ring.rate_us // 1000,
             ", ".join(n for _, n in ring.columns_in_use())))

        deadline = time.monotonic() + args.minutes * 60
        out = os.path.join(plant.tmp, "export.csv")
        n = 0
        next_at = time.monotonic()
        while time.monotonic() < deadline:
            next_at += EXPORT_EVERY_S
            n += 1
            if plant.host.poll() is not None:
                raise SoakError("the trend server ended: %s" % plant.tail(plant.host_log))
            if os.path.exists(out):
                os.remove(out)
            r = plant.run([plant.tool("zq-export"), "ring", CONTROL_SYSTEM, str(RATE_MS), out], timeout=120)
            copy_a = read_file(ring_path)
            copy_b = read_file(ring_path)
            m = re.search(r"(\d+) records written", r.stderr)
            if r.returncode != 0 or not os.path.exists(out):
                totals.failed_exports += 1
                totals.fault(n, "zq-export failed (%d): %s" % (r.returncode, r.stderr.strip()[-300:]))
            else:
                with open(out, encoding="utf-8") as f:
                    text = f.read()
                rb = check_export(n, text, copy_a, copy_b, int(m.group(1)) if m else None, totals)
                if rb is not None:
                    newest = max(rb.record(i).time for i in range(rb.records))
                    wraps = ((newest - rb.first_time) / (rb.rate_us / 1000.0) + 1) / rb.records
            if n % 6 == 0 or totals.faults:
                log("export %d: %d CSV records so far, %d checked, %d not checkable (%d overwritten), "
                    "ring passes %.1f, faults %d" % (n, totals.csv_records, totals.checked,
                                                     totals.unsettled + totals.overwritten, totals.overwritten,
                                                     wraps, len(totals.faults)))
            time.sleep(max(0.0, next_at - time.monotonic()))
        plant.zq_call(["new ts ZoltraService.ZqDuvorAravor", 'ts.GetControlSystemByName("%s{marker}", ?) -> cs' %
                       CONTROL_SYSTEM, "cs.StopControlSystemTrend()"], check=False)
        rc = plant.stop_host()
        if rc != 0:
            totals.faults.append("the trend server ended with status %s" % rc)
    finally:
        plant.close()

    log("exports %d (%d failed), CSV records %d, checked against the ring %d, not checkable %d "
        "(%d overwritten before the copy, %d being written), complete ring records in the windows %d, "
        "ring passes %.1f" % (totals.exports + totals.failed_exports, totals.failed_exports, totals.csv_records,
                               totals.checked, totals.unsettled + totals.overwritten, totals.overwritten,
                               totals.unsettled, totals.window_records, wraps))
    if wraps < 2:
        totals.faults.append("the ring went round %.1f times, fewer than 2" % wraps)
    return soakenv.result(totals.faults, 40)


if __name__ == "__main__":
    sys.exit(soakenv.main_guard(main))
