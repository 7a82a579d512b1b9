"""Rule and program updates over verified HTTPS: an nginx rule and download
server in the server namespace, its certificate chained to a root generated
here and given to the proxy as certs/trusted-roots.pem, its names resolved
through /etc/netns/ROUTER/hosts (which `ip netns exec` mounts over /etc/hosts).

The build under test names the servers (-DQM_RULE_SERVER=rules.qmlab.test
-DQM_DOWNLOAD_SERVER=downloads.qmlab.test, as scripts/test configures the
sanitizer build); without them these tests skip."""

import hashlib
import os
import platform
import re
import shutil
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from labnet import run
from qmproxy import REPO, binary_dir
from replies import BLOCKED_IMAGE, fetch
from test_process import kill_all, router_processes, sanitizer_logs, supervisor_and_worker

UPDATE_ADDR = "198.51.100.5"
FIRST_TICK_S = 10
# The first tick comes 10 s after start; checks and restarts take a few more.
TICK_WAIT_S = 40
START_TIMEOUT_S = 20
ARCH = platform.machine()
VERSION = "3.5.9.1"
BLOCKED_HOST = "ads.fresh.example"
NEW_RULES = f"||{BLOCKED_HOST}^\n"

pytestmark = pytest.mark.time_limit(150)


def md5(data):
    return hashlib.md5(data).hexdigest()


def configured_servers():
    """(rule server, download server) of the build under test, from its cache."""
    cache = binary_dir() / "CMakeCache.txt"
    found = {}
    if cache.exists():
        for line in cache.read_text(errors="replace").splitlines():
            m = re.match(r"(QM_RULE_SERVER|QM_DOWNLOAD_SERVER):STRING=(.*)$", line)
            if m:
                found[m.group(1)] = m.group(2)
    return found.get("QM_RULE_SERVER", ""), found.get("QM_DOWNLOAD_SERVER", "")


def split_server(server):
    host, _, port = server.partition(":")
    return host, int(port or 443)


@pytest.fixture(scope="module")
def servers(lab_host):
    rule, download = configured_servers()
    if not rule or not download:
        pytest.skip("the build under test names no update servers: configure it with "
                    "-DQM_RULE_SERVER=rules.qmlab.test -DQM_DOWNLOAD_SERVER=downloads.qmlab.test")
    if split_server(rule)[1] != split_server(download)[1]:
        pytest.skip("these tests serve both names from one nginx port")
    return split_server(rule), split_server(download)


@pytest.fixture(scope="module")
def test_ca(tmp_path_factory):
    """A root generated for this run only (nothing of it is kept)."""
    d = tmp_path_factory.mktemp("ca")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=Quillmere update test root", "-keyout", str(d / "ca.key"),
         "-out", str(d / "ca.pem"),
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    return d


def server_cert(ca, workdir, names):
    key, csr, crt, ext = (workdir / n for n in ("server.key", "server.csr", "server.pem",
                                                "server.ext"))
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={names[0]}",
         "-keyout", str(key), "-out", str(csr)])
    ext.write_text("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                   "subjectAltName=" + ",".join(f"DNS:{n}" for n in names) + "\n")
    run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca / "ca.pem"),
         "-CAkey", str(ca / "ca.key"), "-CAcreateserial", "-days", "2",
         "-extfile", str(ext), "-out", str(crt)])
    return crt, key


