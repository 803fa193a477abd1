"""The running system for the soak runs: the simulated plant, the trend server
(ZoltraService) and clients, all on loopback, with every setting, socket and
file under one temporary folder that the run makes.

Every process started here runs in a process group of its own and is stopped
by its id at the end (Plant.close), also when the run fails. A trend server
that a client's call started on demand is found by its environment (the run's
own registry store) and stopped the same way.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
DATA_FOLDER = "C:\\ZqTrendData"  # the data folder's default ("Path" setting unset)


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


class SoakError(Exception):
    pass


def tf_errors():
    import trendfiles
    return trendfiles.FormatError


class Plant:
    def __init__(self, build, keep=False):
        self.bin = os.path.join(os.path.abspath(build), "bin")
        if not os.path.exists(os.path.join(self.bin, "ZoltraService")):
            raise SoakError("no ZoltraService in %s: run make build-run first" % self.bin)
        self.tmp = tempfile.mkdtemp(prefix="zq-soak-")
        self.keep = keep
        self.env = dict(os.environ)
        self.env.update({
            "ZQ_REGISTRY": os.path.join(self.tmp, "registry.db"),
            "ZQ_DRIVES": os.path.join(self.tmp, "drives"),
            "ZQ_IPC_PREFIX": os.path.join(self.tmp, "ipc") + "/",
            "ZQ_LCID": "1033",
            "TZ": "UTC",
            "LC_ALL": "C",
        })
        os.makedirs(os.path.join(self.tmp, "drives", "c"))
        os.makedirs(os.path.join(self.tmp, "ipc"))
        self.data = os.path.join(self.tmp, "drives", "c", "ZqTrendData")
        self.procs = {}
        self.host = None
        self.host_log = None

    # -- processes ---------------------------------------------------------
    def start(self, name, args, log_name=None):
        out = open(os.path.join(self.tmp, log_name or name + ".log"), "ab")
        p = subprocess.Popen(args, env=self.env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True, cwd=self.tmp)
        out.close()
        self.procs[name] = p
        return p

    def stop(self, name, sig=signal.SIGTERM, wait=30):
        p = self.procs.pop(name, None)
        if p is None:
            return None
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(10)
        return p.returncode

    def run(self, args, timeout=120, input=None):
        return subprocess.run(args, env=self.env, cwd=self.tmp, capture_output=True, text=True, timeout=timeout,
                              input=input)

    def tool(self, name):
        return os.path.join(self.bin, name)

    # -- set-up --------------------------------------------------------------
    def register(self):
        r = self.run([self.tool("ZoltraService"), "-RegServer"])
        if r.returncode != 0:
            raise SoakError("registering the trend server: %s%s" % (r.stdout, r.stderr))
        mods = sorted(os.path.join(self.bin, f) for f in os.listdir(self.bin)
                      if f.endswith(".so") and (f.startswith("libZoltra") or f.startswith("libZq")))
        r = self.run([self.tool("zq-regsvr")] + mods)
        if r.returncode != 0:
            raise SoakError("registering the modules: %s%s" % (r.stdout, r.stderr))

    def _endpoint(self, logname, device, proc, seconds=20):
        path = os.path.join(self.tmp, logname)
        for _ in range(int(seconds * 10)):
            try:
                with open(path) as f:
                    for line in f:
                        w = line.split()
                        if len(w) >= 3 and w[0] == "device" and w[1] == device:
                            return w[2]
            except FileNotFoundError:
                pass
            if proc.poll() is not None:
                break
            time.sleep(0.1)
        raise SoakError("the simulated device %s did not start (%s)" % (device, path))

    def start_plant(self):
        conf = os.path.join(self.tmp, "plant-run.conf")
        with open(conf, "w") as out:
            for f in ("plant.conf", "plant_files.conf"):
                with open(os.path.join(REPO, "simulator", f)) as src:
                    out.write(src.read())
                    out.write("\n")
        sim = self.start("zq-sim", [self.tool("zq-sim"), "controllers", "--config", conf])
        tags = self.start("zq-sim-tags", [self.tool("zq-sim"), "controllers", "--config",
                                          os.path.join(REPO, "simulator", "plant_tags.conf")])
        aliases = {
            "plant1": self._endpoint("zq-sim.log", "plant1", sim),
            "filelogix": self._endpoint("zq-sim.log", "filelogix", sim),
            "taglogix": self._endpoint("zq-sim-tags.log", "taglogix", tags),
        }
        for name, ep in aliases.items():
            if not ep.startswith("127.0.0.1:"):
                raise SoakError("simulated device %s not on loopback: %s" % (name, ep))
            r = self.run([self.tool("zq-reg"), "set", "HKLM\\Software\\Telvaro\\KBL32\\Aliases", name, ep])
            if r.returncode != 0:
                raise SoakError("setting the alias %s: %s" % (name, r.stderr))
        self.env["ZQ_PLANT_ENDPOINT"] = aliases["plant1"]

    def start_host(self, seconds=60):
        self.host_log = os.path.join(self.tmp, "ZoltraService.log")
        # A fresh log per start, so that "Service started" is this start's.
        if os.path.exists(self.host_log):
            with open(self.host_log, "rb") as f, open(os.path.join(self.tmp, "ZoltraService-all.log"), "ab") as a:
                a.write(f.read())
            os.remove(self.host_log)
        self.host = self.start("host", [self.tool("ZoltraService")], "ZoltraService.log")
        for _ in range(int(seconds * 10)):
            try:
                with open(self.host_log, errors="replace") as f:
                    if "Service started" in f.read():
                        return self.host
            except FileNotFoundError:
                pass
            if self.host.poll() is not None:
                break
            time.sleep(0.1)
        raise SoakError("the trend server did not start: %s" % self.tail(self.host_log))

    def kill_host(self):
        """kill -9 of the trend server (its process group)."""
        p = self.procs.pop("host", None)
        if p is not None and p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(30)
        self.host = None
        self.kill_strays()

    def stop_host(self, wait=60):
        rc = self.stop("host", signal.SIGTERM, wait)
        self.host = None
        return rc

    def kill_strays(self):
        """Processes of this run's registry store that this run did not keep a handle of
        (a trend server that a client's call started on demand)."""
        mine = "ZQ_REGISTRY=" + self.env["ZQ_REGISTRY"]
        known = {p.pid for p in self.procs.values()}
        found = []
        for d in os.listdir("/proc"):
            if not d.isdigit() or int(d) == os.getpid() or int(d) in known:
                continue
            try:
                with open("/proc/%s/environ" % d, "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if mine.encode() in env:
                found.append(int(d))
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return found

    def zq_call(self, commands, timeout=120, check=True):
        """zq-call with commands on standard input (one per line)."""
        r = subprocess.run([self.tool("zq-call")], env=self.env, cwd=self.tmp, capture_output=True,
                           timeout=timeout, input="\n".join(commands).encode("utf-8") + b"\n")
        out = r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")
        if check and r.returncode != 0:
            raise SoakError("zq-call failed (%d):\n%s" % (r.returncode, out))
        return r.returncode, out

    @staticmethod
    def tail(path, n=30):
        try:
            with open(path, errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return "(no %s)" % path

    def close(self):
        for name in list(self.procs):
            self.stop(name)
        strays = self.kill_strays()
        if strays:
            log("stopped processes a client started on demand:", strays)
        if not self.keep:
            subprocess.run(["rm", "-rf", self.tmp])
        else:
            log("kept the run's folder", self.tmp)


# The items of the simulated plant, as a plant engineer would enter them:
# (user group, access path, module type, [(name, alias, data type, size)]).
DRIVE_PATH = "Dev:Net:0"
TABLES_PATH = "Telvaro API!Jw_ETH-1\\\\filelogix\\\\Backplane\\\\0"  # escaped for zq-call texts
TAGS_PATH = "Jw_ETH-1,12 08 74 61 67 6C 6F 67 69 78 01 00"
KINDS = ["Ramp", "Sine", "Counter", "Noise"]
GROUPS = [
    ("Drives", DRIVE_PATH, 3, [(str(p), KINDS[(p - 1) % 4] + str(p), 1, 4)
                               for p in (1, 2, 3, 4, 13, 14, 15, 16, 25, 26, 27, 28)]),
    ("Tables", TABLES_PATH, 2, [("N7:0", "N7:0", 1, 4), ("N7:1", "N7:1", 1, 4), ("F8:0", "F8:0", 2, 4),
                                ("F8:1", "F8:1", 2, 4), ("T4:0.ACC", "T4:0.ACC", 1, 4), ("B3:0/0", "B3:0/0", 4, 4)]),
    ("Tags", TAGS_PATH, 1, [("Level", "Level", 1, 2), ("Count", "Count", 1, 4), ("Temperature", "Temperature", 2, 4),
                            ("Flow", "Flow", 2, 4), ("Line[0].Speed", "Line[0].Speed", 2, 4)]),
]


def setup_commands(control_system, rate_us, keep_minutes, groups=GROUPS):
    """zq-call lines: a control system with the user groups above at one rate,
    active, with a fresh ring; trending is not started."""
    cmds = [
        "new ts ZoltraService.ZqDuvorAravor",
        'ts.AddControlSystem("%s{marker}", ?) -> cs' % control_system,
        "cs.SetTBTKeepMinutes(%d)" % keep_minutes,
    ]
    for k, (group, path, family, items) in enumerate(groups):
        g = "g%d" % k
        cmds.append('cs.AddUserGroup("%s", 0, 1, %d, ?) -> %s' % (group, rate_us, g))
        for name, alias, dtype, size in items:
            cmds.append('%s.AddItem("%s", "%s", "%s", "%s", "", 1, %d, %d, 4294967295, -1, %d, ?)' %
                        (g, name, name, alias, path, dtype, size, family))
        cmds.append("%s.SetActive(1)" % g)
    return cmds


def result(faults, shown=40):
    """The closing lines of a soak: PASS, or FAIL with the first faults; its exit status."""
    if faults:
        log("RESULT: FAIL, %d faults" % len(faults))
        for f in faults[:shown]:
            print("  " + f)
        return 1
    log("RESULT: PASS")
    return 0


def main_guard(fn):
    """Runs a soak; a stop request (SIGTERM, Ctrl-C) still stops what it started."""

    def on_term(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_term)
    try:
        return fn()
    except (SoakError, tf_errors()) as e:
        log("FAILED:", e)
        return 1
    except subprocess.TimeoutExpired as e:
        log("FAILED: %s did not end within %s s" % (" ".join(e.cmd), e.timeout))
        return 1
    except KeyboardInterrupt:
        log("interrupted")
        return 130
