#!/usr/bin/env python3
"""Mangled replies soak.

The system trends the file-based and the tag-based simulated controller (one
trend group each, one rate) through a TCP proxy per controller that passes
requests as they are and, every few seconds, spoils one reply in the mode of
the current phase:

  long     the reply's encapsulation length says 50 bytes more than it has
  random   a frame of random bytes goes to the host before the reply
  huge     the reply's encapsulation length says 65,535 bytes
  close    the reply is delivered, then the proxy closes both connections
  slow     for 5 s every reply comes one byte at a time, 20 ms apart (its
           recovery counts from the end of those 5 s)

Each mode has its phase, one after another; then every reply passes clean
until the end. Every 10 s the trend server's sockets and resident memory
are read from /proc. At the end the ring file is read with an independent
reader (trendfiles.py) and checked:

  - after each spoiled reply, every group has good samples again within two
    polling periods, three for the file-based group, one more after a
    closed connection (counted from the start of the cycle the spoiled
    reply fell in to the first good record after the group's last record
    that is not good before the next spoiled reply);
  - at the end of the clean phase the trend server holds no more sockets
    than in the clean minute at the start, and its resident memory is back
    to its start level (within 10% and 16 MB);
  - the trend server never ended, and the ring holds records up to the end.

    tests/soak/mangle_soak.py [--minutes 20] [--build build/release] [--rate-ms 500]
                              [--modes long,random,huge,close,slow] [--keep]

Exit status 0 when every check passed.
"""

import argparse
import os
import random
import socket
import statistics
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing is written beside the scripts
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soakenv  # noqa: E402
import trendfiles as tf  # noqa: E402
from soakenv import SoakError, log  # noqa: E402

CONTROL_SYSTEM = "Mangle"
MODES = ["long", "random", "huge", "close", "slow"]
EVENT_EVERY_S = 20
SLOW_SECONDS = 5
HEADER = 24  # encapsulation header: command, length, session, status, context, options
# Polling periods from a spoiled reply to good samples: the file-based group's
# poll loop takes three after a lost connection (it stops the connection and
# waits a period, reconnects and waits a period, then reads).
GOAL_PERIODS = {"Tables": 3, "Tags": 2}
# A connection the device closed is found by the next poll's request: one
# period more.
CLOSE_EXTRA_PERIODS = 1


class Proxy:
    """One listening port in front of one simulated controller."""

    def __init__(self, name, target):
        self.name = name
        host, port = target.rsplit(":", 1)
        self.target = (host, int(port))
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.endpoint = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.armed = None  # the mode of the next spoiled reply
        self.slow_until = 0.0
        self.events = []  # every spoiled reply (wall times in ms)
        self.connections = 0
        self.closing = False
        self.open = set()
        threading.Thread(target=self._accept, daemon=True).start()

    def arm(self, mode):
        with self.lock:
            self.armed = mode

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=5)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.connections += 1
                self.open.update((client, server))
            threading.Thread(target=self._up, args=(client, server), daemon=True).start()
            threading.Thread(target=self._down, args=(server, client), daemon=True).start()

    def _drop(self, *socks):
        with self.lock:
            for s in socks:
                self.open.discard(s)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _up(self, client, server):
        try:
            while True:
                b = client.recv(65536)
                if not b:
                    break
                server.sendall(b)
        except OSError:
            pass
        self._drop(client, server)

    def _down(self, server, client):
        buf = b""
        try:
            while True:
                b = server.recv(65536)
                if not b:
                    break
                buf += b
                while len(buf) >= HEADER:
                    length = struct.unpack_from("<H", buf, 2)[0]
                    if len(buf) < HEADER + length:
                        break
                    frame, buf = buf[:HEADER + length], buf[HEADER + length:]
                    if not self._deliver(frame, client):
                        self._drop(client, server)
                        return
        except OSError:
            pass
        self._drop(client, server)

    def _deliver(self, frame, client):
        """Sends one reply to the host, spoiled when a mode is armed; False ends the connection."""
        with self.lock:
            mode, self.armed = self.armed, None
            now = time.time()
            if mode == "slow":
                self.slow_until = now + SLOW_SECONDS
            if mode is not None:
                # (when it began, when its recovery counts from, mode): a slow
                # spell counts from its last slow reply.
                self.events.append((now * 1000.0, (self.slow_until if mode == "slow" else now) * 1000.0, mode))
            slow = now < self.slow_until
        if mode == "long":
            frame = frame[:2] + struct.pack("<H", struct.unpack_from("<H", frame, 2)[0] + 50) + frame[4:]
        elif mode == "huge":
            frame = frame[:2] + struct.pack("<H", 0xFFFF) + frame[4:]
        elif mode == "random":
            client.sendall(os.urandom(HEADER + random.randint(0, 200)))
        if slow:
            for k in range(len(frame)):
                client.sendall(frame[k:k + 1])
                time.sleep(0.02)
        else:
            client.sendall(frame)
        return mode != "close"

    def close(self):
        self.closing = True
        self.listener.close()
        with self.lock:
            socks = list(self.open)
        self._drop(*socks)