class UpdateServer:
    """nginx over HTTPS in the server namespace; files under www/, extra
    location blocks for redirects, and an access log of every request."""

    def __init__(self, lab, workdir, ca, servers, cert_names=None, http_extra=""):
        self.lab = lab
        self.root = Path(workdir) / "update-server"
        self.www = self.root / "www"
        self.www.mkdir(parents=True)
        (self.root / "tmp").mkdir()
        (rule_host, port), (download_host, _) = servers
        self.rule_host, self.download_host, self.port = rule_host, download_host, port
        self.cert, self.key = server_cert(ca, self.root,
                                          cert_names or [rule_host, download_host])
        self.locations = ""
        self.http_extra = http_extra  # more directives for the http block
        self.proc = None
        self.hosts_dir = Path("/etc/netns") / lab.router

    def put(self, path, data):
        p = self.www / path.lstrip("/")
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data.encode() if isinstance(data, str) else data)

    def redirect(self, path, target_path, scheme="https"):
        port = self.port if scheme == "https" else 80
        self.locations += (f"    location = {path} {{ return 302 "
                           f"{scheme}://{self.rule_host}:{port}{target_path}; }}\n")

    def start(self):
        nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(nginx_bin):
            pytest.skip("nginx is not installed (scripts/install-deps)")
        conf = self.root / "nginx.conf"
        conf.write_text(f"""
user root;
worker_processes 1;
daemon off;
pid {self.root}/nginx.pid;
error_log {self.root}/error.log warn;
events {{ worker_connections 64; }}
http {{
  log_format update '$request_uri $status "$http_user_agent" "$http_user_id"';
  access_log {self.root}/access.log update;
  types {{ application/octet-stream md5 txt dat; }}
  default_type application/octet-stream;
{self.http_extra}
  client_body_temp_path {self.root}/tmp;
  proxy_temp_path {self.root}/tmp;
  fastcgi_temp_path {self.root}/tmp;
  uwsgi_temp_path {self.root}/tmp;
  scgi_temp_path {self.root}/tmp;
  server {{
    listen {UPDATE_ADDR}:80;
    root {self.www};
  }}
  server {{
    listen {UPDATE_ADDR}:{self.port} ssl;
    server_name {self.rule_host} {self.download_host};
    ssl_certificate {self.cert};
    ssl_certificate_key {self.key};
    root {self.www};
{self.locations}
  }}
}}
""")
        run(["ip", "-n", self.lab.server, "addr", "add", f"{UPDATE_ADDR}/32", "dev", "eth0"])
        self.hosts_dir.mkdir(parents=True, exist_ok=True)
        (self.hosts_dir / "hosts").write_text(
            f"127.0.0.1 localhost\n{UPDATE_ADDR} {self.rule_host} {self.download_host}\n")
        self.proc = self.lab.popen(self.lab.server, [nginx_bin, "-c", str(conf),
                                                     "-p", str(self.root)],
                                   stdout=open(self.root / "stdout", "wb"),
                                   stderr=open(self.root / "stderr", "wb"))
        deadline = time.monotonic() + START_TIMEOUT_S
        while not self._up():
            assert self.proc.poll() is None, (self.root / "stderr").read_text()
            assert time.monotonic() < deadline, "nginx did not start"
            time.sleep(0.05)
        return self

    def _up(self):
        try:
            sock = self.lab.socket_in(self.lab.router)
            sock.settimeout(1)
            sock.connect((UPDATE_ADDR, self.port))
            sock.close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            self.lab.forget(self.proc)
            self.proc = None
        shutil.rmtree(self.hosts_dir, ignore_errors=True)

    def requests(self):
        """[(path, status, user agent, user id)] in order."""
        log = self.root / "access.log"
        if not log.exists():
            return []
        out = []
        for line in log.read_text().splitlines():
            m = re.match(r'(\S+) (\d+) "([^"]*)" "([^"]*)"$', line)
            if m:
                out.append((m.group(1), int(m.group(2)), m.group(3), m.group(4)))
        return out

    def paths(self):
        return [r[0] for r in self.requests()]

    def wait_requests(self, count, timeout_s=TICK_WAIT_S):
        deadline = time.monotonic() + timeout_s
        while len(self.requests()) < count:
            assert time.monotonic() < deadline, f"only these requests came: {self.requests()}"
            time.sleep(0.1)
        return self.requests()


@pytest.fixture
def update_lab(fresh_lab, servers, test_ca):
    made = []

    def make(cert_names=None):
        s = UpdateServer(fresh_lab.lab, fresh_lab.workdir, test_ca, servers, cert_names)
        made.append(s)
        return s

    fresh_lab.make_server = make
    fresh_lab.ca = test_ca
    yield fresh_lab
    for s in made:
        s.stop()


def datadir_files(env, rules):
    """Data-directory files: the test root as the trusted roots, and rule files."""
    files = {"certs/trusted-roots.pem": (env.ca / "ca.pem").read_bytes()}
    for name, data in rules.items():
        files[f"rules/{name}"] = data
    return files


def rule_files(proxy):
    return sorted(p.name for p in (proxy.datadir / "rules").iterdir())


def update_lines(proxy):
    return [line for line in proxy.stdout().decode(errors="replace").splitlines()
            if line.startswith(("update", "reboot"))]


