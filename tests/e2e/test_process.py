"""The process around the engine: start-up with an empty data directory, a
port already taken, the daemon supervisor, and the CA download."""

import os
import plistlib
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import syslog
import threading
import time
from pathlib import Path

import pytest

from labnet import CLIENT_ADDR, PROXY_PORT, SERVICE_ADDR, in_netns
from qmproxy import SANITIZER_REPORT, listening, write_datadir
import rawhttp
from replies import fetch, fetch_direct

SUPERVISOR_TIMEOUT_S = 20
DEFAULT_LEVEL = 4  # what a user sees without -l


def test_empty_data_directory_still_relays(fresh_lab):
    p = fresh_lab.start_proxy(rules=None, level=DEFAULT_LEVEL)
    direct = fetch_direct(fresh_lab.lab, "www.example.com", "/page.html")
    assert fetch(fresh_lab.lab, "www.example.com", "/page.html").raw == direct.raw
    warnings = [l for l in p.stdout().splitlines() if l.startswith(b"WARN: load adblock")]
    assert len(warnings) == 4, p.output_tail()
    for label, rel in (("normal rule", "rules/quillmere.txt"), ("daily rule", "rules/daily.txt"),
                       ("video rule", "rules/qm.dat"), ("user rule", "rules/user.txt")):
        line = f"WARN: load adblock {label} failed: {p.datadir}/{rel}".encode()
        assert line in warnings, f"missing {line!r}"


def occupy_port(lab):
    sock = lab.socket_in(lab.router)
    sock.bind(("0.0.0.0", PROXY_PORT))
    sock.listen(1)
    return sock


def test_port_in_use_fails_the_start(fresh_lab):
    holder = occupy_port(fresh_lab.lab)
    try:
        p = fresh_lab.start_proxy(rules="", level=DEFAULT_LEVEL, wait=False)
        assert p.wait_exit(timeout_s=30) == 1
        out = p.stdout()
        assert b"init proxy engine failed\n" in out, p.output_tail()
        assert b"can not bind socket" in out
    finally:
        holder.close()


def router_processes(lab, binary):
    """(pid, parent pid) of every running copy of the binary in the router."""
    res = subprocess.run(["ip", "netns", "pids", lab.router], capture_output=True, timeout=10)
    found = []
    for pid in map(int, res.stdout.split()):
        try:
            if os.readlink(f"/proc/{pid}/exe") != str(binary):
                continue
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            state = stat.rsplit(")", 1)[1].split()
            if state[0] == "Z":
                continue
            found.append((pid, int(state[1])))
        except (FileNotFoundError, ProcessLookupError):
            continue
    return found


def supervisor_and_worker(lab, binary, old_worker=None, timeout_s=SUPERVISOR_TIMEOUT_S):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        procs = router_processes(lab, binary)
        pids = {p for p, _ in procs}
        workers = [(p, pp) for p, pp in procs if pp in pids and p != old_worker]
        if len(workers) == 1:
            return workers[0][1], workers[0][0]
        time.sleep(0.05)
    raise AssertionError(f"no supervised worker found: {router_processes(lab, binary)}")


def sanitizer_logs(prefix):
    reports = []
    for f in Path(prefix).parent.glob(Path(prefix).name + ".*"):
        text = f.read_text(errors="replace")
        if SANITIZER_REPORT.search(text):
            reports.append(f"{f}:\n{text[:6000]}")
    return reports


def kill_all(lab, binary):
    """Ends the supervisor first (so nothing restarts), then its workers."""
    procs = router_processes(lab, binary)
    pids = {p for p, _ in procs}
    for pid, ppid in procs:
        if ppid not in pids:
            os.kill(pid, signal.SIGKILL)
    for pid, ppid in procs:
        if ppid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + 20
    while router_processes(lab, binary) and time.monotonic() < deadline:
        time.sleep(0.05)


