"""HTTPS through the proxy: interception with the installation's own CA against
a real TLS origin (Debian's nginx, certificates chained to a root of this run
that the data directory's "certs/trusted-roots.pem" trusts), relaying of what
is not intercepted, and the refusal at the hello."""

import os
import re
import shutil
import signal
import socket
import ssl
import struct
import threading
import time
import zlib
from pathlib import Path

import pytest

import labnet
from conftest import _make_env
from labnet import SERVICE_ADDR, run
from qmproxy import binary_dir, write_datadir
from replies import BLOCKED_IMAGE, hide_rule, with_style

ORIGIN_ADDR = "198.51.100.4"  # certificate for the shop and other names
WRONG_ADDR = "198.51.100.5"  # certificate for another name altogether
RULES = """|https://www.shop.test/ad.gif
||https://shop.test##.ad
||whole.blocked.test^
|https://www.closed.test/x
|https://www.shop.test/banner.png
|https://www.shop.test/pic$image
||both.shop.test^
|https://stall.shop.test/ad.gif
|https://once.shop.test/x
|https://shop.co.uk/ad.gif
|https://both.shop.test/ad.gif
"""
REFUSING_RULE_LINE = 3
# The household's hosts never opened (subdomains included).
NO_INTERCEPT = "# lab\nother.test\n"
SHEET = hide_rule(".ad")
START_TIMEOUT_S = 20
# Every certificate generation waits this long, so that a client can be
# gone before its certificate is ready.
CERT_DELAY_MS = 600
# Every write of the client-facing side for this name is refused once first
# (QM_TEST_TLS_STALL_HOST), as a full socket would: each flight of its
# handshake goes out from a writable event.
STALL_HOST = "stall.shop.test"


# Origins of their own (openssl s_server, one address each) for the cases
# that nginx cannot show: name, address and the server's arguments.
ODD_ORIGINS = (
    ("nc-critical", "198.51.100.10",
     ["-cert", "nc-critical.crt", "-key", "nc-critical.key", "-cert_chain", "nc-critical-ca.crt"]),
    ("nc-plain", "198.51.100.11",
     ["-cert", "nc-plain.crt", "-key", "nc-plain.key", "-cert_chain", "nc-plain-ca.crt"]),
    ("tls10", "198.51.100.12",
     ["-cert", "origin.crt", "-key", "origin.key", "-tls1", "-cipher",
      "ECDHE-RSA-AES256-SHA:@SECLEVEL=0"]),
    ("client-cert", "198.51.100.14",
     ["-cert", "origin.crt", "-key", "origin.key", "-Verify", "1", "-CAfile", "root.crt"]),
    # A TLS 1.3 origin whose responses end with the connection.
    ("www13", "198.51.100.15", ["-cert", "origin.crt", "-key", "origin.key", "-tls1_3"]),
)
ODD = {name: addr for name, addr, _ in ODD_ORIGINS}
TLS13_ADDR = "198.51.100.13"  # nginx speaking TLS 1.3 only
H2_ADDR = "198.51.100.16"  # nghttpd: HTTP/2 only, and no protocol chosen for an http/1.1 offer
TLS10_CLIENT = ["-tls1", "-cipher", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0"]


def page():
    rows = "".join(f"<p>text {i}</p><div class=\"ad\">sponsor {i}</div>\n" for i in range(400))
    return (b"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>shop</title></head>\n"
            b"<body>\n" + rows.encode() + b"<img src=\"/ad.gif\" id=\"ad-image\"></body></html>\n")


def openssl(*args, cwd):
    run(["openssl"] + list(args), cwd=cwd)


def make_certs(d):
    """A root of this run, an origin certificate for the shop and other names,
    and one for a name nobody asks for."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key", "-out",
            "root.crt", "-days", "2", "-subj", "/CN=Lab Test Root", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
            cwd=d)
    # Intermediates whose name constraint the shop's name is outside of, one
    # marked critical and one not: a verifier must refuse both.
    for name, critical in (("nc-critical", "critical,"), ("nc-plain", "")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}-ca.key", "-out",
                f"{name}-ca.csr", "-subj", f"/CN=Constrained {name}", cwd=d)
        (d / f"{name}-ca.ext").write_text(
            "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
            f"nameConstraints={critical}permitted;DNS:.allowed.test\n")
        openssl("x509", "-req", "-in", f"{name}-ca.csr", "-CA", "root.crt", "-CAkey", "root.key",
                "-CAcreateserial", "-days", "2", "-extfile", f"{name}-ca.ext", "-out",
                f"{name}-ca.crt", cwd=d)
    for name, sans, ca in (("origin", "DNS:shop.test,DNS:*.shop.test,DNS:*.other.test,"
                                      "DNS:www.closed.test,DNS:whole.blocked.test,"
                                      "DNS:shop.co.uk,DNS:www.shop.co.uk,DNS:*.unnamed.test", "root"),
                           ("wrong", "DNS:elsewhere.test", "root"),
                           ("nc-critical", "DNS:www.shop.test", "nc-critical-ca"),
                           ("nc-plain", "DNS:www.shop.test", "nc-plain-ca")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
                f"{name}.csr", "-subj", f"/CN={name}", cwd=d)
        (d / f"{name}.ext").write_text(f"subjectAltName={sans}\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
                "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out",
                f"{name}.crt", cwd=d)


def nginx_up(lab, addr):
    try:
        sock = lab.socket_in(lab.router)
        sock.settimeout(1)
        sock.connect((addr, 443))
        sock.close()
        return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def tls(qm_binary, tmp_path_factory):
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx_bin):
        pytest.skip("nginx is not installed (scripts/install-deps)")
    ca_tool = binary_dir() / "quillmere-ca"
    if not ca_tool.exists():
        pytest.skip(f"no quillmere-ca at {ca_tool}")
    root = tmp_path_factory.mktemp("https")
    make_certs(root)
    www = root / "www"
    www.mkdir()
    (www / "index.html").write_bytes(page())
    (www / "ad.gif").write_bytes(b"GIF89a-the-real-ad")
    (www / "file.bin").write_bytes(os.urandom(300000))
    (www / "pic").write_bytes(b"\x89PNG-not-really")
    (root / "tmp").mkdir()
    (root / "nginx.conf").write_text(f"""
user root;
worker_processes 1;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log {root}/access.log;
  types {{ text/html html; image/gif gif; application/octet-stream bin; }}
  gzip on;
  gzip_types text/html;
  gzip_min_length 1;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  server {{
    listen {ORIGIN_ADDR}:443 ssl;
    ssl_certificate {root}/origin.crt;
    ssl_certificate_key {root}/origin.key;
    root {www};
    location = /pic {{ default_type image/png; }}
  }}
  server {{
    listen {TLS13_ADDR}:443 ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate {root}/origin.crt;
    ssl_certificate_key {root}/origin.key;
    root {www};
  }}
  server {{
    listen {WRONG_ADDR}:443 ssl;
    ssl_certificate {root}/wrong.crt;
    ssl_certificate_key {root}/wrong.key;
    root {www};
  }}
}}
""")
    (root / "lab").mkdir()
    env = _make_env(root / "lab", qm_binary)
    try:
        lab = env.lab
        for addr in (ORIGIN_ADDR, WRONG_ADDR, TLS13_ADDR, H2_ADDR) + tuple(ODD.values()):
            run(["ip", "-n", lab.server, "addr", "add", f"{addr}/32", "dev", "eth0"])
        lab.add_redirect(dport=443)
        proc = lab.popen(lab.server, [nginx_bin, "-c", str(root / "nginx.conf"), "-p", str(root)],
                         stdout=open(root / "nginx.stdout", "wb"),
                         stderr=open(root / "nginx.stderr", "wb"))
        deadline = time.monotonic() + START_TIMEOUT_S
        for name, addr, args in ODD_ORIGINS:
            lab.popen(lab.server, ["openssl", "s_server", "-quiet", "-www", "-accept",
                                   f"{addr}:443"] + args, cwd=str(root),
                      stdout=open(root / f"{name}.stdout", "wb"),
                      stderr=open(root / f"{name}.stderr", "wb"))
        origins = (ORIGIN_ADDR, WRONG_ADDR, TLS13_ADDR) + tuple(ODD.values())
        nghttpd = shutil.which("nghttpd") or "/usr/sbin/nghttpd"
        if os.path.exists(nghttpd):
            lab.popen(lab.server, [nghttpd, "-a", H2_ADDR, "-d", str(www), "443",
                                   str(root / "origin.key"), str(root / "origin.crt")],
                      stdout=open(root / "nghttpd.stdout", "wb"),
                      stderr=open(root / "nghttpd.stderr", "wb"))
            origins += (H2_ADDR,)
        while not all(nginx_up(lab, a) for a in origins):
            assert proc.poll() is None, (root / "nginx.stderr").read_text()
            assert time.monotonic() < deadline, "nginx or s_server did not start"
            time.sleep(0.05)
        data = write_datadir(root / "data", RULES,
                             {"certs/trusted-roots.pem": (root / "root.crt").read_bytes(),
                              "rules/no-intercept.txt": NO_INTERCEPT})
        made = run([str(ca_tool), "-b", str(data)])
        assert made.returncode == 0, made.stderr
        env.start_proxy(datadir=data, level=0, env={"QM_TEST_CERT_DELAY_MS": str(CERT_DELAY_MS),
                                                    "QM_TEST_TLS_STALL_HOST": STALL_HOST})
        env.root = root
        env.ca = data / "certs" / "ca.crt"
        # What a device trusts that installed the CA: the real roots and ours.
        env.both = root / "both.crt"
        env.both.write_bytes((root / "root.crt").read_bytes() + env.ca.read_bytes())
        yield env
    finally:
        reports = env.close()
    assert not reports, "sanitizer report in the proxy's stderr:\n" + "\n".join(reports)


def probe_s_client(env, extra):
    """openssl s_client with these options is a stack of its own: probed too."""
    env.lab.exec(env.lab.client, ["openssl", "s_client", "-connect", f"{ORIGIN_ADDR}:443",
                                  "-CAfile", str(env.ca), "-servername", PROBE_HOST]
                 + list(extra), check=False, input=PROBE_REQUEST, timeout=20)


PROBE_HOST = "whole.blocked.test"  # refused at the hello: where unknown clients are probed
PROBE_REQUEST = f"GET /probe HTTP/1.1\r\nHost: {PROBE_HOST}\r\nConnection: close\r\n\r\n".encode()


def probe_python(env):
    """Python's TLS stack through the probe: trusted from then on."""
    ctx = ssl.create_default_context(cafile=str(env.ca))
    try:
        with ctx.wrap_socket(env.lab.connect(ORIGIN_ADDR, 443), server_hostname=PROBE_HOST) as t:
            t.settimeout(5)
            t.sendall(PROBE_REQUEST)
            while t.recv(65536):
                pass
    except OSError:
        pass  # refused: the stack trusts already (or was probed a moment ago)