def host_resources(pid):
    """(sockets, resident kB) of a process."""
    sockets = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                sockets += 1
        except OSError:
            pass
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return sockets, rss


def recoveries(ring, columns, events, rate_ms, end_ms):
    """Per spoiled reply: ms from it until the group's samples are good for good."""
    recs = []
    for i in range(min(ring.filled, ring.records)):
        r = ring.record(i)
        if r.countdown == 0:
            recs.append(r)
    recs.sort(key=lambda r: r.time)
    begins = [e[0] for e in events] + [end_ms]
    out = []
    for k, (_, t, mode) in enumerate(events):
        # From the start of the cycle the spoiled reply fell in: the recovery
        # is a whole number of periods.
        before = [r.time for r in recs if r.time <= t]
        t = before[-1] if before else t
        last_bad = None
        for r in recs:
            if r.time < t - rate_ms:
                continue
            if r.time >= begins[k + 1] - 2 * rate_ms:  # a record stamped just before the next spoiled
                break                                  # reply can be the next one's
            if any(r.entries[c][1] != 0 for c in columns):
                last_bad = r.time
        out.append((t, mode, 0.0 if last_bad is None else max(0.0, last_bad + rate_ms - t)))
    return out, recs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--build", default=os.path.join(soakenv.REPO, "build", "release"))
    ap.add_argument("--rate-ms", type=int, default=500)
    ap.add_argument("--modes", default=",".join(MODES), help="the modes, in their order (default: all)")
    ap.add_argument("--keep", action="store_true", help="keep the run's temporary folder")
    args = ap.parse_args()
    modes = args.modes.split(",")
    if not modes or any(m not in MODES for m in modes):
        ap.error("modes are %s" % ", ".join(MODES))

    total_s = args.minutes * 60
    clean_start_s = 60  # clean trending first: the start levels
    phase_s = (total_s - clean_start_s) * 0.75 / len(modes)
    faults = []
    plant = soakenv.Plant(args.build, keep=args.keep)
    proxies = {}
    groups = [g for g in soakenv.GROUPS if g[0] in ("Tables", "Tags")]
    ring_path = os.path.join(plant.data, "%s%%%d.TBT" % (CONTROL_SYSTEM, args.rate_ms))
    try:
        log("run folder", plant.tmp)
        plant.register()
        plant.start_plant()
        for name in ("filelogix", "taglogix"):
            r = plant.run([plant.tool("zq-reg"), "get", "HKLM\\Software\\Telvaro\\KBL32\\Aliases", name])
            if r.returncode != 0:
                raise SoakError("reading the alias %s: %s" % (name, r.stderr))
            proxies[name] = Proxy(name, r.stdout.strip())
            r = plant.run([plant.tool("zq-reg"), "set", "HKLM\\Software\\Telvaro\\KBL32\\Aliases", name,
                           proxies[name].endpoint])
            if r.returncode != 0:
                raise SoakError("setting the alias %s: %s" % (name, r.stderr))
        plant.start_host()
        keep = int(total_s / 60) + 5
        cmds = soakenv.setup_commands(CONTROL_SYSTEM, args.rate_ms * 1000, keep, groups)
        cmds += ["cs.DeleteTBTFiles()", "cs.StartControlSystemTrend()"]
        plant.zq_call(cmds)
        started = time.monotonic()
        pid = plant.host.pid
        samples = []  # (seconds into the run, sockets, rss kB)
        next_sample = 0.0
        next_event = clean_start_s
        while True:
            now = time.monotonic() - started
            if now >= total_s:
                break
            if plant.host.poll() is not None:
                raise SoakError("the trend server ended: %s" % plant.tail(plant.host_log))
            if now >= next_sample:
                s, rss = host_resources(pid)
                samples.append((now, s, rss))
                next_sample += 10
            phase = int((now - clean_start_s) // phase_s) if now >= clean_start_s else -1
            if 0 <= phase < len(modes) and now >= next_event:
                for p in proxies.values():
                    p.arm(modes[phase])
                next_event += EVENT_EVERY_S
                if (now - clean_start_s) % phase_s < EVENT_EVERY_S:
                    log("phase %s" % modes[phase])
            elif phase >= len(modes) and next_event < 1e9:
                log("clean replies to the end")
                next_event = 1e9
            time.sleep(0.2)
        end_ms = time.time() * 1000.0
        plant.zq_call(["new ts ZoltraService.ZqDuvorAravor", 'ts.GetControlSystemByName("%s{marker}", ?) -> cs' %
                       CONTROL_SYSTEM, "cs.StopControlSystemTrend()"], check=False)
        rc = plant.stop_host()
        if rc != 0:
            faults.append("the trend server ended with status %s" % rc)

        # Resources: the clean minute at the start against the end.
        start_s = [x for x in samples if 20 <= x[0] < clean_start_s] or samples[:1]
        start_sockets = max(x[1] for x in start_s)
        start_rss = max(x[2] for x in start_s)
        end_sockets, end_rss = samples[-1][1], samples[-1][2]
        peak_sockets = max(x[1] for x in samples)
        log("host sockets: start %d, peak %d, end %d; resident memory: start %d kB, peak %d kB, end %d kB" %
            (start_sockets, peak_sockets, end_sockets, start_rss, max(x[2] for x in samples), end_rss))
        if end_sockets > start_sockets:
            faults.append("the trend server holds %d sockets at the end, %d at the start" %
                          (end_sockets, start_sockets))
        if end_rss > start_rss * 1.1 + 16384:
            faults.append("the trend server's memory is %d kB at the end, %d kB at the start" % (end_rss, start_rss))

        # Recovery after every spoiled reply, per group.
        with open(ring_path, "rb") as f:
            ring = tf.Ring(f.read())
        names = dict((n, s) for s, n in ring.columns_in_use())
        for (group, _, _, items), proxy in zip(groups, (proxies["filelogix"], proxies["taglogix"])):
            columns = [names[i[0]] for i in items if i[0] in names]
            if len(columns) != len(items):
                faults.append("group %s: %d of %d items in the ring" % (group, len(columns), len(items)))
                continue
            rec, recs = recoveries(ring, columns, proxy.events, args.rate_ms, end_ms)
            if not recs or recs[-1].time < end_ms - 10000:
                faults.append("group %s: the ring's last complete record is %.0f s before the end" %
                              (group, (end_ms - (recs[-1].time if recs else 0)) / 1000.0))
            for mode in modes:
                ms = [x[2] for x in rec if x[1] == mode]
                if not ms:
                    faults.append("group %s: no reply spoiled in mode %s" % (group, mode))
                    continue
                goal = GOAL_PERIODS[group] + (CLOSE_EXTRA_PERIODS if mode == "close" else 0)
                over = [x for x in rec if x[1] == mode and x[2] > goal * args.rate_ms]
                log("group %-6s mode %-6s: %2d spoiled replies, good again after %5.0f ms median, %5.0f ms at most"
                    % (group, mode, len(ms), statistics.median(ms), max(ms)))
                for t, _, r in over[:3]:
                    faults.append("group %s, mode %s: good samples %.1f s after the spoiled reply at %s.%03d" %
                                  (group, mode, r / 1000.0, time.strftime("%H:%M:%S", time.gmtime(t / 1000.0)),
                                   int(t) % 1000))
            log("group %s: %d connections through the proxy" % (group, proxy.connections))
    finally:
        for p in proxies.values():
            p.close()
        plant.close()
    return soakenv.result(faults, 40)


if __name__ == "__main__":
    sys.exit(soakenv.main_guard(main))