def test_supervisor_restarts_a_killed_worker(fresh_lab):
    lab = fresh_lab.lab
    # In daemon mode the standard streams are /dev/null: sanitizer reports go
    # to files instead.
    san = fresh_lab.workdir / "sanitizer"
    p = fresh_lab.start_proxy(rules="||ads.example.net^\n", args=["-d"], wait=False,
                              env={"ASAN_OPTIONS": f"log_path={san}:detect_leaks=1",
                                   "UBSAN_OPTIONS": f"log_path={san}:print_stacktrace=1"})
    try:
        assert p.wait_exit(timeout_s=30) == 0, "the launching process returns at once"
        supervisor, worker = supervisor_and_worker(lab, p.binary)
        p.wait_ready()
        assert fetch(lab, "ads.example.net", "/a.gif").status == 403

        os.kill(worker, signal.SIGKILL)
        sup2, worker2 = supervisor_and_worker(lab, p.binary, old_worker=worker)
        assert sup2 == supervisor and worker2 != worker
        p.wait_ready()
        assert fetch(lab, "ads.example.net", "/b.gif").status == 403, "the new worker serves"
        assert fetch(lab, "www.example.org", "/x").body == b"ok GET /x\n"
    finally:
        kill_all(lab, p.binary)
    assert not sanitizer_logs(san)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stopping_the_supervisor_stops_its_worker_first(fresh_lab, sig):
    lab = fresh_lab.lab
    p = fresh_lab.start_proxy(rules="", args=["-d"], wait=False)
    try:
        assert p.wait_exit(timeout_s=30) == 0
        supervisor, worker = supervisor_and_worker(lab, p.binary)
        p.wait_ready()
        os.kill(supervisor, sig)
        deadline = time.monotonic() + SUPERVISOR_TIMEOUT_S
        while router_processes(lab, p.binary) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = router_processes(lab, p.binary)
        assert not left, f"left running after {sig.name}: {left}"
        assert not listening(lab.router), "nothing holds the port any more"
    finally:
        kill_all(lab, p.binary)


def test_restarts_back_off(fresh_lab):
    """A worker that keeps ending is restarted after 1 s, then 2 s."""
    lab = fresh_lab.lab
    p = fresh_lab.start_proxy(rules="", args=["-d"], wait=False)
    try:
        assert p.wait_exit(timeout_s=30) == 0
        _, worker = supervisor_and_worker(lab, p.binary)
        gaps = []
        for _ in range(2):
            os.kill(worker, signal.SIGKILL)
            ended = time.monotonic()
            _, worker = supervisor_and_worker(lab, p.binary, old_worker=worker)
            gaps.append(time.monotonic() - ended)
        assert gaps[0] >= 0.9 and gaps[1] >= 1.9, gaps
    finally:
        kill_all(lab, p.binary)


def test_supervisor_ends_when_the_port_is_taken(fresh_lab):
    lab = fresh_lab.lab
    holder = occupy_port(lab)
    try:
        p = fresh_lab.start_proxy(rules="", args=["-d"], wait=False)
        assert p.wait_exit(timeout_s=30) == 1, "the launcher reports that nothing serves"
        assert b"cannot serve" in p.stderr(), p.stderr()
        deadline = time.monotonic() + SUPERVISOR_TIMEOUT_S
        while router_processes(lab, p.binary) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = router_processes(lab, p.binary)
        if left:
            kill_all(lab, p.binary)
        assert not left, "nothing keeps restarting a proxy that cannot start"
    finally:
        holder.close()


def make_ca(datadir):
    """A local CA and the shared subject key, as a user would create them."""
    certs, private = datadir / "certs", datadir / "private"
    certs.mkdir(parents=True, exist_ok=True)
    private.mkdir(parents=True, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                    "-subj", "/CN=Quillmere Lab CA", "-keyout", str(private / "ca.key.pem"),
                    "-out", str(certs / "ca.crt")], check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "genrsa", "-out", str(private / "base.key.pem"), "2048"],
                   check=True, capture_output=True, timeout=60)
    return (certs / "ca.crt").read_bytes()


def test_service_address_serves_the_ca(fresh_lab):
    datadir = write_datadir(fresh_lab.workdir / "ca-data", "")
    ca = make_ca(datadir)
    p = fresh_lab.start_proxy(datadir=datadir, level=1)
    resp = fetch(fresh_lab.lab, SERVICE_ADDR, "/", addr=SERVICE_ADDR)
    if b"init https engine failed" in p.stdout():
        # HTTP-only mode: the download cannot be offered.
        assert resp.status == 503 and int(resp.header("Content-Length")) == len(resp.body)
        pytest.skip("the HTTPS engine did not start with a generated CA: "
                    + p.stdout().split(b"init https engine failed", 1)[1][:80].decode())
    assert resp.raw == (b"HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\n"
                        b"Content-Type: application/x-x509-ca-cert\r\n"
                        b"Content-Length: %d\r\n\r\n" % len(ca) + ca)


