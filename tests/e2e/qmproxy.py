"""The proxy under test: the real quillmere binary started in the router
namespace with a data directory the test writes."""

import os
import re
import signal
import time
from pathlib import Path

from labnet import PROXY_PORT, in_netns, stop_process

REPO = Path(__file__).resolve().parents[2]
START_TIMEOUT_S = 30
STOP_TIMEOUT_S = 20
IDLE_TIMEOUT_S = 10

# Sanitizer reports that fail a test. A clean ASan/UBSan/TSan run prints none.
SANITIZER_REPORT = re.compile(
    r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
    r"SUMMARY: UndefinedBehaviorSanitizer|WARNING: ThreadSanitizer|"
    r"ERROR: ThreadSanitizer")
TOTAL_CONN = re.compile(rb"total conn:(-?\d+)")


def binary_dir(env_name="QM_BINARY_DIR"):
    value = os.environ.get(env_name)
    if value:
        return Path(value)
    return REPO / "build" if env_name == "QM_BINARY_DIR" else None


def binary_path(env_name="QM_BINARY_DIR"):
    d = binary_dir(env_name)
    return None if d is None else d / "quillmere"


def is_sanitized_build(path):
    cache = Path(path).parent / "CMakeCache.txt"
    if not cache.exists():
        return False
    text = cache.read_text(errors="replace")
    return "QM_SANITIZE:BOOL=ON" in text or "QM_TSAN:BOOL=ON" in text


def write_datadir(root, rules=None, files=None):
    """A data directory: rules/user.txt with the given rule text (omitted when
    rules is None) plus any other files given as {relative path: bytes/str}."""
    root = Path(root)
    (root / "rules").mkdir(parents=True, exist_ok=True)
    if rules is not None:
        (root / "rules" / "user.txt").write_text(rules)
    for rel, content in (files or {}).items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        p.write_bytes(content)
    return root


def listening(ns, port=PROXY_PORT):
    """Whether some socket in ns listens on the TCP port."""
    want = f":{port:04X}"

    def scan():
        for name in ("tcp", "tcp6"):
            try:
                with open(f"/proc/thread-self/net/{name}") as f:
                    next(f)
                    for line in f:
                        cols = line.split()
                        if cols[1].endswith(want) and cols[3] == "0A":
                            return True
            except FileNotFoundError:
                pass
        return False

    return in_netns(ns, scan)


class Proxy:
    def __init__(self, lab, binary, datadir, level=0, args=(), workdir=None,
                 env=None, name="quillmere"):
        self.lab = lab
        self.binary = Path(binary)
        self.datadir = Path(datadir)
        self.level = level
        self.args = list(args)
        self.workdir = Path(workdir or self.datadir.parent)
        self.stdout_path = self.workdir / f"{name}.stdout"
        self.stderr_path = self.workdir / f"{name}.stderr"
        self.env = dict(os.environ)
        # Sanitizer reports go to stderr; leak checks stay on.
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
        self.env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
        self.env.setdefault("TSAN_OPTIONS", "halt_on_error=0")
        self.env.update(env or {})
        self.proc = None
        self.returncode = None

    @property
    def argv(self):
        return [str(self.binary), "-b", str(self.datadir), "-l", str(self.level)] + self.args

    def start(self, wait=True):
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = self.lab.popen(self.lab.router, self.argv, stdout=self._out,
                                   stderr=self._err, env=self.env, cwd=str(self.workdir))
        if wait:
            self.wait_ready()
        return self

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_ready(self, timeout_s=START_TIMEOUT_S):
        deadline = time.monotonic() + timeout_s
        while not listening(self.lab.router):
            if not self.alive() and not self.args.count("-d"):
                raise AssertionError(
                    f"quillmere exited with {self.proc.returncode} before listening:\n"
                    + self.output_tail())
            if time.monotonic() > deadline:
                raise AssertionError("quillmere did not listen on its port in time:\n"
                                     + self.output_tail())
            time.sleep(0.05)

    def wait_exit(self, timeout_s=START_TIMEOUT_S):
        self.returncode = self.proc.wait(timeout=timeout_s)
        self._close_files()
        return self.returncode

    def stdout(self):
        return self.stdout_path.read_bytes() if self.stdout_path.exists() else b""

    def stderr(self):
        return self.stderr_path.read_bytes() if self.stderr_path.exists() else b""

    def output_tail(self, n=4000):
        return ("--- stdout ---\n" + self.stdout()[-n:].decode(errors="replace")
                + "\n--- stderr ---\n" + self.stderr()[-n:].decode(errors="replace"))

    def log_count(self, needle):
        return self.stdout().count(needle.encode() if isinstance(needle, str) else needle)

    def wait_log(self, needle, count=1, timeout_s=10):
        deadline = time.monotonic() + timeout_s
        while self.log_count(needle) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"log line {needle!r} did not appear {count} time(s):\n"
                                     + self.output_tail())
            time.sleep(0.02)

    def live_sessions(self):
        """The live-session count of the last connection log line."""
        found = TOTAL_CONN.findall(self.stdout())
        return int(found[-1]) if found else 0

    def wait_idle(self, timeout_s=IDLE_TIMEOUT_S):
        """Waits until every session has ended (only visible at log level 1 or
        lower, where each session's end is logged with the live count)."""
        if self.level > 1:
            time.sleep(0.3)
            return True
        deadline = time.monotonic() + timeout_s
        while self.live_sessions() != 0:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def sanitizer_report(self):
        text = self.stderr().decode(errors="replace")
        m = SANITIZER_REPORT.search(text)
        if not m:
            return None
        return text[max(0, m.start() - 200):m.start() + 6000]

    def stop(self, sig=signal.SIGTERM):
        if self.proc is None:
            return None
        if self.alive():
            self.returncode = stop_process(self.proc, sig, timeout_s=STOP_TIMEOUT_S)
        else:
            self.returncode = self.proc.returncode
        self.lab.forget(self.proc)
        self._close_files()
        return self.returncode

    def _close_files(self):
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f and not f.closed:
                f.close()
