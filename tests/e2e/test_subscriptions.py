"""Subscriptions and reloading in place: rule lists fetched from their own
HTTPS addresses (an nginx list server in the server namespace, its certificate
chained to a root given to the proxy as certs/trusted-roots.pem), installed and
put in force without a restart; and reloads that drop no connection.

The test settings QM_TEST_UPDATE_PERIOD_S (the timer's tick) and
QM_TEST_SUBSCRIPTION_HOUR_S (the schedule's hour: a list's Expires, and the
10-minute first retry, which is a sixth of it) make the schedule short."""

import os
import signal
import threading
import time

import pytest

import rawhttp
from origin import big_bytes
from qmproxy import is_sanitized_build
from replies import BLOCKED_IMAGE, fetch
from test_load import binary_for
from test_process import kill_all, supervisor_and_worker
from test_update import UpdateServer, test_ca  # noqa: F401 (the fixture)

LIST_HOST = "lists.qmlab.test"
LIST_URL = f"https://{LIST_HOST}/easylist.txt"
BLOCKED_HOST = "ads.listed.example"
KEPT_HOST = "ads.kept.example"
TICK_S = 1
HOUR_S = 3  # one "hour" of the schedule: a list that expires after 1 hour is due again in 3 s
WAIT_S = 30
# nginx compresses the lists when asked (the types map .txt to octet-stream).
GZIP = "  gzip on;\n  gzip_min_length 1;\n  gzip_types application/octet-stream;\n"

pytestmark = pytest.mark.time_limit(240)


def a_list(*hosts, expires="1 hours"):
    return ("[Adblock Plus 2.0]\n! Title: lab list\n"
            f"! Expires: {expires}\n" + "".join(f"||{h}^\n" for h in hosts))


@pytest.fixture
def lists(fresh_lab, test_ca):  # noqa: F811
    made = []

    def make():
        s = UpdateServer(fresh_lab.lab, fresh_lab.workdir, test_ca,
                         ((LIST_HOST, 443), ("mirror.qmlab.test", 443)), http_extra=GZIP)
        made.append(s)
        return s

    fresh_lab.make_server = make
    fresh_lab.ca = test_ca
    yield fresh_lab
    for s in made:
        s.stop()


def start(env, quillmere=None, user="", subscriptions=f"{LIST_URL} quillmere.txt\n", level=1):
    files = {"certs/trusted-roots.pem": (env.ca / "ca.pem").read_bytes(),
             "rules/subscriptions.txt": "# the lab's list\n" + subscriptions}
    if quillmere is not None:
        files["rules/quillmere.txt"] = quillmere
    return env.start_proxy(rules=user, level=level, files=files,
                           env={"QM_TEST_UPDATE_PERIOD_S": str(TICK_S),
                                "QM_TEST_SUBSCRIPTION_HOUR_S": str(HOUR_S)})


def blocked(env, host):
    return fetch(env.lab, host, "/a.gif").raw == BLOCKED_IMAGE


def list_requests(server):
    return [(path, status) for path, status, _, _ in server.requests() if path == "/easylist.txt"]


def wait_list_requests(server, count):
    deadline = time.monotonic() + WAIT_S
    while len(list_requests(server)) < count:
        assert time.monotonic() < deadline, f"requests: {server.requests()}"
        time.sleep(0.1)
    return list_requests(server)


def test_list_installed_and_in_force_without_a_restart_then_304_keeps_it(lists):
    env = lists
    server = env.make_server()
    body = a_list(BLOCKED_HOST)
    server.put("/easylist.txt", body)
    server.start()
    p = start(env, user=f"||{KEPT_HOST}^\n")
    local = p.datadir / "rules" / "quillmere.txt"
    p.wait_log(f"update success: {local} from {LIST_URL}, md5: ", timeout_s=WAIT_S)
    p.wait_log("reload: the new filter is in force", timeout_s=WAIT_S)
    assert blocked(env, BLOCKED_HOST) and blocked(env, KEPT_HOST)
    assert p.log_count("init proxy engine\n") == 1 and b"reboot" not in p.stdout()
    assert local.read_text() == body, "the gzip body, inflated"
    assert oct(local.stat().st_mode & 0o777) == "0o644"
    before = local.stat()
    # The list server learns the program's name, not the router's address.
    _, _, agent, user_id = server.requests()[0]
    assert agent.startswith("Quillmere v") and user_id == "-"

    # One schedule hour later: asked again with its validators, 304, nothing touched.
    assert wait_list_requests(server, 3)[1:] == [("/easylist.txt", 304)] * 2
    after = local.stat()
    assert (after.st_mtime_ns, after.st_ino) == (before.st_mtime_ns, before.st_ino)
    assert p.log_count("update success: ") == 1
    assert p.log_count("reload: ") == 3, "one reload: loading, in force, the old one freed"
    assert sorted(os.listdir(local.parent)) == ["quillmere.txt", "subscriptions.txt", "user.txt"]
    state = (p.datadir / "subscriptions.state").read_text()
    assert LIST_URL in state and '"' in state, "the ETag is kept"