def test_setup_page_and_ca_files(fresh_lab):
    """A browser gets the page, a plain fetch the CA; each file comes with its
    name and type; the page counts what this device had blocked."""
    datadir = write_datadir(fresh_lab.workdir / "setup-data", "||ads.example.net^\n")
    ca = make_ca(datadir)
    p = fresh_lab.start_proxy(datadir=datadir, level=DEFAULT_LEVEL)
    if b"init https engine failed" in p.stdout():
        pytest.skip("the HTTPS engine did not start with a generated CA")
    lab = fresh_lab.lab
    for target in ("/a.gif", "/b.js", "/c"):
        assert fetch(lab, "ads.example.net", target).status in (200, 403)
    browser = [("Accept", "text/html,application/xhtml+xml,*/*;q=0.8")]
    page = fetch(lab, SERVICE_ADDR, "/", headers=browser, addr=SERVICE_ADDR)
    assert page.status == 200 and page.header("Content-Type") == "text/html; charset=utf-8"
    text = page.body.decode()
    for want in ("iPhone and iPad", "Android", "Windows", "<svg", "ads.example.net", CLIENT_ADDR,
                 "<td>Requests blocked</td><td class=\"n\">3</td>"):
        assert want in text, want
    assert "<script" not in text and "/a.gif" not in text, "no script, no paths"

    der = subprocess.run(["openssl", "x509", "-outform", "DER"], input=ca, capture_output=True,
                         check=True, timeout=30).stdout
    for target, ctype, name, body in (
            ("/ca.crt", "application/x-x509-ca-cert", "quillmere-ca.crt", ca),
            ("/ca.der", "application/pkix-cert", "quillmere-ca.cer", der)):
        r = fetch(lab, SERVICE_ADDR, target, headers=browser, addr=SERVICE_ADDR)
        assert (r.status, r.header("Content-Type")) == (200, ctype), target
        assert r.header("Content-Disposition") == f'attachment; filename="{name}"'
        assert r.body == body, target
    profile = fetch(lab, SERVICE_ADDR, "/quillmere.mobileconfig", addr=SERVICE_ADDR)
    assert profile.header("Content-Type") == "application/x-apple-aspen-config"
    payload = plistlib.loads(profile.body)["PayloadContent"][0]
    assert payload["PayloadType"] == "com.apple.security.root"
    assert payload["PayloadContent"] == der


def test_setup_page_in_headless_chromium(fresh_lab):
    """The page as a browser renders it, without script: the steps and the
    chart are there, at a phone's width and a laptop's."""
    if not shutil.which("chromium"):
        pytest.skip("needs chromium (scripts/install-deps)")
    datadir = write_datadir(fresh_lab.workdir / "page-data", "||ads.example.net^\n")
    make_ca(datadir)
    fresh_lab.start_proxy(datadir=datadir, level=DEFAULT_LEVEL)
    lab = fresh_lab.lab
    fetch(lab, "ads.example.net", "/a.gif")
    browser = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               f"--user-data-dir={fresh_lab.workdir / 'chromium'}"]
    url = f"http://{SERVICE_ADDR}/"
    dom = lab.exec(lab.client, browser + ["--dump-dom", url], timeout=90).stdout.decode()
    for want in ("iPhone and iPad", "Certificate Trust Settings", "Android", "macOS", "Windows",
                 "Linux", "Firefox", "<svg", "<rect", CLIENT_ADDR):
        assert want in dom, want
    for width in (390, 1280):
        shot = fresh_lab.workdir / f"page-{width}.png"
        lab.exec(lab.client, browser + [f"--window-size={width},1600", f"--screenshot={shot}", url],
                 timeout=90)
        head = shot.read_bytes()[:24]
        assert head[:8] == b"\x89PNG\r\n\x1a\n"
        assert struct.unpack(">II", head[16:24]) == (width, 1600)