def trust_lab_clients(env):
    """The interception is for clients whose TLS stack trusts the CA: each
    stack these tests use (curl, Python, openssl s_client) goes through a
    probe first, a connection to a name refused at the hello."""
    curl(env, f"https://{PROBE_HOST}/probe", "-o", "/dev/null")
    probe_python(env)
    env.lab.exec(env.lab.client, ["openssl", "s_client", "-connect", f"{ORIGIN_ADDR}:443",
                                  "-CAfile", str(env.ca), "-servername", PROBE_HOST],
                 check=False, input=PROBE_REQUEST, timeout=20)
    assert "/probe" not in access_log(env), "a probe reached the origin"


@pytest.fixture
def qmtls(tls):
    trust_lab_clients(tls)
    yield tls
    assert tls.proxy.alive(), "the proxy died during the test:\n" + tls.proxy.output_tail()
    report = tls.proxy.sanitizer_report()
    assert report is None, "sanitizer report in the proxy's stderr:\n" + report


def curl(env, url, *args, addr=ORIGIN_ADDR, ca=None):
    host = url.split("/")[2]
    return env.lab.curl("--resolve", f"{host}:443:{addr}", "--cacert", str(ca or env.ca),
                        *args, url)


def access_log(env):
    p = env.root / "access.log"
    return p.read_text() if p.exists() else ""


def peer_issuer(env, host, addr=ORIGIN_ADDR, extra=()):
    """openssl s_client in the client namespace: the verification result and
    the issuer of the certificate the client was shown."""
    argv = ["openssl", "s_client", "-connect", f"{addr}:443", "-CAfile", str(env.ca)]
    argv += ["-servername", host] if host else ["-noservername"]
    res = env.lab.exec(env.lab.client, argv + list(extra), check=False, input=b"",
                       timeout=20)
    return res.stdout.decode(errors="replace")


def test_intercepted_host_is_filtered_inside_tls(qmtls):
    res = curl(qmtls, "https://www.shop.test/ad.gif", "-i", "-v")
    assert res.returncode == 0, res.stderr
    assert res.stdout == BLOCKED_IMAGE, "the blocked reply inside TLS"
    assert b"issuer: C=CN; ST=Beijing; L=QM; O=Quillmere inc; CN=" in res.stderr
    assert "/ad.gif" not in access_log(qmtls), "a blocked request reached the origin"
    qmtls.proxy.wait_log("read worker tls_handshake success [www.shop.test]")


def test_interception_keeps_precedence_over_the_refusal(qmtls):
    """both.shop.test is named by a whole-host rule and by a rule written for
    https: for a client that trusts the CA it is intercepted, not refused."""
    res = curl(qmtls, "https://both.shop.test/ad.gif", "-i")
    assert res.returncode == 0 and res.stdout == BLOCKED_IMAGE, res
    refused = [line for line in qmtls.proxy.stdout().split(b"\n")
               if b"refused. line=" in line and line.endswith(b"host=both.shop.test")]
    assert not refused, refused


def test_intercepted_page_is_rewritten_inside_tls(qmtls):
    out = qmtls.root / "rewritten.html"
    res = curl(qmtls, "https://www.shop.test/index.html", "-H", "Accept-Encoding: gzip",
               "-D", "-", "-o", str(out))
    assert res.returncode == 0, res.stderr
    head = res.stdout.decode().lower()
    assert "content-encoding" not in head and f"content-length: {len(out.read_bytes())}" in head
    assert out.read_bytes() == with_style(page(), SHEET)
    # The origin answered compressed: the proxy inflated it.
    assert "GET /index.html" in access_log(qmtls)


def test_keep_alive_inside_tls_mixes_blocked_and_relayed(qmtls):
    res = qmtls.lab.curl("-v", "--cacert", str(qmtls.ca), "--resolve",
                         f"www.shop.test:443:{ORIGIN_ADDR}",
                         "-o", str(qmtls.root / "f.bin"), "https://www.shop.test/file.bin",
                         "-o", str(qmtls.root / "g.gif"), "https://www.shop.test/ad.gif")
    assert res.returncode == 0, res.stderr
    assert b"Re-using existing connection" in res.stderr
    assert (qmtls.root / "f.bin").read_bytes() == (qmtls.root / "www" / "file.bin").read_bytes()
    assert (qmtls.root / "g.gif").read_bytes() == BLOCKED_IMAGE[107:]