def test_captive_portal_page_refused_and_logged_once(lists):
    env = lists
    server = env.make_server()
    server.put("/easylist.txt", "<!DOCTYPE html>\n<html><head><title>Hotel Wi-Fi</title></head>"
               "<body><form>Accept the terms</form></body></html>\n")
    server.start()
    old = a_list(KEPT_HOST)
    p = start(env, quillmere=old)
    local = p.datadir / "rules" / "quillmere.txt"
    # The first retry a sixth of an hour later (1 s here), then 2 s, 3 s.
    wait_list_requests(server, 3)
    assert p.log_count(f"update refused: {local} from {LIST_URL}: an HTML page; "
                       "the old list stays\n") == 1
    assert local.read_text() == old
    assert blocked(env, KEPT_HOST)
    assert b"reload: " not in p.stdout()


def test_list_server_down_keeps_the_old_list(lists):
    env = lists
    server = env.make_server()
    server.start()
    server.stop()  # its name no longer resolves, its port no longer answers
    old = a_list(KEPT_HOST)
    p = start(env, quillmere=old)
    local = p.datadir / "rules" / "quillmere.txt"
    p.wait_log(f"update failed: {local} from {LIST_URL}, code: ", count=2, timeout_s=WAIT_S)
    assert local.read_text() == old
    assert blocked(env, KEPT_HOST)
    assert b"reload: " not in p.stdout()


def test_sighup_reloads_an_edited_user_rule_and_an_empty_reload_keeps_the_filter(lists):
    env = lists
    p = start(env, user=f"||{KEPT_HOST}^\n", subscriptions="")
    assert blocked(env, KEPT_HOST) and not blocked(env, BLOCKED_HOST)
    user = p.datadir / "rules" / "user.txt"
    user.write_text(f"||{BLOCKED_HOST}^\n")
    os.kill(p.pid, signal.SIGHUP)
    p.wait_log("reload: the new filter is in force, 1 rules\n")
    assert blocked(env, BLOCKED_HOST) and not blocked(env, KEPT_HOST)
    # Rule files that yield no rule at all: the running filter stays.
    user.write_text("! nothing\n")
    os.kill(p.pid, signal.SIGHUP)
    p.wait_log("reload: the rule files yield no rule, the running filter stays\n")
    assert blocked(env, BLOCKED_HOST)
    assert p.log_count("init proxy engine\n") == 1


def test_sighup_to_the_supervisor_reloads_the_same_worker(lists):
    env = lists
    p = start(env, user=f"||{KEPT_HOST}^\n", subscriptions="")
    p.stop()
    lab = env.lab
    daemon = env.start_proxy(datadir=p.datadir, args=["-d"], wait=False, name="daemon")
    try:
        assert daemon.wait_exit(timeout_s=30) == 0
        supervisor, worker = supervisor_and_worker(lab, daemon.binary)
        daemon.wait_ready()
        assert blocked(env, KEPT_HOST) and not blocked(env, BLOCKED_HOST)
        (p.datadir / "rules" / "user.txt").write_text(f"||{BLOCKED_HOST}^\n")
        os.kill(supervisor, signal.SIGHUP)
        deadline = time.monotonic() + WAIT_S
        while not blocked(env, BLOCKED_HOST):
            assert time.monotonic() < deadline, "the edited rule is not in force"
            time.sleep(0.1)
        assert not blocked(env, KEPT_HOST)
        assert supervisor_and_worker(lab, daemon.binary) == (supervisor, worker)
    finally:
        kill_all(lab, daemon.binary)


# ---- no connection is lost to a reload ----

CLIENTS = 100
RELOADS = 10
DOWNLOAD_BYTES = 10 * 1024 * 1024
READ_PIECE = 64 * 1024
READ_PAUSE_S = 0.03  # a 10 MiB download takes about 5 s: several reloads happen during it
RSS_SLACK_KIB = 1024