class SyslogCatcher:
    """A /dev of the daemon's own (null, zero, urandom and a log socket),
    bind-mounted in a mount namespace of its own, so that its system-log
    lines come here with their priorities. A thread reads them at once: a
    datagram socket's short queue would otherwise hold the daemon up."""

    def __init__(self, workdir):
        self.dev = workdir / "dev"
        self.dev.mkdir()
        for name, minor in (("null", 3), ("zero", 5), ("urandom", 9), ("random", 8)):
            os.mknod(self.dev / name, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(self.dev / "log"))
        self.sock.settimeout(0.2)
        self.lines = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while not self._stop.is_set():
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, OSError):
                continue
            m = re.match(rb"<(\d+)>(.*)", data, re.S)
            if m:
                with self._lock:
                    self.lines.append((int(m.group(1)), m.group(2)))

    def wrap(self, argv):
        return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /dev && exec "$@"',
                str(self.dev)] + [str(a) for a in argv]

    def collect(self):
        with self._lock:
            return list(self.lines)

    def priority_of(self, text, timeout_s=10):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            for pri, line in self.collect():
                if text in line:
                    return pri
            time.sleep(0.05)
        raise AssertionError(f"no system-log line with {text!r}: {self.collect()[-10:]}")

    def close(self):
        self._stop.set()
        self._reader.join(timeout=5)
        self.sock.close()


LOG_DAEMON = 3 << 3


def test_daemon_lines_reach_the_system_log_at_their_priorities(fresh_lab):
    lab = fresh_lab.lab
    catcher = SyslogCatcher(fresh_lab.workdir)
    datadir = write_datadir(fresh_lab.workdir / "syslog-data", "||ads.example.net^\n")
    argv = catcher.wrap([fresh_lab.binary, "-d", "-l", "0", "-b", datadir])
    launcher = lab.popen(lab.router, argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert launcher.wait(timeout=30) == 0, launcher.stderr.read()
        assert fetch(lab, "ads.example.net", "/a.gif").status == 403
        # A Content-Length that is not a number cannot be inspected.
        with rawhttp.Conn(lab.connect()) as c:
            c.send(b"GET /w HTTP/1.1\r\nHost: www.example.org\r\nContent-Length: x\r\n\r\n")
            c.read_until_close(timeout_s=5)
        for text, severity in ((b"quillmere v", syslog.LOG_ERR),
                               (b"init proxy engine\n", syslog.LOG_ERR),
                               (b"request block. line=", syslog.LOG_NOTICE),
                               (b"url=ads.example.net/a.gif", syslog.LOG_INFO),
                               (b"cannot be framed", syslog.LOG_WARNING),
                               (b" send size:", syslog.LOG_DEBUG)):
            assert catcher.priority_of(text) == LOG_DAEMON | severity, text
        supervisor = next(p for p, pp in router_processes(lab, fresh_lab.binary)
                          if pp not in {q for q, _ in router_processes(lab, fresh_lab.binary)})
        os.kill(supervisor, signal.SIGTERM)
        assert catcher.priority_of(b"supervisor ends on SIGTERM") == LOG_DAEMON | syslog.LOG_NOTICE
    finally:
        kill_all(lab, fresh_lab.binary)
        catcher.close()


def test_supervisor_says_why_it_ends_when_the_port_is_taken(fresh_lab):
    lab = fresh_lab.lab
    holder = occupy_port(lab)
    catcher = SyslogCatcher(fresh_lab.workdir)
    datadir = write_datadir(fresh_lab.workdir / "taken-data", "")
    argv = catcher.wrap([fresh_lab.binary, "-d", "-b", datadir])
    launcher = lab.popen(lab.router, argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert launcher.wait(timeout=30) == 1, launcher.stderr.read()
        assert catcher.priority_of(b"init proxy engine failed") == LOG_DAEMON | syslog.LOG_ERR
        assert catcher.priority_of(b"supervisor ends: working process") == \
            LOG_DAEMON | syslog.LOG_ERR
    finally:
        kill_all(lab, fresh_lab.binary)
        catcher.close()
        holder.close()