def wait_reloaded(proxy, count=1, timeout_s=TICK_WAIT_S):
    """The new rules are in force in the same process: no restart."""
    proxy.wait_log("reload: the new filter is in force", count=count, timeout_s=timeout_s)
    assert proxy.alive() and proxy.log_count("init proxy engine\n") == 1
    assert b"reboot" not in proxy.stdout()


def wait_restarted(proxy, count=2, timeout_s=TICK_WAIT_S):
    """The process image started again in place: its start-up ran `count` times."""
    proxy.wait_log("init proxy engine\n", count=count, timeout_s=timeout_s)
    proxy.wait_ready()


# ---- digests that match ----

def test_unchanged_digests_make_four_requests_and_change_nothing(update_lab, qm_binary):
    env = update_lab
    server = env.make_server()
    rules = {"quillmere.txt": b"||ads.one.example^\n", "daily.txt": b"||ads.two.example^\n",
             "qm.dat": os.urandom(64)}
    for name, data in rules.items():
        server.put(f"/{name}.md5", md5(data) + f"  {name}\n")
    # An upper-case digest matches a local one in lower case.
    server.put(f"/downloads/{ARCH}.md5", md5(Path(qm_binary).read_bytes()).upper() + "\n")
    server.start()
    p = env.start_proxy(rules="", files=datadir_files(env, rules))
    before = {n: os.stat(p.datadir / "rules" / n).st_mtime_ns for n in rules}

    reqs = server.wait_requests(4)
    time.sleep(2)
    reqs = server.requests()
    assert [r[0] for r in reqs] == ["/quillmere.txt.md5", "/daily.txt.md5", "/qm.dat.md5",
                                    f"/downloads/{ARCH}.md5"]
    for _, status, agent, user_id in reqs:
        assert status == 200
        assert agent == f"Quillmere v{VERSION}({ARCH};Linux;{ARCH})"
        assert re.fullmatch(r"[0-9a-f]{12}", user_id) and user_id != "0" * 12
    assert update_lines(p) == [], "nothing is logged"
    assert rule_files(p) == sorted(list(rules) + ["user.txt"])
    assert {n: os.stat(p.datadir / "rules" / n).st_mtime_ns for n in rules} == before
    assert p.alive()
    # SIGTERM ends the process while its main thread waits in the loop.
    assert p.stop(signal.SIGTERM) == -signal.SIGTERM


def test_html_page_as_digest_causes_no_download(update_lab):
    env = update_lab
    server = env.make_server()
    server.put("/quillmere.txt.md5", "<html><head><title>404 Not Found</title></head></html>\n")
    server.put("/quillmere.txt", NEW_RULES)
    server.put("/daily.txt.md5", "")
    server.put("/daily.txt", NEW_RULES)
    server.start()
    p = env.start_proxy(rules="", files=datadir_files(env, {}))
    server.wait_requests(4)
    time.sleep(2)
    assert set(server.paths()) == {"/quillmere.txt.md5", "/daily.txt.md5", "/qm.dat.md5",
                                   f"/downloads/{ARCH}.md5"}
    assert update_lines(p) == []
    assert rule_files(p) == ["user.txt"]
    assert p.stop(signal.SIGINT) == -signal.SIGINT


# ---- a rule update, foreground and daemon ----

def test_missing_rule_file_is_downloaded_and_the_restart_blocks(update_lab):
    env = update_lab
    server = env.make_server()
    digest = md5(NEW_RULES.encode())
    server.put("/quillmere.txt.md5", digest + "\n")
    server.put("/quillmere.txt", NEW_RULES)
    server.start()
    # A file planted in /tmp under the digest's name, a link to a victim, is
    # never followed nor touched.
    victim = env.workdir / "victim"
    victim.write_bytes(b"victim\n")
    planted = Path("/tmp") / digest
    if planted.exists() or planted.is_symlink():
        planted.unlink()
    planted.symlink_to(victim)
    try:
        p = env.start_proxy(rules="", files=datadir_files(env, {}))
        assert fetch(env.lab, BLOCKED_HOST, "/a.gif").status == 200, "not blocked yet"
        p.wait_log("reload by rules update\n", timeout_s=TICK_WAIT_S)
        wait_reloaded(p)
        local = p.datadir / "rules" / "quillmere.txt"
        out = p.stdout().decode()
        assert f"update detect: {local}, online md5: {digest}, local md5: \n" in out
        assert f"update success: {local}\n" in out
        assert local.read_text() == NEW_RULES
        assert stat.S_IMODE(local.stat().st_mode) == 0o644
        assert rule_files(p) == ["quillmere.txt", "user.txt"], "no temporary file is left"
        assert fetch(env.lab, BLOCKED_HOST, "/b.gif").raw == BLOCKED_IMAGE
        assert planted.is_symlink() and os.readlink(planted) == str(victim)
        assert victim.read_bytes() == b"victim\n"
    finally:
        planted.unlink()


