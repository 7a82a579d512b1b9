"""The proxy's limits, set short for the test through QM_LIMITS (read once at
start-up, so the command line, which is the proxy's interface to its service
scripts, stays as it is): stalled connections of every kind are closed in
time, and the proxy goes on serving."""

import os
import re
import socket
import threading
import time

import pytest
from pathlib import Path

import labnet
import rawhttp
from conftest import _make_env
from labnet import SERVER_ADDR
from replies import fetch, fetch_direct

# Short enough for a quick test, long enough that a loaded machine does not
# close a healthy connection.
LIMITS = {
    "request_header_s": 2,
    "keepalive_idle_s": 3,
    "upstream_connect_s": 2,
    "response_header_s": 2,
    "transfer_idle_s": 3,
    "first_request_s": 2,
    "handshake_s": 2,
}
# The sweep runs once a second; a slow (sanitizer) build gets plenty more.
CLOSE_SLACK_S = 15
SILENT_PORT = 8081    # an origin that accepts and never answers
DROPPING_PORT = 8082  # an origin whose SYNs are dropped


def limits_env(**extra):
    items = dict(LIMITS, **extra)
    return {"QM_LIMITS": ",".join(f"{k}={v}" for k, v in items.items())}


@pytest.fixture(scope="module")
def lim(qm_binary, tmp_path_factory):
    e = _make_env(tmp_path_factory.mktemp("limits"), qm_binary)
    try:
        e.lab.add_redirect(SILENT_PORT)
        e.lab.add_redirect(DROPPING_PORT)
        e.lab.exec(e.lab.server, [labnet.iptables_command(), "-A", "INPUT", "-p", "tcp",
                                  "--dport", str(DROPPING_PORT), "-j", "DROP"])
        e.start_proxy(rules="", level=1, env=limits_env())
    except BaseException:
        e.close()
        raise
    yield e
    reports = e.close()
    assert not reports, "sanitizer report in the proxy's stderr:\n" + "\n".join(reports)


