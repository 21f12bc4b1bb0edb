"""Driver side of the test host's control channel.

The test host (build/wispernest-testhost) is the app plus a local socket in
the file system, named by WN_CONTROL_SOCKET, that takes one JSON request per
line and answers one JSON line. The driver runs in the machine's own
namespace and reaches instances inside lab hosts through that file, so no
network is involved.

    app = start_testhost(net, net.host(1))
    app.wait("deviceNameLabel")
    print(app.read("deviceNameLabel"))
    app.tap("discoverableSwitch")
    app.grab("/tmp/main.png")
"""

import json
import os
import socket
import subprocess
import time


def _scaled(seconds):
    """``seconds`` stretched by WN_TIME_SCALE (sanitized builds run slower)."""
    return seconds * max(1.0, float(os.environ.get("WN_TIME_SCALE") or 1))


class TestHostError(Exception):
    """The test host answered a request with an error."""


class TestHost:
    def __init__(self, socket_path, proc=None, log_path=None):
        self.socket_path = socket_path
        self.proc = proc
        self.log_path = log_path
        self._sock = None
        self._rfile = None

    # -- connection ---------------------------------------------------------

    def connect(self, timeout=60.0):
        """Connect, retrying until the app has opened its control channel."""
        timeout = _scaled(timeout)
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if self.proc is not None and self.proc.poll() is not None:
                raise TestHostError(f"test host exited with {self.proc.returncode}:\n{self.log()}")
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.socket_path)
            except OSError as e:
                last = e
                s.close()
                time.sleep(0.05)
                continue
            self._sock = s
            self._rfile = s.makefile("rb")
            return self
        raise TestHostError(f"no control channel at {self.socket_path} after {timeout}s ({last})\n{self.log()}")

    def close(self):
        if self._rfile:
            self._rfile.close()
        if self._sock:
            self._sock.close()
        self._sock = self._rfile = None

    def log(self):
        if not self.log_path:
            return ""
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    # -- requests -----------------------------------------------------------

    def request(self, cmd, timeout=30.0, **args):
        """Send one command; return its value or raise TestHostError."""
        if self._sock is None:
            self.connect()
        self._sock.settimeout(_scaled(timeout))
        self._sock.sendall(json.dumps({"cmd": cmd, **args}).encode() + b"\n")
        line = self._rfile.readline()
        if not line:
            raise TestHostError(f"test host closed the channel during {cmd}\n{self.log()}")
        reply = json.loads(line)
        if not reply.get("ok"):
            raise TestHostError(f"{cmd} {args}: {reply.get('error')}")
        return reply.get("value")

    def ping(self):
        return self.request("ping")

    def tap(self, name, index=0):
        return self.request("tap", objectName=name, index=index)

    def type(self, name, text, index=0):
        return self.request("type", objectName=name, text=text, index=index)

    def read(self, name=None, prop="text", index=0):
        """Property ``prop`` of item ``name``; of the app's main window when
        ``name`` is None."""
        args = {"property": prop, "index": index}
        if name is not None:
            args["objectName"] = name
        return self.request("read", **args)

    def wait(self, name, timeout_ms=10000, visible=True):
        timeout_ms = int(_scaled(timeout_ms))
        return self.request("wait", objectName=name, timeoutMs=timeout_ms, visible=visible,
                            timeout=timeout_ms / 1000 + 30)

    def grab(self, path, window=None):
        args = {"path": os.path.abspath(path)}
        if window:
            args["objectName"] = window
        return self.request("grab", **args)

    def fact(self, name, args=None):
        return self.request("fact", name=name, args=args)

    def names(self):
        return self.request("names")

    def device_name(self, timeout=20.0):
        """The name the app shows in its header, once it has loaded it."""
        self.wait("deviceNameLabel", timeout_ms=int(timeout * 1000))
        deadline = time.monotonic() + _scaled(timeout)
        while time.monotonic() < deadline:
            name = self.read("deviceNameLabel")
            if name and name != "Loading...":
                return name
            time.sleep(0.05)
        raise TestHostError(f"no device name after {timeout}s\n{self.log()}")

    def quit(self, timeout=15.0):
        """Ask the app to quit and wait for the process to end."""
        self.request("quit")
        self.close()
        if self.proc is not None:
            return self.proc.wait(timeout=_scaled(timeout))
        return None


def testhost_binary(build_dir):
    path = os.path.join(build_dir, "wispernest-testhost")
    if not os.access(path, os.X_OK):
        raise AssertionError(f"test host not built: {path}")
    return path


def start_testhost(net, host, build_dir=None, env=None, connect=True):
    """Start the test host in lab ``host`` with fresh preferences.

    Its HOME and XDG folders, log (app.log) and control socket live in a
    folder of its own that the lab removes at teardown.
    """
    import lab
    build_dir = build_dir or lab.BUILD_DIR
    root = net.tempdir(f"th{host.index}")
    sock = os.path.join(root, "control.sock")
    full_env = net.app_env(root)
    full_env["WN_CONTROL_SOCKET"] = sock
    full_env.update(env or {})
    log_path = os.path.join(root, "app.log")
    log = open(log_path, "w")
    proc = host.popen([testhost_binary(build_dir)], env=full_env, cwd=root,
                      stdout=log, stderr=subprocess.STDOUT)
    log.close()
    app = TestHost(sock, proc, log_path)
    app.root = root
    if connect:
        app.connect()
    return app