def test_rule_update_under_the_supervisor(update_lab):
    env = update_lab
    lab = env.lab
    server = env.make_server()
    # Published with the script, from an empty EasyList and a one-rule EasyPrivacy.
    (env.workdir / "easylist.txt").write_text("")
    (env.workdir / "easyprivacy.txt").write_text(NEW_RULES)
    run([str(REPO / "scripts" / "publish-updates"), "--easylist", str(env.workdir / "easylist.txt"),
         "--easyprivacy", str(env.workdir / "easyprivacy.txt"), str(server.www)])
    assert (server.www / "daily.txt.md5").read_text() == md5(NEW_RULES.encode()) + "  daily.txt\n"
    server.start()
    san = env.workdir / "sanitizer"
    p = env.start_proxy(rules="", args=["-d"], wait=False, files=datadir_files(env, {}),
                        env={"ASAN_OPTIONS": f"log_path={san}:detect_leaks=1",
                             "UBSAN_OPTIONS": f"log_path={san}:print_stacktrace=1"})
    try:
        assert p.wait_exit(timeout_s=30) == 0
        supervisor, worker = supervisor_and_worker(lab, p.binary)
        p.wait_ready()
        assert fetch(lab, BLOCKED_HOST, "/a.gif").status == 200
        # The working process loads the new rules in place: no new worker.
        deadline = time.monotonic() + TICK_WAIT_S
        while fetch(lab, BLOCKED_HOST, "/b.gif").raw != BLOCKED_IMAGE:
            assert time.monotonic() < deadline, f"not in force: {server.requests()}"
            time.sleep(0.2)
        assert "/daily.txt" in server.paths()
        assert (p.datadir / "rules" / "daily.txt").read_text() == NEW_RULES
        assert supervisor_and_worker(lab, p.binary) == (supervisor, worker)
    finally:
        kill_all(lab, p.binary)
    assert not sanitizer_logs(san)


# ---- downloads that are refused ----

def test_body_not_matching_its_digest_is_refused(update_lab):
    env = update_lab
    server = env.make_server()
    server.put("/quillmere.txt.md5", md5(NEW_RULES.encode()) + "\n")
    server.put("/quillmere.txt", "||something.else.example^\n")
    server.start()
    p = env.start_proxy(rules="", files=datadir_files(env, {}))
    p.wait_log("update failed: ", timeout_s=TICK_WAIT_S)
    server.wait_requests(5)
    time.sleep(1)
    local = p.datadir / "rules" / "quillmere.txt"
    assert (f"update failed: {local}, code: 200, online md5: {md5(NEW_RULES.encode())}, "
            f"download md5: {md5(b'||something.else.example^' + bytes([10]))}\n"
            ).encode() in p.stdout()
    assert rule_files(p) == ["user.txt"], "no temporary file is left"
    assert b"reboot" not in p.stdout()
    assert p.alive()


@pytest.mark.parametrize("case", ["another name", "not chained to the roots"])
def test_certificate_that_does_not_verify_gives_no_download(update_lab, case):
    env = update_lab
    server = env.make_server(cert_names=["other.qmlab.test"] if case == "another name" else None)
    server.put("/quillmere.txt.md5", md5(NEW_RULES.encode()) + "\n")
    server.put("/quillmere.txt", NEW_RULES)
    server.start()
    # Without the override the built-in roots apply, which never hold the test root.
    files = datadir_files(env, {}) if case == "another name" else {}
    p = env.start_proxy(rules="", files=files)
    # One failed handshake for each of the four digest files.
    p.wait_log("update: TLS handshake with ", count=4, timeout_s=TICK_WAIT_S)
    assert server.requests() == [], "no request byte was sent"
    assert rule_files(p) == ["user.txt"]
    assert update_lines(p) == [l for l in update_lines(p) if l.startswith("update: TLS")]