def test_response_time_block_inside_tls_and_a_new_upstream_after_it(qmtls):
    """A block by the response's type closes the upstream; the next request on
    the client's connection gets a new upstream with a handshake of its own."""
    # An upstream handshake completes on the reading side, or on the writing
    # side when the server's answer is there before its first step returns.
    done_lines = ("response read worker tls_handshake success [www.shop.test]",
                  "request write worker tls_handshake success [www.shop.test]")

    def upstream_handshakes():
        return sum(qmtls.proxy.log_count(line) for line in done_lines)

    before = upstream_handshakes()
    ctx = ssl.create_default_context(cafile=str(qmtls.ca))
    with ctx.wrap_socket(qmtls.lab.connect(ORIGIN_ADDR, 443),
                         server_hostname="www.shop.test") as t:
        t.sendall(b"GET /pic HTTP/1.1\r\nHost: www.shop.test\r\n\r\n")
        got = b""
        while len(got) < len(BLOCKED_IMAGE):
            data = t.recv(65536)
            assert data, got
            got += data
        assert got == BLOCKED_IMAGE
        # HTTP/1.0 says the client may close; this one asks again.
        t.sendall(b"GET /file.bin HTTP/1.1\r\nHost: www.shop.test\r\n\r\n")
        want = (qmtls.root / "www" / "file.bin").read_bytes()
        got = b""
        while not got.endswith(want[-64:]) and len(got) < len(want) + 4096:
            data = t.recv(65536)
            assert data, got[:200]
            got += data
        head, _, body = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200") and body == want
    deadline = time.monotonic() + 10
    while upstream_handshakes() < before + 2:
        assert time.monotonic() < deadline, "two upstream handshakes:\n" + qmtls.proxy.output_tail()
        time.sleep(0.05)


def test_handshake_completed_on_a_writable_event_goes_on_to_filter(qmtls):
    """The client-facing handshake for STALL_HOST completes on the writing
    side (its last flight had to wait for a writable event); the request half
    then reads the decrypted requests as after a completion on the reading
    side: a page rewritten and a blocked image on the same connection."""
    on_write = f"response write worker tls_handshake success [{STALL_HOST}]"
    on_read = f"request read worker tls_handshake success [{STALL_HOST}]"
    before = qmtls.proxy.log_count(on_write)
    page_out, gif_out = qmtls.root / "stalled.html", qmtls.root / "stalled.gif"
    res = qmtls.lab.curl("-v", "--cacert", str(qmtls.ca), "--resolve",
                         f"{STALL_HOST}:443:{ORIGIN_ADDR}", "-H", "Accept-Encoding: gzip",
                         "-o", str(page_out), f"https://{STALL_HOST}/index.html",
                         "-o", str(gif_out), f"https://{STALL_HOST}/ad.gif")
    assert res.returncode == 0, res.stderr
    assert b"Re-using existing connection" in res.stderr
    assert page_out.read_bytes() == with_style(page(), SHEET)
    assert gif_out.read_bytes() == BLOCKED_IMAGE[107:]
    assert "/ad.gif" not in access_log(qmtls), "a blocked request reached the origin"
    qmtls.proxy.wait_log(on_write, count=before + 1)
    assert qmtls.proxy.log_count(on_read) == 0, "the handshake completed on the reading side"


def test_client_half_close_inside_tls_still_gets_the_response(qmtls):
    """A client that sends its request over TLS and then shuts its side of the
    TCP connection down still gets the whole, filtered response."""
    ctx = ssl.create_default_context(cafile=str(qmtls.ca))
    with ctx.wrap_socket(qmtls.lab.connect(ORIGIN_ADDR, 443),
                         server_hostname="www.shop.test") as t:
        t.settimeout(10)
        t.sendall(b"GET /index.html HTTP/1.1\r\nHost: www.shop.test\r\n"
                  b"Connection: close\r\n\r\n")
        # Under the TLS layer, which SSLSocket.shutdown would drop.
        raw = socket.fromfd(t.fileno(), socket.AF_INET, socket.SOCK_STREAM)
        raw.shutdown(socket.SHUT_WR)
        raw.close()
        got = b""
        while True:
            try:
                data = t.recv(65536)
            except (ssl.SSLEOFError, ssl.SSLZeroReturnError):
                break
            if not data:
                break
            got += data
    assert got.startswith(b"HTTP/1.1 200"), got[:200]
    head, body = got.split(b"\r\n\r\n", 1)
    assert body == with_style(page(), SHEET)


