"""Multi-host lab for end-to-end tests: network namespaces on a private /24.

Every host is a network namespace with one interface named ``eth0`` (so the
app's network detection treats it as a real NIC) plugged into a Linux bridge
that lives in a separate "switch" namespace. Nothing is added to the
machine's own namespace: both ends of every veth pair are created directly
inside lab namespaces, so the host namespace has neither interfaces nor
routes that reach the lab, and nothing in it can send to lab addresses.

    with Lab(2) as lab:
        server = lab.host(1).popen(["python3", "-m", "http.server", "8000"])
        lab.host(2).run(["curl", f"http://{lab.host(1).ip}:8000/"])

Teardown kills every process started through the lab (and anything else still
running inside its namespaces) and deletes the namespaces, also when the test
fails, is interrupted by a signal, or exits without leaving the ``with``.
Namespaces left behind by a run that was killed outright are removed by
``cleanup_stale()``, which every new Lab calls first.

Stdlib only. Needs root and iproute2; ``LabUnavailable`` says why not.
"""

import atexit
import json
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PREFIX = "wnlab"
SKIP_EXIT_CODE = 77  # CTest SKIP_RETURN_CODE for lab tests

# Sanitized builds run two to three times slower: WN_TIME_SCALE stretches
# every wait of the lab helpers (wait_until, the test host's requests).
TIME_SCALE = max(1.0, float(os.environ.get("WN_TIME_SCALE") or 1))

# Set by scripts/sanitize-test: app instances write AddressSanitizer and
# UndefinedBehaviorSanitizer reports into this folder (their stderr goes to
# a log that is only shown on failure, and a process killed at teardown
# leaves no exit status to check). A lab that finds a report of one of its
# apps at teardown fails.
SANITIZER_REPORTS = os.environ.get("WN_SANITIZER_REPORTS") or None

_NAME_RE = re.compile(r"^" + PREFIX + r"-(\d+)-")


class LabUnavailable(Exception):
    """The lab cannot run on this machine (not root, no iproute2, no netns)."""


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, check=check)


def _list_namespaces():
    out = _ip("netns", "list", check=False).stdout
    # Lines look like "name" or "name (id: 3)".
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _pid_alive(pid):
    """True while ``pid`` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return False
    # The state follows the parenthesised command name.
    return stat.rsplit(")", 1)[1].split()[0] not in ("Z", "X")


def _kill_namespace_processes(ns):
    """SIGKILL whatever still runs inside ``ns`` (grandchildren included)."""
    out = _ip("netns", "pids", ns, check=False).stdout
    for tok in out.split():
        try:
            os.kill(int(tok), signal.SIGKILL)
        except (ValueError, ProcessLookupError, PermissionError):
            pass


def _delete_namespace(ns):
    _kill_namespace_processes(ns)
    _ip("netns", "del", ns, check=False)


def cleanup_stale():
    """Delete ``wnlab-<pid>-*`` namespaces whose creating process is gone."""
    removed = []
    for ns in _list_namespaces():
        m = _NAME_RE.match(ns)
        if m and not _pid_alive(int(m.group(1))):
            _delete_namespace(ns)
            removed.append(ns)
    return removed


def check_available():
    """Raise LabUnavailable with a readable reason when the lab cannot run."""
    if os.geteuid() != 0:
        raise LabUnavailable("lab tests need root (network namespaces)")
    if shutil.which("ip") is None:
        raise LabUnavailable("lab tests need iproute2 ('ip' not found)")
    probe = f"{PREFIX}-{os.getpid()}-probe"
    r = _ip("netns", "add", probe, check=False)
    if r.returncode != 0:
        raise LabUnavailable("cannot create network namespaces: " + r.stderr.strip())
    try:
        r = _ip("-n", probe, "link", "add", "br0", "type", "bridge", check=False)
        if r.returncode != 0:
            raise LabUnavailable("cannot create a bridge in a namespace: " + r.stderr.strip())
    finally:
        _ip("netns", "del", probe, check=False)


def file_sha256(path):
    """The SHA-256 of a file's bytes, in hex, read in 4 MiB blocks."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 22), b""):
            h.update(block)
    return h.hexdigest()


def scaled(seconds):
    """``seconds`` stretched by WN_TIME_SCALE."""
    return seconds * TIME_SCALE


class SanitizerReport(AssertionError):
    """An app instance of the lab wrote a sanitizer report."""