# ---- redirects ----

def test_redirect_chain_of_three_is_followed(update_lab):
    env = update_lab
    server = env.make_server()
    server.redirect("/quillmere.txt.md5", "/r1")
    server.redirect("/r1", "/r2")
    server.redirect("/r2", "/r3")
    server.put("/r3", md5(NEW_RULES.encode()) + "\n")
    server.put("/quillmere.txt", NEW_RULES)
    server.start()
    p = env.start_proxy(rules="", files=datadir_files(env, {}))
    p.wait_log("reload by rules update\n", timeout_s=TICK_WAIT_S)
    assert server.paths()[:5] == ["/quillmere.txt.md5", "/r1", "/r2", "/r3", "/quillmere.txt"]
    wait_reloaded(p)
    assert fetch(env.lab, BLOCKED_HOST, "/b.gif").raw == BLOCKED_IMAGE


def test_redirect_chain_of_eleven_ends_at_the_tenth(update_lab):
    env = update_lab
    server = env.make_server()
    server.redirect("/quillmere.txt.md5", "/s1")
    for i in range(1, 11):
        server.redirect(f"/s{i}", f"/s{i + 1}")
    server.put("/s11", md5(NEW_RULES.encode()) + "\n")
    server.put("/quillmere.txt", NEW_RULES)
    server.start()
    p = env.start_proxy(rules="", files=datadir_files(env, {}))
    server.wait_requests(11 + 3)  # the chain, then the other three digest files
    time.sleep(1)
    paths = server.paths()
    assert paths[:11] == ["/quillmere.txt.md5"] + [f"/s{i}" for i in range(1, 11)]
    assert "/s11" not in paths and "/quillmere.txt" not in paths
    assert update_lines(p) == []
    assert rule_files(p) == ["user.txt"]


def test_redirect_from_https_to_http_is_not_followed(update_lab):
    env = update_lab
    server = env.make_server()
    server.redirect("/quillmere.txt.md5", "/plain.md5", scheme="http")
    server.put("/plain.md5", md5(NEW_RULES.encode()) + "\n")
    server.put("/quillmere.txt", NEW_RULES)
    server.start()
    p = env.start_proxy(rules="", files=datadir_files(env, {}))
    server.wait_requests(4)
    time.sleep(1)
    assert "/plain.md5" not in server.paths(), "the plain URL is never fetched"
    assert "/quillmere.txt" not in server.paths()
    assert update_lines(p) == [
        f"update: redirect from https://{server.rule_host}/quillmere.txt.md5 to "
        f"http://{server.rule_host}:80/plain.md5 refused"]
    assert rule_files(p) == ["user.txt"]


# ---- the program image ----

def program_copy(env, binary):
    """The program runs from a copy of its own, stripped to fit the bound for
    images (a sanitizer build with debug information is larger; scripts/test
    gives the sanitizer build a bound of its own)."""
    if not shutil.which("strip"):
        pytest.skip("strip is not installed (binutils)")
    d = env.workdir / "bin"
    d.mkdir()
    copy = d / "quillmere"
    run(["strip", "-o", str(copy), str(binary)])
    copy.chmod(0o755)
    return copy


def test_program_update_restarts_into_the_new_image(update_lab, qm_binary):
    env = update_lab
    program = program_copy(env, qm_binary)
    # A working image that differs from the running one.
    image = program.read_bytes() + b"\0update test\0"
    server = env.make_server()
    server.put(f"/downloads/{ARCH}.md5", md5(image) + "\n")
    server.put(f"/downloads/{ARCH}", image)
    server.start()
    p = env.start_proxy(rules="||ads.kept.example^\n", binary=program,
                        files=datadir_files(env, {}))
    pid = p.pid
    p.wait_log("reboot by program update\n", timeout_s=TICK_WAIT_S)
    wait_restarted(p)
    assert p.pid == pid and p.alive()
    assert program.read_bytes() == image
    assert stat.S_IMODE(program.stat().st_mode) == 0o755
    assert sorted(os.listdir(program.parent)) == ["quillmere"], "no temporary file is left"
    assert f"update success: {program}\n".encode() in p.stdout()
    assert fetch(env.lab, "ads.kept.example", "/a.gif").raw == BLOCKED_IMAGE