def many_rules(n):
    """A list of some size, so that every reload builds a real filter."""
    lines = []
    for i in range(n):
        lines.append(f"||ads{i}.listed.example^")
        lines.append(f"/banner/{i}/*$image")
        lines.append(f"example{i}.org##.ad-{i}")
    return "\n".join(lines) + "\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Load:
    """Keep-alive clients asking in a loop, and a download read slowly, each
    response checked byte for byte, until stopped."""

    def __init__(self, lab):
        self.lab = lab
        self.stop = threading.Event()
        self.errors = []
        self.requests = 0
        self.downloads = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.client, args=(i,)) for i in range(CLIENTS)]
        self.threads.append(threading.Thread(target=self.download))

    def fail(self, what):
        with self.lock:
            self.errors.append(what)

    def client(self, i):
        try:
            with rawhttp.Conn(self.lab.connect(timeout_s=30)) as c:
                n = 0
                while not self.stop.is_set():
                    r = c.exchange(rawhttp.request("GET", "www.example.org", f"/c{i}/{n}"),
                                   timeout_s=30)
                    if r.body != f"ok GET /c{i}/{n}\n".encode():
                        self.fail(f"client {i}: {r.raw[:80]!r}")
                        return
                    r = c.exchange(rawhttp.request("GET", "ads0.listed.example", f"/{n}.gif"),
                                   timeout_s=30)
                    if r.raw != BLOCKED_IMAGE:
                        self.fail(f"client {i} block: {r.raw[:80]!r}")
                        return
                    n += 1
                    with self.lock:
                        self.requests += 2
                    time.sleep(0.05)
        except Exception as e:  # noqa: BLE001 (any failure is an error of the run)
            self.fail(f"client {i}: {e!r}")

    def download(self):
        expected = big_bytes(DOWNLOAD_BYTES)
        try:
            while not self.stop.is_set():
                sock = self.lab.connect(timeout_s=30)
                try:
                    sock.sendall(rawhttp.request("GET", "www.example.org",
                                                 f"/big?n={DOWNLOAD_BYTES}"))
                    data = bytearray()
                    while True:
                        piece = sock.recv(READ_PIECE)
                        if not piece:
                            break
                        data += piece
                        head_end = data.find(b"\r\n\r\n")
                        if head_end >= 0 and len(data) - head_end - 4 >= DOWNLOAD_BYTES:
                            break
                        time.sleep(READ_PAUSE_S)
                finally:
                    sock.close()
                head_end = data.find(b"\r\n\r\n")
                if not data.startswith((b"HTTP/1.1 200", b"HTTP/1.0 200")) or \
                        bytes(data[head_end + 4:]) != expected:
                    self.fail(f"download: {len(data)} bytes, head {bytes(data[:60])!r}")
                    return
                with self.lock:
                    self.downloads += 1
        except Exception as e:  # noqa: BLE001
            self.fail(f"download: {e!r}")

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=60)


@pytest.mark.time_limit(400)
@pytest.mark.parametrize("kind", ["default", "tsan"])
def test_ten_reloads_under_load_lose_no_connection_nor_memory(lists, kind):
    env = lists
    p = env.start_proxy(rules=many_rules(3000), level=3, binary=binary_for(kind))
    rss = []
    with Load(env.lab) as load:
        time.sleep(1)
        for k in range(1, RELOADS + 1):
            os.kill(p.pid, signal.SIGHUP)
            p.wait_log("reload: the new filter is in force", count=k, timeout_s=120)
            # The filter it replaced is freed once the requests it judged are done.
            p.wait_log("reload: a replaced filter is freed", count=k, timeout_s=120)
            rss.append(rss_kib(p.pid))
            assert not load.errors, load.errors[:5]
    assert not load.errors, load.errors[:5]
    print(f"reloads={RELOADS} requests={load.requests} downloads={load.downloads} rss_kib={rss}")
    assert load.downloads >= 1 and load.requests > CLIENTS * RELOADS
    assert p.log_count("init proxy engine\n") == 1
    # A sanitizer keeps freed memory in quarantine: its resident size says
    # nothing about the filters freed (its leak check at exit does).
    if not is_sanitized_build(p.binary):
        assert rss[-1] - rss[0] <= RSS_SLACK_KIB, f"resident KiB after each reload: {rss}"
    p.stop(signal.SIGINT)
    report = p.sanitizer_report()
    assert report is None, "sanitizer report:\n" + report