class SilentOrigin:
    """Accepts connections and never answers them."""

    def __init__(self, lab, port):
        self.sock = lab.socket_in(lab.server)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((SERVER_ADDR, port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.held = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
                self.held.append(conn)
            except OSError:
                continue

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        for c in self.held:
            c.close()
        self.sock.close()


def closed_within(sock, timeout_s):
    """Seconds until the proxy closed `sock`, reading (and dropping) whatever
    comes meanwhile; None when it stayed open."""
    start = time.monotonic()
    sock.settimeout(0.5)
    while time.monotonic() - start < timeout_s:
        try:
            if sock.recv(65536) == b"":
                return time.monotonic() - start
        except socket.timeout:
            continue
        except ConnectionResetError:
            return time.monotonic() - start
    return None


# kind, what the client sends, port, limit that ends it, the log line's words.
STALLS = [
    # A new connection that says nothing is not a keep-alive one.
    ("silent", b"", 80, "first_request_s", "first request"),
    ("one byte of a TLS hello", b"\x16", 80, "handshake_s", "hello and handshake"),
    ("40 bytes of a TLS hello", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(29),
     80, "handshake_s", "hello and handshake"),
    ("partial header", b"GET /page.html HTTP/1.1\r\nHost: www.example.com\r\nUser-Ag",
     80, "request_header_s", "request header"),
    ("partial body", b"POST /echo HTTP/1.1\r\nHost: www.example.com\r\n"
     b"Content-Length: 1000\r\n\r\n" + b"x" * 10, 80, "transfer_idle_s",
     "transfer without progress"),
    ("keep-alive after a response", b"GET /page.html HTTP/1.1\r\nHost: www.example.com\r\n\r\n",
     80, "keepalive_idle_s", "keep-alive idle"),
    ("origin never answers", b"GET /x HTTP/1.1\r\nHost: www.example.com\r\n\r\n",
     SILENT_PORT, "response_header_s", "response header"),
    ("origin drops SYNs", b"GET /x HTTP/1.1\r\nHost: www.example.com\r\n\r\n",
     DROPPING_PORT, "upstream_connect_s", "upstream connect"),
    ("client stops reading", b"GET /big?n=50000000 HTTP/1.1\r\nHost: www.example.com\r\n\r\n",
     80, "transfer_idle_s", "transfer without progress"),
]


def test_each_stalled_kind_is_closed_in_time(lim):
    silent = SilentOrigin(lim.lab, SILENT_PORT)
    try:
        socks = []
        for kind, data, port, limit, words in STALLS:
            sock = lim.lab.connect(port=port)
            if kind == "client stops reading":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            if data:
                sock.sendall(data)
            socks.append(sock)
        opened = time.monotonic()
        results = {}
        threads = []

        def watch(i, sock):
            # The client that stops reading does not read until the end.
            if STALLS[i][0] == "client stops reading":
                time.sleep(LIMITS["transfer_idle_s"] + 4)
            results[i] = closed_within(sock, max(LIMITS.values()) + CLOSE_SLACK_S)

        for i, sock in enumerate(socks):
            t = threading.Thread(target=watch, args=(i, sock))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        took = time.monotonic() - opened
        for i, (kind, _, _, limit, words) in enumerate(STALLS):
            port = socks[i].getsockname()[1]
            assert results[i] is not None, f"{kind}: still open after {took:.1f} s"
            line = f"{labnet.CLIENT_ADDR}:{port} ".encode()
            found = [ln for ln in lim.proxy.stdout().splitlines()
                     if line in ln and b"time limit of" in ln]
            assert found, f"{kind}: no time-limit line:\n" + lim.proxy.output_tail()
            assert words.encode() in found[0], f"{kind}: {found[0]!r}"
            assert f"of {LIMITS[limit]} s reached".encode() in found[0]
        for s in socks:
            s.close()
    finally:
        silent.close()

    # The proxy goes on serving, and every session ended.
    resp = fetch(lim.lab, "www.example.com", "/page.html")
    assert resp.status == 200
    assert lim.proxy.wait_idle(), lim.proxy.output_tail()


def test_a_connection_in_use_outlives_the_idle_limit(lim):
    # Requests a second and a half apart keep one connection for longer than
    # the idle limit: only idleness ends it.
    with rawhttp.Conn(lim.lab.connect()) as c:
        for _ in range(5):
            resp = c.exchange(rawhttp.request("GET", "www.example.com", "/page.html"))
            assert resp.status == 200
            time.sleep(1.5)


# Descriptor pressure: a proxy kept to OPEN_FILES descriptors, every
# connection kept open after one request (two descriptors: client and
# upstream). Idle ones are closed, longest idle first, to serve new clients.
OPEN_FILES = 128
PRESSURE_CONNECTIONS = 90


def test_descriptor_pressure_closes_the_longest_idle_first(fresh_lab):
    proxy = fresh_lab.start_proxy(level=1, env=limits_env(keepalive_idle_s=600,
                                                          open_files=OPEN_FILES))
    conns = []
    try:
        for i in range(PRESSURE_CONNECTIONS):
            c = rawhttp.Conn(fresh_lab.lab.connect())
            resp = c.exchange(rawhttp.request("GET", "www.example.com", "/page.html"))
            assert resp.status == 200, f"connection {i} not served"
            conns.append(c)
            time.sleep(0.05)
        # A new client is still served, on a fresh connection.
        assert fetch(fresh_lab.lab, "www.example.com", "/page.html").status == 200

        def is_closed(c):
            c.sock.settimeout(0.2)
            try:
                return c.sock.recv(1) == b""
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True

        closed = [is_closed(c) for c in conns]
        assert any(closed), "nothing was closed:\n" + proxy.output_tail()
        # Those closed were opened before every one left open.
        first_open = closed.index(False)
        assert not any(closed[first_open:]), closed
        assert proxy.log_count("closed: descriptors are short") == sum(closed)
        assert proxy.log_count("listen epoll accept error") == 0, "shed before accepts failed"
    finally:
        for c in conns:
            c.close()


# Limits long enough that only shedding frees a descriptor in these tests.
LONG = dict(keepalive_idle_s=600, first_request_s=600, handshake_s=600, request_header_s=600,
            response_header_s=600, transfer_idle_s=600)


def open_many(lab, count, port=80):
    """`count` connections from the client namespace, opened at once."""
    socks = labnet.in_netns(lab.client, lambda: [socket.socket() for _ in range(count)])
    for sock in socks:
        sock.setblocking(False)
        sock.connect_ex((SERVER_ADDR, port))
    return socks


def resets_among(socks):
    """How many of `socks` the proxy reset (a close with a FIN, or still
    open, is fine)."""
    resets = 0
    for sock in socks:
        try:
            sock.recv(65536)
        except BlockingIOError:
            pass
        except ConnectionResetError:
            resets += 1
        except OSError:
            pass
    return resets


def test_out_of_descriptors_new_clients_wait_instead_of_being_reset(fresh_lab):
    """Every descriptor held by requests in flight, nothing to shed: the
    listener stops accepting (one line a second with the count of failed
    accepts), a new client waits in the queue, and is served once
    descriptors free; nobody is reset."""
    fresh_lab.lab.add_redirect(SILENT_PORT)
    silent = SilentOrigin(fresh_lab.lab, SILENT_PORT)
    proxy = fresh_lab.start_proxy(level=1, env=limits_env(open_files=64, **LONG))
    held = []
    start = time.monotonic()
    try:
        for _ in range(40):
            sock = fresh_lab.lab.connect(port=SILENT_PORT)
            sock.sendall(b"GET /x HTTP/1.1\r\nHost: www.example.com\r\n\r\n")
            held.append(sock)
        box = {}

        def newcomer():
            box["resp"] = fetch(fresh_lab.lab, "www.example.com", "/page.html", timeout_s=30)

        t = threading.Thread(target=newcomer)
        t.start()
        time.sleep(3)
        assert "resp" not in box, "served while every descriptor was held"
        took = time.monotonic() - start
        for sock in held:
            sock.setblocking(False)
        assert resets_among(held) == 0
        for sock in held:
            sock.close()
        silent.close()  # the origin's ends too: the sessions end with them
        t.join(timeout=40)
        assert box["resp"].status == 200, "served once descriptors freed"
    finally:
        for sock in held:
            sock.close()
        silent.close()
    lines = re.findall(rb"listen epoll accept error: [^(]*\((\d+) failed accept", proxy.stdout())
    assert 1 <= len(lines) <= took + 2, proxy.output_tail()
    assert sum(int(n) for n in lines) > len(lines), "failures are counted, not each logged"
    assert proxy.log_count("closed: descriptors are short") == 0, "nothing idle to shed"


BURST_FILES = 1024
BURST_CONNECTIONS = 1600


def test_a_burst_of_idle_connections_makes_room_without_resets(fresh_lab):
    """1,600 connections that never send a byte, opened at once against a
    limit of 1,024 descriptors: the oldest are closed to make room, nobody is
    reset, and a client a second later gets its page."""
    proxy = fresh_lab.start_proxy(level=1, env=limits_env(open_files=BURST_FILES, **LONG))
    socks = open_many(fresh_lab.lab, BURST_CONNECTIONS)
    try:
        time.sleep(1)
        resp = fetch(fresh_lab.lab, "www.example.com", "/page.html", timeout_s=10)
        assert resp.status == 200
        assert resets_among(socks) == 0
        assert proxy.log_count("closed: descriptors are short") > 0
    finally:
        for sock in socks:
            sock.close()


SHED_BATCH = 64  # connections closed per round of shedding (SHED_IDLE_BATCH)

STALLED_STARTS = {
    "partial TLS hellos": b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(29),
    "partial request headers": b"GET /page.html HTTP/1.1\r\nHost: www.example.com\r\nUser-Ag",
}


@pytest.mark.parametrize("kind", list(STALLED_STARTS))
def test_stalled_starts_are_shed_for_new_clients(fresh_lab, kind):
    """300 connections stalled in their first hello or header against a
    limit of 256 descriptors: with nothing idle, they make room for a new
    client long before any time limit would."""
    proxy = fresh_lab.start_proxy(level=1, env=limits_env(open_files=256, **LONG))
    socks = open_many(fresh_lab.lab, 300)

    def stall(wave):
        time.sleep(1)
        for sock in wave:
            try:
                sock.send(STALLED_STARTS[kind])
            except OSError:
                pass
        time.sleep(1)

    try:
        stall(socks)
        resp = fetch(fresh_lab.lab, "www.example.com", "/page.html", timeout_s=15)
        assert resp.status == 200
        # The burst's own shedding closes whole batches of the connections
        # that were idle then, and may leave room enough that the client
        # above needed none. Further waves of stalled starts take that room,
        # until a client finds nothing idle to close.
        for _ in range(4):
            if proxy.log_count("stalled for") > 0:
                break
            wave = open_many(fresh_lab.lab, SHED_BATCH)
            socks += wave
            stall(wave)
            resp = fetch(fresh_lab.lab, "www.example.com", "/page.html", timeout_s=15)
            assert resp.status == 200
        assert proxy.log_count("stalled for") > 0, proxy.output_tail()
    finally:
        for sock in socks:
            sock.close()


# A substitution that would run for minutes over a big page, on a proxy with
# one read worker: the page goes out unchanged once its budget is spent, and
# the worker serves others again.
RUNAWAY_RULES = "||www.example.com/cat/$s@/<p>.*</q>/@X@\n"


def test_runaway_substitution_leaves_the_page_unchanged(fresh_lab):
    proxy = fresh_lab.start_proxy(rules=RUNAWAY_RULES, level=2, args=("-c", "1"))
    target = "/cat/bigpage?n=1000000"
    direct = fetch_direct(fresh_lab.lab, "www.example.com", target)
    box = {}

    def runaway():
        box["resp"] = fetch(fresh_lab.lab, "www.example.com", target, timeout_s=60)

    t = threading.Thread(target=runaway)
    t.start()
    time.sleep(0.3)
    other = fetch(fresh_lab.lab, "www.example.com", "/page.html", timeout_s=60)
    t.join(timeout=90)
    assert other.status == 200
    resp = box["resp"]
    assert resp.status == 200 and resp.body == direct.body, "the page goes out unchanged"
    out = proxy.stdout()
    assert b"page sent unchanged" in out or b"text left unchanged" in out, proxy.output_tail()


def test_body_budget_makes_a_message_go_direct(fresh_lab):
    proxy = fresh_lab.start_proxy(rules="example.com##.ad\n", level=1,
                                  env=limits_env(body_budget_kib=64))
    # Larger than the whole budget: relayed untouched.
    target = "/bigpage?n=100000"
    resp = fetch(fresh_lab.lab, "www.example.com", target)
    assert resp.body == fetch_direct(fresh_lab.lab, "www.example.com", target).body
    assert proxy.log_count("body memory budget of 64 KiB is in use, go with direct mode") == 1
    # A page that fits is still rewritten, and the budget was given back.
    for _ in range(3):
        small = fetch(fresh_lab.lab, "www.example.com", "/page.html")
        assert b"<style" in small.body, small.body[:200]
    assert proxy.log_count("body memory budget") == 1
    # A request body gathered for its framing counts too: 100 KiB would fit
    # the request limit but not the budget, so the request goes on untouched.
    body = bytes(range(256)) * 400
    echo = fetch(fresh_lab.lab, "www.example.com", "/echo", method="POST", body=body)
    direct = fetch_direct(fresh_lab.lab, "www.example.com", "/echo", method="POST", body=body)
    assert echo.status == 200 and echo.body == direct.body, "the origin got the request whole"
    assert proxy.log_count("body memory budget") == 2


# The ring log receives every client's URLs: the proxy writes to the file at
# its fixed path only when it is a regular file of the proxy's own user (root
# here) with one link; whatever else a local user plants there is left alone.
RING = Path("/tmp/ring_qm_log")
RING_OLD = Path("/tmp/ring_qm_log_old")


@pytest.mark.parametrize("kind,used", [
    ("a file of its own user", True),
    ("another user's file", False),
    ("a hard link", False),
    ("a symbolic link", False),
])
def test_ring_log_takes_only_a_file_of_its_own_user(fresh_lab, tmp_path, kind, used):
    if RING.exists() or RING.is_symlink():
        pytest.skip(f"{RING} is in place already; the test would take it over")
    target = tmp_path / "planted"
    target.write_bytes(b"")
    try:
        if kind == "a file of its own user":
            RING.write_bytes(b"")
            RING.chmod(0o600)
            written = RING
        elif kind == "another user's file":
            RING.write_bytes(b"")
            RING.chmod(0o666)
            os.chown(RING, 65534, 65534)
            written = RING
        elif kind == "a hard link":
            os.link(target, RING)
            written = target
        else:
            RING.symlink_to(target)
            written = target
        fresh_lab.start_proxy(rules="||ads.example.net^\n", level=1)
        assert fetch(fresh_lab.lab, "www.example.org", "/page.html").status == 200
        fresh_lab.stop_proxies()
        assert (b"new_ring_log" in written.read_bytes()) == used, written.read_bytes()[:200]
    finally:
        for path in (RING, RING_OLD):
            if path.exists() or path.is_symlink():
                path.unlink()