def test_truncated_program_image_is_refused_and_the_old_one_serves(update_lab, qm_binary):
    env = update_lab
    program = program_copy(env, qm_binary)
    original = program.read_bytes()
    image = original[:65536]
    server = env.make_server()
    server.put(f"/downloads/{ARCH}.md5", md5(image) + "\n")
    server.put(f"/downloads/{ARCH}", image)
    server.start()
    p = env.start_proxy(rules="||ads.kept.example^\n", binary=program,
                        files=datadir_files(env, {}))
    p.wait_log("update failed: ", timeout_s=TICK_WAIT_S)
    out = p.stdout().decode()
    assert f"update failed: {program}, code: 200, online md5: {md5(image)}" in out
    assert "reboot" not in out
    assert program.read_bytes() == original
    assert sorted(os.listdir(program.parent)) == ["quillmere"], "no temporary file is left"
    assert p.alive()
    assert fetch(env.lab, "ads.kept.example", "/a.gif").raw == BLOCKED_IMAGE


def test_program_update_under_the_supervisor_starts_a_new_supervisor(update_lab, qm_binary):
    env = update_lab
    lab = env.lab
    program = program_copy(env, qm_binary)
    image = program.read_bytes() + b"\0update test\0"
    server = env.make_server()
    server.put(f"/downloads/{ARCH}.md5", md5(image) + "\n")
    server.put(f"/downloads/{ARCH}", image)
    server.start()
    san = env.workdir / "sanitizer"
    p = env.start_proxy(rules="||ads.kept.example^\n", args=["-d"], wait=False, binary=program,
                        files=datadir_files(env, {}),
                        env={"ASAN_OPTIONS": f"log_path={san}:detect_leaks=1",
                             "UBSAN_OPTIONS": f"log_path={san}:print_stacktrace=1"})
    try:
        assert p.wait_exit(timeout_s=30) == 0
        supervisor, worker = supervisor_and_worker(lab, program)
        deadline = time.monotonic() + TICK_WAIT_S
        while program.read_bytes() != image:
            assert time.monotonic() < deadline, f"not replaced: {server.requests()}"
            time.sleep(0.1)
        # The old supervisor was ended; the new image set up one of its own.
        deadline = time.monotonic() + TICK_WAIT_S
        while True:
            procs = router_processes(lab, program)
            pids = {pid for pid, _ in procs}
            workers = [(pid, ppid) for pid, ppid in procs if ppid in pids]
            if len(workers) == 1 and workers[0][1] != supervisor:
                break
            assert time.monotonic() < deadline, f"no new supervisor: {procs}"
            time.sleep(0.1)
        assert not os.path.exists(f"/proc/{supervisor}/stat") or \
            open(f"/proc/{supervisor}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"
        p.wait_ready()
        assert fetch(lab, "ads.kept.example", "/a.gif").raw == BLOCKED_IMAGE
        assert sorted(os.listdir(program.parent)) == ["quillmere"]
    finally:
        kill_all(lab, program)
    assert not sanitizer_logs(san)


def test_rule_update_never_runs_the_program_file_again(update_lab, qm_binary):
    env = update_lab
    program = program_copy(env, qm_binary)
    server = env.make_server()
    server.put("/quillmere.txt.md5", md5(NEW_RULES.encode()) + "\n")
    server.put("/quillmere.txt", NEW_RULES)
    server.start()
    p = env.start_proxy(rules="||ads.kept.example^\n", binary=program,
                        files=datadir_files(env, {}))
    # A program file that can no longer be run: a restart would fail.
    program.chmod(0o644)
    p.wait_log("reload by rules update\n", timeout_s=TICK_WAIT_S)
    wait_reloaded(p)
    assert b"restart of" not in p.stdout()
    # Both the old rules and the new one are in force, in the same process.
    assert fetch(env.lab, "ads.kept.example", "/a.gif").raw == BLOCKED_IMAGE
    assert fetch(env.lab, BLOCKED_HOST, "/a.gif").raw == BLOCKED_IMAGE
    assert fetch(env.lab, "www.example.org", "/x").body == b"ok GET /x\n"
