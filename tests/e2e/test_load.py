"""Many concurrent connections through one proxy, both sides closing at
random points: once with the binary under test and once under
ThreadSanitizer (QM_TSAN_BINARY_DIR)."""

import random
import signal
import socket
import struct
import threading
import time

import pytest

import rawhttp
from labnet import SERVER_REFUSING_ADDR
from origin import big_bytes, page_html
from qmproxy import binary_path
from replies import BLOCKED_IMAGE, SCRIPT, hide_rule, with_style

RULES = """||ads.example.net^
||cdn.example.net/js/$script
example.com##.ad
||www.example.com/ins/$s@</head>@<script>qm()</script></head>@
"""
SHEET = hide_rule(".ad")
CLIENT_THREADS = 64
ROUNDS_PER_THREAD = 30
PARALLEL_PER_CLIENT = 8
DOWNLOAD_BYTES = 300_000
SCENARIO_TIMEOUT_S = 60


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def page(lab, rng):
    path = f"/p{rng.randrange(1000)}.html"
    with rawhttp.Conn(lab.connect(timeout_s=SCENARIO_TIMEOUT_S)) as c:
        resp = c.exchange(rawhttp.request("GET", "www.example.com", path),
                          timeout_s=SCENARIO_TIMEOUT_S)
    expect(resp.body == with_style(page_html(path), SHEET), f"rewritten {path}")


def keep_alive_mix(lab, rng):
    with rawhttp.Conn(lab.connect(timeout_s=SCENARIO_TIMEOUT_S)) as c:
        for i in range(rng.randrange(2, 6)):
            r = c.exchange(rawhttp.request("GET", "ads.example.net", f"/{i}.gif"),
                           timeout_s=SCENARIO_TIMEOUT_S)
            expect(r.raw == BLOCKED_IMAGE, "blocked image")
            r = c.exchange(rawhttp.request("GET", "cdn.example.net", f"/js/{i}"),
                           timeout_s=SCENARIO_TIMEOUT_S)
            expect(r.raw == SCRIPT, "response-time block")
            r = c.exchange(rawhttp.request("GET", "www.example.org", f"/t{i}"),
                           timeout_s=SCENARIO_TIMEOUT_S)
            expect(r.body == f"ok GET /t{i}\n".encode(), "relayed")


def download(lab, rng):
    n = DOWNLOAD_BYTES + rng.randrange(1000)
    with rawhttp.Conn(lab.connect(timeout_s=SCENARIO_TIMEOUT_S)) as c:
        r = c.exchange(rawhttp.request("GET", "www.example.org", f"/big?n={n}"),
                       timeout_s=SCENARIO_TIMEOUT_S)
    expect(r.body == big_bytes(n), "download intact")


def client_aborts(lab, rng):
    sock = lab.connect(timeout_s=SCENARIO_TIMEOUT_S)
    target = rng.choice(["/big?n=3000000", "/slow.html", "/ins/gz-chunked.html"])
    host = "www.example.com" if target.endswith(".html") else "www.example.org"
    sock.sendall(rawhttp.request("GET", host, target))
    if rng.random() < 0.5:
        time.sleep(rng.random() * 0.05)
        try:
            sock.recv(rng.randrange(1, 40000))
        except OSError:
            pass
    if rng.random() < 0.5:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def server_closes(lab, rng):
    with rawhttp.Conn(lab.connect(timeout_s=SCENARIO_TIMEOUT_S)) as c:
        target = rng.choice(["/reset", "/reset.html", "/http10.html"])
        c.send(rawhttp.request("GET", "www.example.com", target))
        expect(c.closed_by_peer(SCENARIO_TIMEOUT_S), f"closed after {target}")


def refused(lab, rng):
    with rawhttp.Conn(lab.connect(SERVER_REFUSING_ADDR, timeout_s=SCENARIO_TIMEOUT_S)) as c:
        c.send(rawhttp.request("GET", "www.example.org", "/"))
        expect(c.closed_by_peer(SCENARIO_TIMEOUT_S), "closed after a refused upstream")


def many_at_once(lab, rng):
    """Several connections of one client open together, answered in any order."""
    conns = [rawhttp.Conn(lab.connect(timeout_s=SCENARIO_TIMEOUT_S))
             for _ in range(PARALLEL_PER_CLIENT)]
    try:
        targets = [rng.choice([("www.example.com", f"/m{i}.html"), ("ads.example.net", "/m.js"),
                               ("www.example.org", f"/m{i}")]) for i in range(len(conns))]
        for c, (host, path) in zip(conns, targets):
            c.send(rawhttp.request("GET", host, path))
        for c, (host, path) in reversed(list(zip(conns, targets))):
            r = c.read_response(timeout_s=SCENARIO_TIMEOUT_S)
            if host == "www.example.com":
                expect(r.body == with_style(page_html(path), SHEET), f"rewritten {path}")
            elif host == "ads.example.net":
                expect(r.raw == SCRIPT, "blocked script")
            else:
                expect(r.body == f"ok GET {path}\n".encode(), "relayed")
    finally:
        for c in conns:
            c.close()


def silent(lab, rng):
    lab.connect(timeout_s=SCENARIO_TIMEOUT_S).close()


SCENARIOS = [page, keep_alive_mix, download, client_aborts, server_closes, refused,
             many_at_once, silent]


def run_load(lab):
    errors = []

    def client(seed):
        rng = random.Random(seed)
        for _ in range(ROUNDS_PER_THREAD):
            scenario = rng.choice(SCENARIOS)
            try:
                scenario(lab, rng)
            except Exception as e:  # collected and reported together
                errors.append(f"{scenario.__name__}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENT_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def binary_for(kind):
    if kind == "tsan":
        path = binary_path("QM_TSAN_BINARY_DIR")
        if path is None:
            pytest.skip("QM_TSAN_BINARY_DIR is not set: no ThreadSanitizer build to load")
        if not path.exists():
            pytest.skip(f"no ThreadSanitizer binary at {path}")
        return path
    return None


@pytest.mark.time_limit(600)
@pytest.mark.parametrize("kind", ["default", "tsan"])
def test_concurrent_connections(fresh_lab, kind):
    binary = binary_for(kind)
    p = fresh_lab.start_proxy(rules=RULES, level=1, args=["-c", "3"], binary=binary)
    errors = run_load(fresh_lab.lab)
    assert p.alive(), "the proxy died under load:\n" + p.output_tail()
    assert not errors, f"{len(errors)} failed exchanges, first ones:\n" + "\n".join(errors[:10])
    assert p.wait_idle(30), f"sessions still live: {p.live_sessions()}"
    p.stop(signal.SIGINT)
    report = p.sanitizer_report()
    assert report is None, "sanitizer report:\n" + report