def test_pipelined_blocked_request_waits_for_the_earlier_response_inside_tls(qmtls):
    """A blocked request pipelined behind a 300 kB file in one TLS record: the
    file's response comes whole and first, the 403 after it, and the page
    requested after the blocked one is still judged and rewritten."""
    want = (qmtls.root / "www" / "file.bin").read_bytes()
    ctx = ssl.create_default_context(cafile=str(qmtls.ca))
    with ctx.wrap_socket(qmtls.lab.connect(ORIGIN_ADDR, 443),
                         server_hostname="www.shop.test") as t:
        t.settimeout(10)
        t.sendall(b"GET /file.bin HTTP/1.1\r\nHost: www.shop.test\r\n\r\n"
                  b"GET /ad.gif HTTP/1.1\r\nHost: www.shop.test\r\n\r\n"
                  b"GET /index.html HTTP/1.1\r\nHost: www.shop.test\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got:
            data = t.recv(65536)
            assert data, got
            got += data
        head = got[:got.index(b"\r\n\r\n") + 4]
        assert head.startswith(b"HTTP/1.1 200") and b"Content-Length: %d\r\n" % len(want) in head
        page_head_at = len(head) + len(want) + len(BLOCKED_IMAGE)
        while b"\r\n\r\n" not in got[page_head_at:]:
            data = t.recv(65536)
            assert data, got[page_head_at - len(BLOCKED_IMAGE):][:300]
            got += data
        assert got[len(head):len(head) + len(want)] == want, "the file, whole and first"
        assert got[len(head) + len(want):page_head_at] == BLOCKED_IMAGE
        page_head = got[page_head_at:got.index(b"\r\n\r\n", page_head_at) + 4]
        length = int(page_head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
        while len(got) < page_head_at + len(page_head) + length:
            data = t.recv(65536)
            assert data, got[page_head_at:][:300]
            got += data
        assert got[page_head_at + len(page_head):] == with_style(page(), SHEET)


def test_no_intercept_host_is_relayed_with_the_origins_own_certificate(qmtls):
    out = qmtls.root / "plain.bin"
    res = curl(qmtls, "https://plain.other.test/file.bin", "-o", str(out),
               ca=qmtls.root / "root.crt")
    assert res.returncode == 0, res.stderr
    assert out.read_bytes() == (qmtls.root / "www" / "file.bin").read_bytes()
    text = peer_issuer(qmtls, "plain.other.test")
    assert "issuer=CN = Lab Test Root" in text
    qmtls.proxy.wait_log("sni checked is not advertise, go with direct mode [plain.other.test]")


def test_hello_without_name_is_relayed(qmtls):
    text = peer_issuer(qmtls, None)
    assert "issuer=CN = Lab Test Root" in text, text
    qmtls.proxy.wait_log("is a tls conn but no sni, go with direct mode")


def test_hello_split_over_two_segments_is_intercepted(qmtls):
    ctx = ssl.create_default_context(cafile=str(qmtls.ca))
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="www.shop.test")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    hello = outgoing.read()
    before = qmtls.proxy.log_count("sni need more data")
    sock = qmtls.lab.connect(ORIGIN_ADDR, 443)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        sock.sendall(hello[:40])
        qmtls.proxy.wait_log("sni need more data", count=before + 1)
        sock.sendall(hello[40:])
        for _ in range(50):
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                if outgoing.pending:
                    sock.sendall(outgoing.read())
                data = sock.recv(65536)
                assert data, "the proxy closed during the handshake"
                incoming.write(data)
        assert tls.getpeercert()["issuer"][-1][0][1] != "Lab Test Root"
        tls.write(b"GET /ad.gif HTTP/1.1\r\nHost: www.shop.test\r\n\r\n")
        sock.sendall(outgoing.read())
        got = b""
        while len(got) < len(BLOCKED_IMAGE):
            try:
                got += tls.read(65536)
            except ssl.SSLWantReadError:
                data = sock.recv(65536)
                assert data
                incoming.write(data)
        assert got == BLOCKED_IMAGE
    finally:
        sock.close()


def tls_client(name):
    """A TLS client for `name` that verifies nothing (the test looks at the
    certificate itself), with its first flight. Its hello is that of the
    Python stack the probe taught the proxy to trust."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname=name)
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    return tls, incoming, outgoing, outgoing.read()


def shown_certificate(env, name, one_byte_segments=0):
    """The DER certificate a client asking for `name` is shown through the
    proxy, or None when the proxy ended the connection. The hello's first
    `one_byte_segments` bytes go one per segment."""
    tls, incoming, outgoing, hello = tls_client(name)
    sock = env.lab.connect(ORIGIN_ADDR, 443)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.settimeout(10)
    try:
        for i in range(one_byte_segments):
            sock.sendall(hello[i:i + 1])
            time.sleep(0.02)
        sock.sendall(hello[one_byte_segments:])
        for _ in range(50):
            try:
                tls.do_handshake()
                # The client's Finished goes out: a stack that closes before
                # it would be taken for one that rejected the certificate.
                if outgoing.pending:
                    sock.sendall(outgoing.read())
                return tls.getpeercert(binary_form=True)
            except ssl.SSLWantReadError:
                if outgoing.pending:
                    sock.sendall(outgoing.read())
                try:
                    data = sock.recv(65536)
                except ConnectionResetError:
                    return None
                if not data:
                    return None
                incoming.write(data)
        raise AssertionError("no end to the handshake")
    finally:
        sock.close()


# How a name is written, and what the proxy does with it: refused at the
# hello, intercepted (the certificate the client sees is the very one made for
# the name written plainly: names are cached as one), or relayed with the
# origin's own certificate.
NAME_CASES = [
    ("hello in one-byte segments", "whole.blocked.test", 12, "refused"),
    ("refused name with a trailing dot", "whole.blocked.test.", 0, "refused"),
    ("refused name in upper case", "WHOLE.Blocked.Test", 0, "refused"),
    ("intercepted name with a trailing dot", "www.shop.test.", 0, "intercepted"),
    ("intercepted name in upper case", "WWW.Shop.TEST", 0, "intercepted"),
    ("intercepted name in one-byte segments", "www.shop.test", 12, "intercepted"),
    ("a name that starts with the service address", SERVICE_ADDR + ".other.test", 0, "relayed"),
]


@pytest.mark.parametrize("what,name,one_byte,outcome", NAME_CASES, ids=[c[0] for c in NAME_CASES])
def test_names_are_judged_however_they_are_written(qmtls, what, name, one_byte, outcome):
    refused_before = qmtls.proxy.log_count("refused. line=")
    plain = shown_certificate(qmtls, "www.shop.test")
    assert plain is not None and b"Lab Test Root" not in plain, "intercepted as written plainly"
    cert = shown_certificate(qmtls, name, one_byte)
    if outcome == "refused":
        assert cert is None, "the hello was not refused"
        qmtls.proxy.wait_log("refused. line=", count=refused_before + 1)
    elif outcome == "intercepted":
        assert cert == plain, "the name's own cached certificate"
    else:
        assert cert is not None and b"Lab Test Root" in cert, "relayed with the origin's own"


def s_client(env, ns, addr, host, extra=()):
    """openssl s_client from `ns` with the real roots and the CA: the issuer
    of the certificate shown (None when none was), the verification result
    and the whole output."""
    argv = ["openssl", "s_client", "-connect", f"{addr}:443", "-CAfile", str(env.both),
            "-servername", host] + list(extra)
    res = env.lab.exec(ns, argv, check=False, input=b"GET / HTTP/1.0\r\n\r\n", timeout=20)
    text = res.stdout.decode(errors="replace") + res.stderr.decode(errors="replace")
    issuer = re.search(r"^issuer=(.*)$", text, re.M)
    verify = re.search(r"Verify return code: (\d+ \([^)]*\))", text)
    return (issuer.group(1) if issuer else None, verify.group(1) if verify else None, text)


# What the client must see through the proxy: the origin as it is (the
# origin's own certificate, with the client's own verdict on it) wherever the
# proxy cannot stand in for a verified origin; the proxy's certificate
# otherwise.
ORIGIN_CASES = (
    ("certificate for another name", WRONG_ADDR, "www.shop.test", (), False),
    ("intermediate outside its critical name constraint", ODD["nc-critical"], "www.shop.test",
     (), False),
    ("intermediate outside its non-critical name constraint", ODD["nc-plain"], "www.shop.test",
     (), False),
    ("TLS 1.0-only origin", ODD["tls10"], "www.shop.test", TLS10_CLIENT, False),
    ("origin asking for a client certificate", ODD["client-cert"], "www.shop.test", (), False),
    ("TLS 1.0-only client", ORIGIN_ADDR, "www.shop.test", TLS10_CLIENT, False),
    ("TLS 1.3-only origin", TLS13_ADDR, "www.shop.test", ("-tls1_3",), True),
    ("TLS 1.3-only client", ORIGIN_ADDR, "www.shop.test", ("-tls1_3",), True),
    ("apex under a two-label public suffix", ORIGIN_ADDR, "shop.co.uk",
     ("-verify_hostname", "shop.co.uk"), True),
)


@pytest.mark.parametrize("what,addr,host,extra,intercepted", ORIGIN_CASES,
                         ids=[c[0] for c in ORIGIN_CASES])
def test_what_the_client_sees_against_no_proxy(qmtls, what, addr, host, extra, intercepted):
    probe_s_client(qmtls, [e for e in extra if e != "-verify_hostname" and e != host])
    direct = s_client(qmtls, qmtls.lab.router, addr, host, extra)
    proxied = s_client(qmtls, qmtls.lab.client, addr, host, extra)
    if intercepted:
        assert direct[1] == "0 (ok)", direct[2]
        assert proxied[0] and "O = Quillmere inc" in proxied[0], proxied[2]
        assert proxied[1] == "0 (ok)", proxied[2]
        res = curl(qmtls, f"https://{host}/", "-o", "/dev/null", "-w", "%{http_code}",
                   "--max-time", "10", addr=addr, ca=qmtls.both)
        assert res.returncode == 0 and res.stdout == b"200", res
        if host == "shop.co.uk":
            assert "subject=C = CN, ST = Beijing, L = QM, O = Quillmere inc, CN = shop.co.uk" \
                in proxied[2], proxied[2]
    else:
        # The origin's own certificate (or none, as without the proxy), and
        # the client's own verdict.
        assert proxied[:2] == direct[:2], (direct[2], proxied[2])
        assert proxied[0] is None or "Quillmere" not in proxied[0], proxied[2]
        qmtls.proxy.wait_log("is relayed with its own certificate")


def test_an_upstream_handshake_failing_on_its_writing_side_is_relayed(qmtls):
    """STALL_HOST's upstream flights each wait for a writable event: the
    client-certificate origin's handshake then fails in the request half's
    writing step (its last flight going out there), and the client still sees
    the origin as it is."""
    failed = f"request write worker tls_handshake failed:-5 {STALL_HOST}"
    before = qmtls.proxy.log_count(failed)
    direct = s_client(qmtls, qmtls.lab.router, ODD["client-cert"], STALL_HOST)
    proxied = s_client(qmtls, qmtls.lab.client, ODD["client-cert"], STALL_HOST)
    assert proxied[0] and "Quillmere" not in proxied[0], proxied[2]
    assert proxied[:2] == direct[:2], (direct[2], proxied[2])
    qmtls.proxy.wait_log(failed, count=before + 1)
    qmtls.proxy.wait_log(f"{STALL_HOST} is relayed with its own certificate: the origin asks for "
                         "a client certificate")


def test_close_delimited_response_of_a_tls13_origin_ends_with_its_connection(qmtls):
    """openssl s_server -www answers HTTP/1.0 without a length, sends its
    close-notify behind the page and keeps its socket open until the client
    closes: the close-notify ends the page, which the client gets whole. (The
    client offers http/1.1 alone: s_server chooses no protocol, which for a
    client offering h2 would mean a relay.)"""
    curl(qmtls, f"https://{PROBE_HOST}/probe", "--http1.1", "-o", "/dev/null")  # its own hello
    res = curl(qmtls, "https://www.shop.test/", "--http1.1", "--max-time", "5",
               addr=ODD["www13"])
    assert res.returncode == 0, res
    assert res.stdout.startswith(b"<HTML>") and res.stdout.endswith(b"</HTML>\r\n\r\n"), res


def test_h2_only_origin_is_relayed_to_a_client_that_offers_h2(qmtls):
    """nghttpd speaks only HTTP/2 and, offered http/1.1 alone (as the proxy's
    upstream side offers), chooses no protocol and closes: a client that
    offers h2 gets the origin itself and its page over HTTP/2, as with no
    proxy."""
    if not shutil.which("nghttpd") and not os.path.exists("/usr/sbin/nghttpd"):
        pytest.skip("nghttpd is not installed (scripts/install-deps)")
    alpn = ("-alpn", "h2,http/1.1")
    probe_s_client(qmtls, alpn)
    direct = s_client(qmtls, qmtls.lab.router, H2_ADDR, "h2.shop.test", alpn)
    proxied = s_client(qmtls, qmtls.lab.client, H2_ADDR, "h2.shop.test", alpn)
    assert "ALPN protocol: h2" in direct[2], direct[2]
    assert proxied[:2] == direct[:2] and "ALPN protocol: h2" in proxied[2], (direct[2], proxied[2])
    assert "Quillmere" not in proxied[0], proxied[2]
    qmtls.proxy.wait_log("h2.shop.test is relayed with its own certificate: the origin chose no "
                         "protocol where the client offered h2")
    res = curl(qmtls, "https://h2.shop.test/index.html", "--http2", "--max-time", "10",
               "-w", "%{http_version}", addr=H2_ADDR, ca=qmtls.root / "root.crt")
    assert res.returncode == 0 and res.stdout == page() + b"2", res


def test_client_resumes_its_session_with_the_proxy(qmtls):
    """A client that offers the session (TLS 1.3 ticket or TLS 1.2 ticket) the
    proxy gave it resumes it: no new certificate, no full handshake."""
    for version in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2):
        ctx = ssl.create_default_context(cafile=str(qmtls.ca))
        ctx.maximum_version = version
        # Each version's hello is a stack of its own: probed first (a stack
        # that trusts already is refused there).
        try:
            with ctx.wrap_socket(qmtls.lab.connect(ORIGIN_ADDR, 443),
                                 server_hostname=PROBE_HOST) as t:
                t.settimeout(10)
                t.sendall(PROBE_REQUEST)
                while t.recv(65536):
                    pass
        except OSError:
            pass
        session, reused = None, []
        for _ in range(3):
            sock = qmtls.lab.connect(ORIGIN_ADDR, 443)
            with ctx.wrap_socket(sock, server_hostname="www.shop.test", session=session) as t:
                t.settimeout(10)
                # The origin ends the connection after the response.
                t.sendall(b"GET /file.bin HTTP/1.1\r\nHost: www.shop.test\r\n"
                          b"Connection: close\r\n\r\n")
                got = b""
                while chunk := t.recv(65536):
                    got += chunk
                assert got.startswith(b"HTTP/1.1 200") and len(got) > 300000, got[:300]
                reused.append(t.session_reused)
                session = t.session
        assert reused == [False, True, True], (version, reused)


def test_an_upstream_failure_is_logged_once_per_host(qmtls):
    for _ in range(2):
        s_client(qmtls, qmtls.lab.client, WRONG_ADDR, "once.shop.test")
    qmtls.proxy.wait_log("once.shop.test is relayed with its own certificate: the origin's "
                         "certificate did not verify")
    assert qmtls.proxy.log_count("once.shop.test is relayed with its own certificate") == 1
    qmtls.proxy.wait_log(f"request cert verify failed, ip={WRONG_ADDR} port=443 host=once.shop.test")


def test_whole_host_blocked_name_is_refused_at_the_hello(qmtls):
    before = qmtls.proxy.log_count("refused. line=")
    res = curl(qmtls, "https://whole.blocked.test/", ca=qmtls.root / "root.crt")
    assert res.returncode in (35, 56), res
    assert b"reset" in res.stderr.lower(), res.stderr
    qmtls.proxy.wait_log(f"refused. line={REFUSING_RULE_LINE} file=", count=before + 1)
    refused = [line for line in qmtls.proxy.stdout().split(b"\n") if b"refused. line=" in line]
    assert refused[-1].endswith(b"/rules/user.txt host=whole.blocked.test"), refused[-1]


def test_refusal_at_the_hello_without_the_engine(tls, tmp_path):
    data = write_datadir(tmp_path / "no-ca", RULES)
    (tmp_path / "lab").mkdir()
    env = _make_env(tmp_path / "lab", tls.binary)
    try:
        env.lab.add_redirect(dport=443)
        p = env.start_proxy(datadir=data, level=2, name="no-engine")
        p.wait_log("init https engine failed:-2, go with http mode only")
        sock = env.lab.connect(labnet.SERVER_ADDR, 443)
        ctx = ssl.create_default_context()
        with pytest.raises((ConnectionResetError, ssl.SSLError, OSError)):
            with ctx.wrap_socket(sock, server_hostname="whole.blocked.test") as s:
                s.recv(1)
        p.wait_log(f"refused. line={REFUSING_RULE_LINE} file=")
        assert b"/rules/user.txt host=whole.blocked.test" in p.stdout()
    finally:
        reports = env.close()
    assert not reports, "\n".join(reports)


def test_ca_download_over_http_and_tls(qmtls):
    ca = qmtls.ca.read_bytes()
    res = qmtls.lab.curl(f"http://{SERVICE_ADDR}/", "-D", str(qmtls.root / "h1"))
    assert res.returncode == 0, res.stderr
    assert res.stdout == ca
    head = (qmtls.root / "h1").read_text().lower()
    assert "content-type: application/x-x509-ca-cert" in head
    assert f"content-length: {len(ca)}" in head
    res = qmtls.lab.curl("--cacert", str(qmtls.ca), f"https://{SERVICE_ADDR}/")
    assert res.returncode == 0, res.stderr
    assert res.stdout == ca


def test_reload_keeps_the_certificate_cache_and_takes_new_https_rules(qmtls):
    p = qmtls.proxy
    res = curl(qmtls, "https://www.shop.test/ad.gif", "-i")
    assert res.returncode == 0 and res.stdout == BLOCKED_IMAGE, res
    generated = p.log_count("generate cert success")
    user = p.datadir / "rules" / "user.txt"
    reloads = p.log_count("reload: the new filter is in force")
    try:
        user.write_text(RULES + "|https://www.shop.test/fresh.gif\n")
        os.kill(p.pid, signal.SIGHUP)
        p.wait_log("reload: the new filter is in force", count=reloads + 1, timeout_s=20)
        res = curl(qmtls, "https://www.shop.test/fresh.gif", "-i")
        assert res.returncode == 0 and res.stdout == BLOCKED_IMAGE, res
        assert p.log_count("generate cert success") == generated, "served from the cache"
    finally:
        user.write_text(RULES)
        os.kill(p.pid, signal.SIGHUP)
        p.wait_log("reload: the new filter is in force", count=reloads + 2, timeout_s=20)


def test_client_gone_while_its_certificate_is_made(qmtls):
    """The session waits for the queue with nobody on the other end; the
    queue's wake-up finds it alive (ASan would report otherwise)."""
    ctx = ssl.create_default_context(cafile=str(qmtls.ca))
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="www.closed.test")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    sock = qmtls.lab.connect(ORIGIN_ADDR, 443)
    sock.sendall(outgoing.read())
    time.sleep(0.05)
    sock.close()
    qmtls.proxy.wait_log("generate cert success. len=", timeout_s=10)
    qmtls.proxy.wait_log("cert_domain=*.closed.test")
    # Served as usual afterwards, now from the cache.
    res = curl(qmtls, "https://www.closed.test/index.html", "-o", "/dev/null", "-w",
               "%{http_code}")
    assert res.returncode == 0 and res.stdout == b"200", res