# "file:line:col: runtime error: ..." or UBSan's summary line.
_UBSAN_REPORT = re.compile(r"(^\S+:\d+:\d+: runtime error: |^SUMMARY: UndefinedBehaviorSanitizer)", re.M)


def _with_option(value, option):
    """A sanitizer options string (``a=1:b=2``) with ``option`` appended;
    a later option wins over an earlier one of the same name."""
    return f"{value}:{option}" if value else option


def wait_until(predicate, timeout=10.0, interval=0.05, what="condition"):
    """Poll ``predicate`` until it returns a truthy value, at most ``timeout`` s."""
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:g}s waiting for {what}")
        time.sleep(interval)


# Run inside a host namespace by Host.http_request: one request, direct (no
# proxy), result as one JSON line. Connection failures come back as status 0.
_HTTP_SCRIPT = r"""
import json, sys, urllib.request, urllib.error
method, url, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
headers = json.loads(sys.argv[4]) if len(sys.argv) > 4 else {}
data = sys.stdin.buffer.read() if method in ("POST", "PUT") else None
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
req = urllib.request.Request(url, data=data, method=method, headers=headers)
try:
    with opener.open(req, timeout=timeout) as r:
        out = {"status": r.status, "headers": dict(r.headers.items()), "body": r.read().decode("latin-1")}
except urllib.error.HTTPError as e:
    out = {"status": e.code, "headers": dict(e.headers.items()), "body": e.read().decode("latin-1")}
except Exception as e:
    out = {"status": 0, "headers": {}, "body": "", "error": repr(e)}
print(json.dumps(out))
"""


class HttpResult:
    def __init__(self, d):
        self.status = d["status"]
        self.headers = {k.lower(): v for k, v in d["headers"].items()}
        self.body = d["body"].encode("latin-1")
        self.error = d.get("error")

    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"HttpResult(status={self.status}, error={self.error!r}, body={self.body[:200]!r})"


class Host:
    """One lab host: a network namespace with ``eth0`` at ``ip``."""

    def __init__(self, lab, index, ns, ip):
        self.lab = lab
        self.index = index
        self.ns = ns
        self.ip = ip

    def _argv(self, cmd):
        if isinstance(cmd, str):
            cmd = ["sh", "-c", cmd]
        return ["ip", "netns", "exec", self.ns, *cmd]

    @staticmethod
    def _env(env):
        if env is None:
            return None
        merged = dict(os.environ)
        merged.update({k: str(v) for k, v in env.items()})
        return merged

    def run(self, cmd, env=None, check=True, timeout=60, input=None, **kw):
        """Run ``cmd`` (argv list or shell string) in this host and wait.

        ``env`` adds to (does not replace) the current environment. Output is
        captured as text unless overridden through ``kw``.
        """
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("text", True)
        return subprocess.run(self._argv(cmd), env=self._env(env), check=check,
                              timeout=timeout, input=input, **kw)

    def popen(self, cmd, env=None, **kw):
        """Start ``cmd`` in this host without waiting; the lab stops it at teardown.

        The process gets its own session so teardown can signal its whole
        process group.
        """
        kw.setdefault("start_new_session", True)
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(self._argv(cmd), env=self._env(env), **kw)
        self.lab._procs.append(p)
        for stream in (kw.get("stdout"), kw.get("stderr")):
            name = getattr(stream, "name", None)
            if isinstance(name, str):
                self.lab._logs.add(name)
        return p

    def python(self, code, *args, **kw):
        """Run a Python snippet in this host (same interpreter as the test)."""
        return self.run([sys.executable, "-c", code, *args], **kw)

    def http_request(self, method, url, body=None, timeout=5.0, headers=None):
        r = self.run([sys.executable, "-c", _HTTP_SCRIPT, method, url, str(timeout), json.dumps(headers or {})],
                     input=body.decode("latin-1") if isinstance(body, bytes) else (body or ""),
                     timeout=timeout + 30)
        return HttpResult(json.loads(r.stdout))

    def http_get(self, url, timeout=5.0):
        return self.http_request("GET", url, timeout=timeout)

    def move_to(self, ip, down_seconds=3.0):
        """Takes ``eth0`` down, gives it address ``ip`` in the lab's /24 and
        brings it back: the host has moved, as after joining again and getting
        another lease. The pause lets apps notice the link was gone."""
        self.run(["ip", "link", "set", "eth0", "down"])
        self.run(["ip", "addr", "flush", "dev", "eth0"])
        time.sleep(down_seconds)
        self.run(["ip", "addr", "add", f"{ip}/24", "dev", "eth0"])
        self.run(["ip", "link", "set", "eth0", "up"])
        self.ip = ip

    def listeners(self, port):
        """PIDs listening on TCP ``port`` in this host (from ``ss -ltnp``)."""
        out = self.run(["ss", "-H", "-ltnp", f"sport = :{port}"]).stdout
        return {int(p) for p in re.findall(r"pid=(\d+)", out)}

    def __repr__(self):
        return f"Host({self.index}, {self.ns}, {self.ip})"


