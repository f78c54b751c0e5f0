"""Processes and HTTP for the web view's tests: a simulator, a runner serving
the web view against it, and plain HTTP without any proxy."""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def wait_for(what, check, timeout=20.0, every=0.1):
    """Calls check() until it returns something true; fails after timeout."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # the page or server not ready yet
            last = e
        time.sleep(every)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class Http:
    def __init__(self, port):
        self.port = port
        self.base = f"http://127.0.0.1:{port}"

    def request(self, method, path, headers=None, timeout=10):
        """(status, headers, body bytes); never raises for an HTTP status."""
        # Names are sent percent-encoded, as a browser sends them.
        path = urllib.parse.quote(path, safe="/?=&:%+,.-_~!*'()")
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def json(self, path):
        status, _, body = self.get(path)
        assert status == 200, f"{path}: {status} {body[:200]!r}"
        return json.loads(body)


class Bench:
    """A simulator on TCP with a control file, and a runner serving the web view,
    in a scratch folder."""

    def __init__(self, host_bin, sim_bin, sim_args=(), host_args=(), registers=None):
        self.host_bin, self.sim_bin = host_bin, sim_bin
        self.dir = tempfile.mkdtemp(prefix="ktx6-web-")
        self.procs = []
        self.registers = os.path.join(self.dir, "registers.json")
        with open(self.registers, "w") as f:
            json.dump(registers or {}, f)
        self.control_file = os.path.join(self.dir, "control")
        self.sim_port = 0
        self.sim = None
        self.start_sim(sim_args)
        self.history = os.path.join(self.dir, "history.db")
        self.log = os.path.join(self.dir, "plugin.log")
        self.host_err = open(os.path.join(self.dir, "host.err"), "w+")
        self.host = subprocess.Popen(
            [host_bin, "--tcp", f"127.0.0.1:{self.sim_port}", "--serve", "127.0.0.1:0",
             "--history", self.history, "--log", self.log, "--output", "json",
             "--timeout-ms", "300", *host_args],
            stdout=subprocess.DEVNULL, stderr=self.host_err)
        self.procs.append(self.host)
        port = wait_for("the web view's address", self._port)
        self.http = Http(port)

    def _port(self):
        self.host_err.seek(0)
        m = re.search(r"web view on http://127\.0\.0\.1:(\d+)/", self.host_err.read())
        if self.host.poll() is not None:
            raise AssertionError("ktx6-host ended: " + open(self.host_err.name).read())
        return int(m.group(1)) if m else None

    def start_sim(self, args):
        """(Re)starts the simulator, on the same port as before when it ran."""
        cmd = [self.sim_bin, "--tcp", f"127.0.0.1:{self.sim_port}", "--registers",
               self.registers, "--control", self.control_file, *args]
        deadline = time.monotonic() + 10
        while True:
            sim = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = sim.stdout.readline().strip()
            if line:
                break
            sim.wait()
            if time.monotonic() > deadline:  # the old port still held
                raise AssertionError("ktx6-sim did not start: " + sim.stderr.read())
            time.sleep(0.2)
        self.sim_port = int(line.rsplit(":", 1)[-1])
        self.sim = sim
        self.procs.append(sim)

    def control(self, *lines):
        """Replaces the simulator's control file whole (a new file renamed over
        the old, never half read); it applies at the simulator's next request."""
        with open(self.control_file + ".new", "w") as f:
            f.write("".join(line + "\n" for line in lines))
        os.replace(self.control_file + ".new", self.control_file)

    def stop_sim(self):
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait(timeout=10)

    def facts(self, unit=None):
        s = self.http.json("/api/status")
        return s["units"][0] if unit is None else next(u for u in s["units"] if u["unit"] == unit)

    def rounds(self):
        return self.facts()["counters"]["rounds_completed"]

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.host_err.close()
        assert self.host.returncode in (0, -signal.SIGTERM), \
            f"ktx6-host exited with {self.host.returncode} (its files are kept in {self.dir})"
        # Kept only when the run went wrong, to be looked at.
        shutil.rmtree(self.dir, ignore_errors=True)


def pair(value):
    """A two-register value as the registers file gives it: high half first."""
    v = value & 0xFFFFFFFF
    return [v >> 16, v & 0xFFFF]