def png(width, height):
    """A red image of the given size: the ad's own pixels."""
    raw = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                                0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


BROWSER_PAGE = b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>shop</title></head>
<body><p>goods</p><div class="ad" id="sponsor">sponsored</div>
<img id="banner" src="/banner.png">
<pre id="result">pending</pre>
<script>
window.addEventListener('load', function () {
  var img = document.getElementById('banner');
  var ad = document.getElementById('sponsor');
  document.getElementById('result').textContent =
    'image=' + img.naturalWidth + 'x' + img.naturalHeight +
    ' ad=' + getComputedStyle(ad).display + ' scheme=' + location.protocol;
});
</script></body></html>
"""


def chromium_profile(env, name, trusted_cert):
    """A headless Chromium whose NSS database trusts `trusted_cert`; returns a
    function that loads a URL and gives its DOM and its standard error."""
    chromium = shutil.which("chromium")
    certutil = shutil.which("certutil")
    if not chromium or not certutil:
        pytest.skip("chromium and certutil are not installed (scripts/install-deps)")
    home = env.root / f"chromium-{name}"
    nssdb = home / ".pki" / "nssdb"
    nssdb.mkdir(parents=True, exist_ok=True)
    run([certutil, "-d", f"sql:{nssdb}", "-N", "--empty-password"])
    run([certutil, "-d", f"sql:{nssdb}", "-A", "-t", "C,,", "-n", "lab-ca", "-i",
         str(trusted_cert)])

    def load(url):
        argv = ["env", f"HOME={home}", chromium, "--headless", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={home / 'profile'}",
                f"--host-resolver-rules=MAP www.shop.test {ORIGIN_ADDR}, "
                f"MAP {PROBE_HOST} {ORIGIN_ADDR}",
                "--virtual-time-budget=5000", "--dump-dom", url]
        if os.geteuid() == 0:
            argv.insert(3, "--no-sandbox")
        res = env.lab.exec(env.lab.client, argv, check=False, timeout=120)
        return res.stdout.decode(errors="replace"), res.stderr.decode(errors="replace")[-3000:]

    return load


def browser_files(env):
    www = env.root / "www"
    (www / "browser.html").write_bytes(BROWSER_PAGE)
    (www / "banner.png").write_bytes(png(7, 5))


@pytest.mark.time_limit(180)
def test_headless_chromium_without_the_ca_is_never_shown_our_certificate(qmtls):
    """A browser that trusts the origin's root but not the local CA fails its
    probe and is relayed from then on: the page loads with the origin's own
    certificate, unfiltered."""
    browser_files(qmtls)
    load = chromium_profile(qmtls, "without-ca", qmtls.root / "root.crt")
    distrust = qmtls.proxy.log_count("-> does not trust")
    load(f"https://{PROBE_HOST}/")
    qmtls.proxy.wait_log("-> does not trust", count=distrust + 1)
    pages = access_log(qmtls).count("GET /browser.html")
    dom, err = load("https://www.shop.test/browser.html")
    assert "scheme=https:" in dom, dom + err
    assert "image=7x5" in dom and "ad=block" in dom, dom
    assert access_log(qmtls).count("GET /browser.html") == pages + 1
    assert "GET /banner.png" in access_log(qmtls)


def chromium_dom(env, host, path):
    """The page's DOM as headless Chromium loads it from `host` (mapped to
    the origin) with the installation's CA installed; skips without Chromium.
    The first time, the device downloads the CA from the service address (its
    stacks start over as unknown), and Chromium's first connection, to a
    refused name, is its probe; the other stacks are probed again."""
    chromium = shutil.which("chromium")
    certutil = shutil.which("certutil")
    if not chromium or not certutil:
        pytest.skip("chromium and certutil are not installed (scripts/install-deps)")
    home = env.root / "chromium-home"
    nssdb = home / ".pki" / "nssdb"
    if not nssdb.exists():
        nssdb.mkdir(parents=True)
        run([certutil, "-d", f"sql:{nssdb}", "-N", "--empty-password"])
        run([certutil, "-d", f"sql:{nssdb}", "-A", "-t", "C,,", "-n", "quillmere-lab-ca", "-i",
             str(env.ca)])

    def load(url):
        argv = ["env", f"HOME={home}", chromium, "--headless", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={home / 'profile'}",
                f"--host-resolver-rules=MAP {host} {ORIGIN_ADDR}, MAP {PROBE_HOST} {ORIGIN_ADDR}",
                "--virtual-time-budget=5000", "--dump-dom", url]
        if os.geteuid() == 0:
            argv.insert(3, "--no-sandbox")
        res = env.lab.exec(env.lab.client, argv, check=False, timeout=120)
        return res.stdout.decode(errors="replace"), res.stderr.decode(errors="replace")

    if not getattr(env, "chromium_trusted", False):
        assert env.lab.curl(f"http://{SERVICE_ADDR}/", "-o", "/dev/null").returncode == 0
        trusted = env.proxy.log_count("-> trusts")
        load(f"https://{PROBE_HOST}/")
        env.proxy.wait_log("-> trusts", count=trusted + 1)
        trust_lab_clients(env)
        env.chromium_trusted = True
    return load(f"https://{host}{path}")


@pytest.mark.time_limit(180)
def test_headless_chromium_trusts_the_interception_and_sees_the_ads_gone(qmtls):
    www = qmtls.root / "www"
    (www / "browser.html").write_bytes(BROWSER_PAGE)
    (www / "banner.png").write_bytes(png(7, 5))
    banners = access_log(qmtls).count("GET /banner.png")
    dom, err = chromium_dom(qmtls, "www.shop.test", "/browser.html")
    assert "scheme=https:" in dom, dom + err[-3000:]
    # The banner is answered by the proxy (a 1x1 image), never by the origin.
    assert "image=7x5" not in dom, dom
    assert "ad=none" in dom, dom
    assert access_log(qmtls).count("GET /banner.png") == banners
    assert "GET /browser.html" in access_log(qmtls)


BURST_CONNECTIONS = 1000
# Above the resident memory before the burst that is still taken as given
# back; the burst itself takes some 45 MiB.
BURST_LEFT_KIB = 10 * 1024
BURST_GIVEN_BACK_S = 30


def resident_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def test_memory_of_a_burst_of_intercepted_connections_is_given_back(qmtls):
    """1,000 intercepted connections, each after one request, then all closed:
    the proxy's resident memory comes back to within 10 MiB of where it was,
    not to the allocator's high-water mark."""
    program = qmtls.binary.read_bytes()
    if b"__asan_init" in program or b"__tsan_init" in program:
        pytest.skip("a sanitizer's allocator keeps freed memory in quarantine")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE

    def connection():
        t = ctx.wrap_socket(qmtls.lab.connect(ORIGIN_ADDR, 443), server_hostname="www.shop.test")
        t.sendall(b"GET /ad.gif HTTP/1.1\r\nHost: www.shop.test\r\n\r\n")
        got = b""
        while len(got) < len(BLOCKED_IMAGE):
            data = t.recv(65536)
            assert data, got
            got += data
        return t

    pid = qmtls.proxy.pid
    for _ in range(10):
        connection().close()
    time.sleep(1)
    before = resident_kib(pid)
    conns = [connection() for _ in range(BURST_CONNECTIONS)]
    peak = resident_kib(pid)
    for t in conns:
        t.close()
    deadline = time.monotonic() + BURST_GIVEN_BACK_S
    while resident_kib(pid) > before + BURST_LEFT_KIB and time.monotonic() < deadline:
        time.sleep(0.5)
    after = resident_kib(pid)
    assert after <= before + BURST_LEFT_KIB, f"VmRSS {before} -> {peak} -> {after} KiB"