_live_labs = []
_handlers_installed = False


def _teardown_all():
    for lab in list(_live_labs):
        try:
            lab.close()
        except SanitizerReport:
            pass  # printed by close(); the reports stay on disk


def _on_signal(signum, frame):
    _teardown_all()
    # Re-raise with the default action so the exit status tells the signal.
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _install_handlers():
    global _handlers_installed
    if _handlers_installed:
        return
    _handlers_installed = True
    atexit.register(_teardown_all)
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        try:
            signal.signal(s, _on_signal)
        except ValueError:  # not the main thread
            pass


class Lab:
    """``n_hosts`` namespaces on ``<subnet>.0/24``; host i has ``<subnet>.<10+i>``."""

    def __init__(self, n_hosts, subnet="10.77.7"):
        if not 1 <= n_hosts <= 200:
            raise ValueError("n_hosts must be between 1 and 200")
        self.n_hosts = n_hosts
        self.subnet = subnet
        self.run_id = f"{PREFIX}-{os.getpid()}-{next(_run_counter)}"
        self.switch = f"{self.run_id}-sw"
        self.hosts = []
        self._procs = []
        self._logs = set()  # files that started processes write their output to
        self._namespaces = []
        self._tmpdirs = []
        self._closed = False

    def __enter__(self):
        _install_handlers()
        check_available()
        cleanup_stale()
        _live_labs.append(self)
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _add_ns(self, name):
        r = _ip("netns", "add", name, check=False)
        if r.returncode != 0:
            raise LabUnavailable(f"cannot create namespace {name}: {r.stderr.strip()}")
        self._namespaces.append(name)
        _ip("-n", name, "link", "set", "lo", "up")
        # No IPv6 on lab links: keeps them quiet and the addresses unambiguous.
        subprocess.run(["ip", "netns", "exec", name, "sysctl", "-q", "-w",
                        "net.ipv6.conf.all.disable_ipv6=1"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _build(self):
        self._add_ns(self.switch)
        _ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
        _ip("-n", self.switch, "link", "set", "br0", "up")
        for i in range(1, self.n_hosts + 1):
            ns = f"{self.run_id}-h{i}"
            self._add_ns(ns)
            ip = f"{self.subnet}.{10 + i}"
            # Both ends are born inside lab namespaces: nothing ever appears
            # in the machine's own namespace.
            _ip("-n", ns, "link", "add", "eth0", "type", "veth",
                "peer", "name", f"port{i}", "netns", self.switch)
            _ip("-n", self.switch, "link", "set", f"port{i}", "master", "br0")
            _ip("-n", self.switch, "link", "set", f"port{i}", "up")
            _ip("-n", ns, "addr", "add", f"{ip}/24", "dev", "eth0")
            _ip("-n", ns, "link", "set", "eth0", "up")
            self.hosts.append(Host(self, i, ns, ip))

    def host(self, i):
        """Host ``i``, counted from 1."""
        return self.hosts[i - 1]

    def tempdir(self, tag="lab"):
        """A temporary folder removed at teardown."""
        d = tempfile.mkdtemp(prefix=f"{self.run_id}-{tag}-")
        self._tmpdirs.append(d)
        return d

    def app_env(self, root):
        """Environment for an app instance with fresh, private preferences.

        HOME and every XDG folder live under ``root`` so instances neither see
        each other's state nor the machine user's.
        """
        env = {"HOME": root, "QT_QPA_PLATFORM": "offscreen",
               "QT_LOGGING_RULES": "qt.qpa.*=false"}
        for var, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                         ("XDG_CACHE_HOME", ".cache"), ("XDG_STATE_HOME", ".local/state"),
                         ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(root, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            env[var] = path
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        for d in ("Downloads", "Documents", "Pictures"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        if SANITIZER_REPORTS:
            # <reports>/<root's name>.<pid>: teardown knows which are its own.
            log = os.path.join(SANITIZER_REPORTS, os.path.basename(os.path.normpath(root)))
            for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
                env[var] = _with_option(os.environ.get(var, ""), f"log_path={log}")
            # No LeakSanitizer in the app: Qt's libraries have no frame
            # pointers, so its leak stacks are full of stray addresses, and
            # each one makes the exit check re-read the list of ~200 loaded
            # libraries; quitting then takes minutes.
            env["ASAN_OPTIONS"] = _with_option(env["ASAN_OPTIONS"], "detect_leaks=0")
        return env

    def sanitizer_reports(self):
        """Sanitizer reports written by app instances of this lab.

        With ASan loaded, UBSan runs as its plug-in and ignores log_path: its
        reports stay on stderr. They are copied from the processes' output
        files into the reports folder here."""
        if not SANITIZER_REPORTS or not os.path.isdir(SANITIZER_REPORTS):
            return []
        for i, path in enumerate(sorted(self._logs)):
            try:
                with open(path, errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            if _UBSAN_REPORT.search(text):
                copy = os.path.join(SANITIZER_REPORTS, f"{self.run_id}-ubsan-{i}-{os.path.basename(path)}")
                with open(copy, "w") as f:
                    f.write(f"(from {path})\n{text}")
        self._logs.clear()
        prefixes = tuple([os.path.basename(os.path.normpath(d)) + "." for d in self._tmpdirs]
                         + [self.run_id + "-ubsan-"])
        return sorted(os.path.join(SANITIZER_REPORTS, f) for f in os.listdir(SANITIZER_REPORTS)
                      if prefixes and f.startswith(prefixes))

    def stop(self, proc, timeout=5.0):
        """SIGTERM the process group of ``proc``, SIGKILL after ``timeout``."""
        if proc.poll() is not None:
            return proc.returncode
        for sig, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(proc.pid, sig)
            except (ProcessLookupError, PermissionError):
                try:
                    proc.send_signal(sig)
                except ProcessLookupError:
                    pass
            try:
                return proc.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                continue
        return proc.poll()

    def close(self):
        """Tear the lab down; raise SanitizerReport afterwards when one of its
        apps wrote a sanitizer report (the reports stay for the caller)."""
        if self._closed:
            return
        self._closed = True
        for p in self._procs:
            try:
                self.stop(p, timeout=3.0)
            except Exception:
                pass
        for ns in reversed(self._namespaces):
            _delete_namespace(ns)
        self._namespaces.clear()
        reports = self.sanitizer_reports()
        for d in self._tmpdirs:
            shutil.rmtree(d, ignore_errors=True)
        if self in _live_labs:
            _live_labs.remove(self)
        if reports:
            for path in reports:
                with open(path, errors="replace") as f:
                    print(f"\n----- sanitizer report {path} -----\n{f.read()}", file=sys.stderr)
            raise SanitizerReport("sanitizer reports from lab apps: " + ", ".join(reports))

    def namespaces(self):
        return [self.switch] + [h.ns for h in self.hosts]


def _counter():
    n = 0
    while True:
        n += 1
        yield n


_run_counter = _counter()


def parse_build_dir(argv=None):
    """``--build DIR`` from the command line (the CMake binary dir)."""
    argv = list(sys.argv[1:] if argv is None else argv)
    build = os.environ.get("WN_BUILD_DIR")
    rest = []
    i = 0
    while i < len(argv):
        if argv[i] == "--build" and i + 1 < len(argv):
            build = argv[i + 1]
            i += 2
            continue
        rest.append(argv[i])
        i += 1
    if build is None:
        build = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
    return os.path.abspath(build), rest


def main(test_module_globals=None):
    """Entry point for lab test scripts: skip (exit 77) when the lab cannot
    run, else run the unittest cases of the calling module.

    The build directory is available to tests as ``lab.BUILD_DIR``.
    """
    import unittest
    global BUILD_DIR
    BUILD_DIR, rest = parse_build_dir()
    try:
        check_available()
    except LabUnavailable as e:
        print(f"SKIP: {e}", flush=True)
        sys.exit(SKIP_EXIT_CODE)
    cleanup_stale()
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2)


BUILD_DIR = None