class TlsOrigin:
    """A TLS server on SERVER_ADDR:443 with the shop's certificate: "/silent"
    is never answered, "/unfollowable" gets a response whose end cannot be
    followed (Content-Length with chunked), and the connection stays open."""

    UNFOLLOWABLE = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                    b"Content-Length: 3000\r\nTransfer-Encoding: chunked\r\n\r\n" + b"u" * 3000)

    def __init__(self, lab, root):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(str(root / "origin.crt"), str(root / "origin.key"))
        self.sock = lab.socket_in(lab.server)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((labnet.SERVER_ADDR, 443))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.conns = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                raw, _ = self.sock.accept()
            except OSError:
                continue
            self.conns.append(raw)
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        raw.settimeout(15)
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
            request = b""
            while b"\r\n\r\n" not in request:
                data = conn.recv(65536)
                if not data:
                    return
                request += data
            if request.startswith(b"GET /unfollowable "):
                conn.sendall(self.UNFOLLOWABLE)
            while conn.recv(65536):
                pass
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        for c in self.conns:
            c.close()
        self.sock.close()


def wait_closed(sock, timeout_s):
    """Seconds until the proxy ended `sock` (whatever it read meanwhile), or None."""
    start = time.monotonic()
    sock.settimeout(0.5)
    while time.monotonic() - start < timeout_s:
        try:
            if sock.recv(65536) == b"":
                return time.monotonic() - start
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        except (ConnectionResetError, ssl.SSLError):
            return time.monotonic() - start
    return None


SHORT_LIMITS = "handshake_s=2,response_header_s=2,keepalive_idle_s=60,transfer_idle_s=60"
LIMIT_SLACK_S = 12


def test_time_limits_inside_tls(tls, tmp_path):
    """With short limits: a hello never finished, a handshake whose client
    never answers the server's flight, a request to an origin that never
    answers, and a blocked request behind a response that cannot be followed
    all end within their limits, inside interception as on plain HTTP."""
    data = write_datadir(tmp_path / "data", RULES,
                         {"certs/trusted-roots.pem": (tls.root / "root.crt").read_bytes()})
    assert run([str(binary_dir() / "quillmere-ca"), "-b", str(data)]).returncode == 0
    (tmp_path / "lab").mkdir()
    env = _make_env(tmp_path / "lab", tls.binary)
    origin = None
    try:
        env.lab.add_redirect(dport=443)
        origin = TlsOrigin(env.lab, tls.root)
        p = env.start_proxy(datadir=data, level=1, name="short", env={"QM_LIMITS": SHORT_LIMITS})
        # Interception is for a stack that trusts the CA: Python's is probed first.
        env.ca = data / "certs" / "ca.crt"
        probe_python(env)
        _, _, _, hello = tls_client("www.shop.test")
        started = env.lab.connect(labnet.SERVER_ADDR, 443)
        started.sendall(hello[:40])
        unanswered = env.lab.connect(labnet.SERVER_ADDR, 443)
        unanswered.sendall(hello)
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        silent = ctx.wrap_socket(env.lab.connect(labnet.SERVER_ADDR, 443),
                                 server_hostname="www.shop.test")
        silent.sendall(b"GET /silent HTTP/1.1\r\nHost: www.shop.test\r\n\r\n")
        behind = ctx.wrap_socket(env.lab.connect(labnet.SERVER_ADDR, 443),
                                 server_hostname="www.shop.test")
        behind.sendall(b"GET /unfollowable HTTP/1.1\r\nHost: www.shop.test\r\n\r\n")
        got = b""
        while len(got) < len(TlsOrigin.UNFOLLOWABLE):
            data_in = behind.recv(65536)
            assert data_in, got[:200]
            got += data_in
        assert got == TlsOrigin.UNFOLLOWABLE
        behind.sendall(b"GET /ad.gif HTTP/1.1\r\nHost: www.shop.test\r\n\r\n")
        socks = {"unfinished hello": started, "handshake not answered": unanswered,
                 "silent origin": silent, "blocked behind unfollowable": behind}
        took = {what: wait_closed(s, LIMIT_SLACK_S) for what, s in socks.items()}
        assert all(t is not None for t in took.values()), took
        for words in ("hello and handshake time limit of 2 s", "response header time limit of 2 s",
                      "quiet after a response with a reply dropped behind it"):
            assert p.log_count(words) >= 1, words + "\n" + p.output_tail()
        assert p.log_count("hello and handshake time limit of 2 s") == 2, p.output_tail()
        for s in socks.values():
            s.close()
    finally:
        if origin is not None:
            origin.close()
        reports = env.close()
    assert not reports, "\n".join(reports)


def oversized_hello(host, padding=20000):
    """A client hello for `host` in one record of about 20,000 bytes, more
    than any TLS record may carry: TLS libraries refuse it."""
    name = host.encode()
    entry = b"\x00" + struct.pack(">H", len(name)) + name
    extensions = (struct.pack(">HHH", 0, len(entry) + 2, len(entry)) + entry
                  + struct.pack(">HH", 21, padding) + bytes(padding))
    body = (b"\x03\x03" + os.urandom(32) + b"\x00" + struct.pack(">H", 2) + b"\xc0\x2f"
            + b"\x01\x00" + struct.pack(">H", len(extensions)) + extensions)
    handshake = b"\x01" + struct.pack(">I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack(">H", len(handshake)) + handshake


def first_answer(sock, hello):
    sock.sendall(hello)
    got = b""
    try:
        while len(got) < 7:
            data = sock.recv(4096)
            if not data:
                break
            got += data
    except OSError:
        pass
    sock.close()
    return got


def test_a_hello_the_library_refuses_reaches_the_origin_untouched(qmtls):
    hello = oversized_hello("www.shop.test")
    direct_sock = qmtls.lab.socket_in(qmtls.lab.router)
    direct_sock.settimeout(10)
    direct_sock.connect((ORIGIN_ADDR, 443))
    direct = first_answer(direct_sock, hello)
    proxied = first_answer(qmtls.lab.connect(ORIGIN_ADDR, 443), hello)
    # The origin's own answer (an alert), as without the proxy.
    assert direct[:1] == b"\x15", direct
    assert proxied == direct
    qmtls.proxy.wait_log("the client's hello offers nothing the proxy takes")


@pytest.mark.time_limit(180)
def test_headless_chromium_takes_the_certificate_of_an_apex_under_a_public_suffix(qmtls):
    """"shop.co.uk" gets a certificate of its own: Chromium refuses "*.co.uk"."""
    (qmtls.root / "www" / "apex.html").write_bytes(
        b"<!DOCTYPE html><html><body><p id=\"x\">apex page</p></body></html>\n")
    dom, err = chromium_dom(qmtls, "shop.co.uk", "/apex.html")
    assert "apex page" in dom, dom + err[-3000:]
    assert "GET /apex.html" in access_log(qmtls)
    qmtls.proxy.wait_log("cert_domain=shop.co.uk")


SECOND_DEVICE_ADDR = "192.0.2.3"  # another device on the client's link


def test_curl_without_the_ca_is_never_shown_our_certificate(qmtls):
    """curl on another device, trusting only the origin's root: its probe
    fails, and the hosts that are not refused are relayed untouched to it
    before and after, while the first device's curl is intercepted there."""
    run(["ip", "-n", qmtls.lab.client, "addr", "replace", f"{SECOND_DEVICE_ADDR}/24", "dev",
         "eth0"])
    other = ("--interface", SECOND_DEVICE_ADDR)
    root_ca = qmtls.root / "root.crt"
    for _ in range(2):
        res = curl(qmtls, "https://www.shop.test/ad.gif", *other, ca=root_ca)
        assert res.returncode == 0, res.stderr
        assert res.stdout == b"GIF89a-the-real-ad", "relayed untouched, the origin answered"
        probe = curl(qmtls, f"https://{PROBE_HOST}/probe", *other, ca=root_ca)
        assert probe.returncode != 0
        qmtls.proxy.wait_log(f"client {SECOND_DEVICE_ADDR} fingerprint")
    changes = [line for line in qmtls.proxy.stdout().split(b"\n")
               if f"client {SECOND_DEVICE_ADDR} fingerprint".encode() in line]
    assert len(changes) == 1 and changes[0].endswith(b"unknown -> does not trust"), changes
    res = curl(qmtls, "https://www.shop.test/ad.gif", "-i")
    assert res.returncode == 0 and res.stdout == BLOCKED_IMAGE, "the first device's curl trusts"


def test_pinning_client_is_relayed_for_that_host_from_its_second_connection(qmtls):
    """curl's stack trusts the CA (the probe), but this time it accepts only
    the origin's root for pin.shop.test: its first connection fails on our
    certificate, the next ones are relayed untouched and succeed."""
    first = curl(qmtls, "https://pin.shop.test/index.html", "-o", "/dev/null",
                 ca=qmtls.root / "root.crt")
    assert first.returncode != 0, "the first connection was shown the origin's certificate"
    qmtls.proxy.wait_log("refused our certificate for pin.shop.test")
    for _ in range(2):
        res = curl(qmtls, "https://pin.shop.test/ad.gif", ca=qmtls.root / "root.crt")
        assert res.returncode == 0, res.stderr
        assert res.stdout == b"GIF89a-the-real-ad", "relayed untouched, the origin answered"
    assert qmtls.proxy.log_count("refused our certificate for pin.shop.test") == 1


# Last in this module: it replaces the module's proxy.
def test_named_setting_after_a_restart_intercepts_only_the_named_hosts(qmtls):
    """The same data directory under --intercept named: the stacks learnt
    before the restart still trust (the table was kept), a host the rules
    name is intercepted for them, one they do not name is relayed."""
    data = qmtls.proxy.datadir
    assert "trusts" in (data / "intercept-policy.txt").read_text()
    qmtls.proxy.wait_idle()
    qmtls.proxy.stop()
    qmtls.start_proxy(datadir=data, level=1, args=("--intercept", "named"), name="named")
    qmtls.proxy.wait_log("intercept policy: named hosts")
    res = curl(qmtls, "https://www.shop.test/ad.gif", "-i")
    assert res.returncode == 0 and res.stdout == BLOCKED_IMAGE, res
    res = curl(qmtls, "https://www.unnamed.test/ad.gif", ca=qmtls.root / "root.crt")
    assert res.returncode == 0, res.stderr
    assert res.stdout == b"GIF89a-the-real-ad", "relayed untouched, the origin answered"
    qmtls.proxy.wait_log("sni checked is not advertise, go with direct mode [www.unnamed.test]")


class KeepAliveOrigin:
    """A keep-alive TLS origin on SERVER_ADDR:443 with the shop's certificate:
    each response's body is its request's path ("/slow" answered after
    SLOW_S, "/pic" as an image, which the rules block by its type). Each
    connection is noted with whether its handshake resumed a session and
    whether its peer ended it."""

    SLOW_S = 2.5

    def __init__(self, lab, root):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(str(root / "origin.crt"), str(root / "origin.key"))
        self.sock = lab.socket_in(lab.server)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((labnet.SERVER_ADDR, 443))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.conns = []  # {"reused": bool, "ended": bool}, in the order accepted
        self.raws = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                raw, _ = self.sock.accept()
            except OSError:
                continue
            self.raws.append(raw)
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        raw.settimeout(30)
        note = {"reused": None, "ended": False}
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
            note["reused"] = conn.session_reused
            with self.lock:
                self.conns.append(note)
            buf = b""
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        note["ended"] = True
                        return
                    buf += data
                head, _, buf = buf.partition(b"\r\n\r\n")
                path = head.split(b" ")[1]
                if path == b"/slow":
                    time.sleep(self.SLOW_S)
                kind = b"image/png" if path == b"/pic" else b"text/plain"
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (kind, len(path), path))
        except (OSError, ssl.SSLError):
            note["ended"] = True

    def stop_listening(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.sock.close()

    def close(self):
        self.stop_listening()
        for c in self.raws:
            c.close()

    def wait_ended(self, count, timeout_s=10):
        deadline = time.monotonic() + timeout_s
        while sum(c["ended"] for c in self.conns) < count:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True


def ask(t, path, timeout_s=10):
    """One request on `t`: the response's body, or None when the connection ended first."""
    t.settimeout(timeout_s)
    t.sendall(b"GET %s HTTP/1.1\r\nHost: www.shop.test\r\n\r\n" % path)
    got = b""
    while True:
        head, sep, body = got.partition(b"\r\n\r\n")
        if sep:
            length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
            if len(body) >= length:
                return body[:length]
        try:
            data = t.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            return None
        if not data:
            return None
        got += data


# The quiet spell after which an idle intercepted connection gives its
# upstream back, for these tests (QM_TEST_UPSTREAM_RELEASE_S).
RELEASE_SPELL_S = 1


def test_a_quiet_intercepted_connection_gives_its_upstream_back(tls, tmp_path):
    """Past the quiet spell, the upstream of an idle intercepted keep-alive
    connection is closed (the origin sees its end) while the client's stays;
    the client's next request is answered over a new upstream that resumed
    the session. Requests sent around the moment of the release are all
    answered, a response still due is never cut, and a reconnect that fails
    ends the client's connection cleanly."""
    data = write_datadir(tmp_path / "data", RULES,
                         {"certs/trusted-roots.pem": (tls.root / "root.crt").read_bytes()})
    assert run([str(binary_dir() / "quillmere-ca"), "-b", str(data)]).returncode == 0
    (tmp_path / "lab").mkdir()
    env = _make_env(tmp_path / "lab", tls.binary)
    origin = None
    try:
        env.lab.add_redirect(dport=443)
        origin = KeepAliveOrigin(env.lab, tls.root)
        p = env.start_proxy(datadir=data, level=1, name="release",
                            env={"QM_TEST_UPSTREAM_RELEASE_S": str(RELEASE_SPELL_S)})
        env.ca = data / "certs" / "ca.crt"
        probe_python(env)
        ctx = ssl.create_default_context(cafile=str(env.ca))

        def client():
            return ctx.wrap_socket(env.lab.connect(labnet.SERVER_ADDR, 443),
                                   server_hostname="www.shop.test")

        def released(c):
            return f":{c.getsockname()[1]} upstream {labnet.SERVER_ADDR}:443 released after"

        t = client()
        assert ask(t, b"/one") == b"/one"
        assert origin.wait_ended(1), ("the upstream was kept", origin.conns, p.output_tail())
        p.wait_log(released(t))
        assert ask(t, b"/two") == b"/two", p.output_tail()
        assert [c["reused"] for c in origin.conns] == [False, True], origin.conns
        assert ask(t, b"/three") == b"/three", "the new upstream serves on"

        # An upstream shut down after a response blocked by its type keeps
        # its TLS side until the next request: released too.
        t2 = client()
        blocked = ask(t2, b"/pic")
        assert blocked not in (None, b"/pic"), blocked
        assert origin.wait_ended(3), origin.conns
        p.wait_log(released(t2))
        assert ask(t2, b"/after") == b"/after", p.output_tail()
        t2.close()

        # A response due for longer than the spell is never cut.
        assert ask(t, b"/slow") == b"/slow", p.output_tail()

        # Requests at and around the moment of the release: none is lost.
        others = [client() for _ in range(3)]
        for pause in (0.6, 0.9, 1.1, 1.4, 1.7, 2.0, 2.3):
            for i, c in enumerate(others):
                assert ask(c, b"/p%d" % i) == b"/p%d" % i, (pause, p.output_tail())
            time.sleep(pause)
        for c in others:
            c.close()

        # Released, and the origin gone: the client's connection ends
        # cleanly (a close-notify, no reset), so that it asks again anew.
        assert origin.wait_ended(len(origin.conns)), origin.conns
        origin.stop_listening()
        t.settimeout(10)
        t.sendall(b"GET /four HTTP/1.1\r\nHost: www.shop.test\r\n\r\n")
        assert t.recv(65536) == b"", "the client's connection ended with a close-notify"
        t.close()
        assert p.alive(), p.output_tail()
    finally:
        if origin is not None:
            origin.close()
        reports = env.close()
    assert not reports, "\n".join(reports)
