"""What the proxy relays without a filter decision, and how it behaves when
either side misbehaves."""

import os
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest

import labnet
import rawhttp
from labnet import SERVER_ADDR, SERVER_REFUSING_ADDR
from origin import big_bytes, page_html
from replies import BLOCKED_IMAGE, fetch, fetch_direct, hide_rule, with_style

RULES = """||ads.example.net^
example.com##.ad
"""
PAGE_SHEET = hide_rule(".ad")
LARGE_BODY_BYTES = 6 << 20
BINARY_POST_BYTES = 200_000
HEADER_LIMIT_BYTES = 8192
TLS_PORT = 443
TLS_HOST = "tls.example.net"
SINK_PORT = 9000
# A client that first reads nothing for half a second, then 16 KiB every
# 2 ms (8 MiB/s), with a 64 KiB receive buffer: a 6 MiB body takes under
# two seconds and spends them mostly waiting in the proxy.
SLOW_CLIENT_RCVBUF = 64 << 10
SLOW_CLIENT_PIECE = 16 << 10
SLOW_CLIENT_PAUSE_S = 0.002
SLOW_CLIENT_STALL_S = 0.5


def echo_of(raw):
    return f"{len(raw)} {rawhttp.sha256(raw)}".encode()


def test_head_and_put_are_judged_and_relayed_whole(qm):
    direct = fetch_direct(qm.lab, "www.example.com", "/page.html", method="HEAD")
    resp = fetch(qm.lab, "www.example.com", "/page.html", method="HEAD")
    assert resp.raw == direct.raw and int(resp.header("Content-Length")) > 0

    body = os.urandom(5000)
    put = rawhttp.request("PUT", "www.example.com", "/echo", body=body)
    with rawhttp.Conn(qm.lab.connect()) as c:
        assert c.exchange(put).body == echo_of(put), "the PUT arrived byte for byte"
        # A HEAD's response has no body: the next response on the connection
        # is read as one, and a page a rule rewrites is still rewritten.
        head = c.exchange(rawhttp.request("HEAD", "www.example.com", "/page.html"),
                          head_request=True)
        assert head.raw == direct.raw
        page = c.exchange(rawhttp.request("GET", "www.example.com", "/page.html"))
        assert page.body == with_style(page_html("/page.html"), PAGE_SHEET)


def test_first_segment_too_short_for_http_is_relayed_directly(qm):
    req = rawhttp.request("GET", "www.example.com", "/page.html")
    with rawhttp.Conn(qm.lab.connect()) as c:
        c.send(req[:2])
        time.sleep(0.3)
        c.send(req[2:])
        assert c.read_response().body == page_html("/page.html"), "not inspected"


def test_not_modified_is_streamed_unchanged(qm):
    direct = fetch_direct(qm.lab, "www.example.com", "/notmod.html")
    assert direct.status == 304
    with rawhttp.Conn(qm.lab.connect()) as c:
        assert c.exchange(rawhttp.request("GET", "www.example.com", "/notmod.html")).raw \
            == direct.raw
        # The connection carries on after a response without a body.
        assert c.exchange(rawhttp.request("GET", "www.example.com", "/page.html")).body \
            == with_style(page_html("/page.html"), PAGE_SHEET)


def test_large_body_streams_unchanged(qm, tmp_path):
    out = tmp_path / "big.bin"
    res = qm.lab.curl("-o", str(out), "-w", "%{http_code}",
                      "--resolve", f"files.example.com:80:{SERVER_ADDR}",
                      f"http://files.example.com/big?n={LARGE_BODY_BYTES}")
    assert res.returncode == 0, res.stderr
    assert res.stdout == b"200"
    assert rawhttp.sha256(out.read_bytes()) == rawhttp.sha256(big_bytes(LARGE_BODY_BYTES))


def slow_client(lab, rcvbuf=SLOW_CLIENT_RCVBUF):
    """A client connection with a small receive buffer: what the proxy relays
    to it waits in the proxy's pipes while the client reads."""
    sock = lab.client_socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(10)
    sock.connect((SERVER_ADDR, 80))
    return sock


def read_slowly(sock, until_close, want=None, timeout_s=30):
    """Reads in small pieces with pauses, to the close or to `want` bytes."""
    data = bytearray()
    deadline = time.monotonic() + timeout_s
    while want is None or len(data) < want:
        assert time.monotonic() < deadline, f"only {len(data)} bytes came"
        piece = sock.recv(SLOW_CLIENT_PIECE)
        if not piece:
            assert until_close, f"closed after {len(data)} bytes"
            break
        data += piece
        time.sleep(SLOW_CLIENT_PAUSE_S)
    return bytes(data)


@pytest.mark.parametrize("path, ends_with_close", [
    # A body of known length, followed to its end: the next response on the
    # connection is read after it.
    (f"/big?n={LARGE_BODY_BYTES}", False),
    # A body that ends with the origin's close: the close comes while the
    # proxy still holds bytes for the client, which all go out before it.
    (f"/bigclose?n={LARGE_BODY_BYTES}", True),
])
def test_bulk_to_a_slow_client_arrives_whole(qm, path, ends_with_close):
    expected = big_bytes(LARGE_BODY_BYTES)
    with slow_client(qm.lab) as sock:
        sock.sendall(rawhttp.request("GET", "files.example.com", path))
        head = b""
        while b"\r\n\r\n" not in head:
            piece = sock.recv(1)
            assert piece, "closed before the response header"
            head += piece
        assert head.startswith((b"HTTP/1.1 200", b"HTTP/1.0 200")), head
        # Nothing is read for a while: the body backs up through the proxy,
        # and what does not fit waits in the origin, which closes (when the
        # body ends with its close) once the last byte left it.
        time.sleep(SLOW_CLIENT_STALL_S)
        body = read_slowly(sock, ends_with_close,
                           want=None if ends_with_close else len(expected))
        assert len(body) == len(expected)
        assert rawhttp.sha256(body) == rawhttp.sha256(expected)
        if not ends_with_close:
            with rawhttp.Conn(sock) as c:
                assert c.exchange(rawhttp.request("GET", "files.example.com", "/next")).body \
                    == b"ok GET /next\n", "the connection carries on after the relayed body"
    assert qm.proxy.wait_idle(), "every session ended"


@pytest.fixture
def byte_sink(qm):
    """A server on port 9000 that reads to the end of the stream as slowly
    as the slow client, then answers with the count and digest of what it
    read and closes. Meanwhile what the client sent backs up in the proxy."""
    listener = qm.lab.socket_in(qm.lab.server)
    listener.bind((SERVER_ADDR, SINK_PORT))
    listener.listen(4)
    listener.settimeout(10)

    def serve():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(30)
            time.sleep(SLOW_CLIENT_STALL_S)
            got = bytearray()
            while piece := conn.recv(SLOW_CLIENT_PIECE):
                got += piece
                time.sleep(SLOW_CLIENT_PAUSE_S)
            conn.sendall(echo_of(bytes(got)))

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    qm.lab.add_redirect(dport=SINK_PORT)
    yield
    qm.lab.remove_redirect(dport=SINK_PORT)
    listener.close()
    t.join(timeout=10)


def test_bulk_upload_then_half_close_arrives_whole(qm, byte_sink):
    """A connection that is not HTTP, relayed untouched: a large upload, then
    the client ends its side. The upstream sees every byte before the end,
    and its answer still comes back."""
    upload = b"\x00\x01not http\r\n" + big_bytes(LARGE_BODY_BYTES)
    sock = qm.lab.connect(SERVER_ADDR, SINK_PORT, timeout_s=30)
    with rawhttp.Conn(sock) as c:
        c.send(upload)
        sock.shutdown(socket.SHUT_WR)
        assert c.read_until_close(timeout_s=30) == echo_of(upload)
    assert qm.proxy.wait_idle(), "every session ended"


def test_header_too_big_is_forwarded_unchanged(qm):
    """A header still open after 8192 bytes is no longer inspected; what was
    gathered goes out unchanged, followed by the rest."""
    filler = [("X-Filler-%d" % i, "f" * 100) for i in range(120)]
    req = rawhttp.request("GET", "ads.example.net", "/echo", headers=filler)
    assert len(req) > HEADER_LIMIT_BYTES + 2000
    cut = HEADER_LIMIT_BYTES + 1000
    with rawhttp.Conn(qm.lab.connect()) as c:
        c.send(req[:cut])
        qm.proxy.wait_log("header is too big")
        c.send(req[cut:])
        assert c.read_response().body == echo_of(req), \
            "the request reached the server byte for byte, though a rule blocks its host"


def test_binary_post_is_forwarded_unchanged(qm):
    req = rawhttp.request("POST", "ads.example.net", "/echo", body=os.urandom(BINARY_POST_BYTES))
    with rawhttp.Conn(qm.lab.connect()) as c:
        assert c.exchange(req).body == echo_of(req)
    qm.proxy.wait_log("is binary data")


def test_post_in_segments_is_forwarded_whole(qm):
    req = rawhttp.request("POST", "www.example.com", "/echo", body=os.urandom(1000))
    cuts = [len(req) - 1000 + 333, len(req) - 1000 + 666]
    before = qm.proxy.log_count("/1000\n")
    with rawhttp.Conn(qm.lab.connect()) as c:
        for a, b in zip([0] + cuts, cuts + [len(req)]):
            c.send(req[a:b])
            time.sleep(0.2)
        assert c.read_response().body == echo_of(req)
    assert qm.proxy.log_count("/1000\n") - before >= 2, "partial bodies were waited for"


def test_keep_alive_with_curl(qm):
    urls = [f"http://www.example.org/{name}.txt" for name in ("a", "b", "c", "d")]
    res = qm.lab.curl("-v", "--resolve", f"www.example.org:80:{SERVER_ADDR}", *urls)
    assert res.returncode == 0, res.stderr
    assert res.stdout == b"".join(f"ok GET /{n}.txt\n".encode() for n in "abcd")
    assert b"Re-using existing connection" in res.stderr
    assert [len(c.requests) for c in qm.origin.connections()] == [4]


def test_keep_alive_mixes_pages_blocks_and_relays(qm):
    with rawhttp.Conn(qm.lab.connect()) as c:
        for i in range(3):
            page = c.exchange(rawhttp.request("GET", "www.example.com", f"/p{i}.html"))
            assert page.body == with_style(page_html(f"/p{i}.html"), PAGE_SHEET)
            assert c.exchange(rawhttp.request("GET", "ads.example.net", f"/{i}.gif")).raw \
                == BLOCKED_IMAGE
            plain = c.exchange(rawhttp.request("GET", "www.example.org", f"/t{i}"))
            assert plain.body == f"ok GET /t{i}\n".encode()
    assert [len(c.requests) for c in qm.origin.connections()] == [6]


def test_client_closing_early(qm):
    # Closing in the middle of a large download, and before sending anything.
    with rawhttp.Conn(qm.lab.connect()) as c:
        c.send(rawhttp.request("GET", "www.example.org", f"/big?n={LARGE_BODY_BYTES}"))
        while len(c.buf) < 100_000:
            assert c._fill(time.monotonic() + 5)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    qm.lab.connect().close()
    with rawhttp.Conn(qm.lab.connect()) as c:
        c.send(rawhttp.request("GET", "www.example.com", "/slow.html"))
    assert qm.proxy.wait_idle(), "every session ended"
    assert fetch(qm.lab, "www.example.org", "/after").body == b"ok GET /after\n"


def test_connection_to_the_proxy_port_itself_is_closed(qm):
    """Not redirected: forwarding it would make the proxy connect to itself,
    again and again. A redirected connection is served as usual."""
    with rawhttp.Conn(qm.lab.connect(labnet.ROUTER_CLIENT_ADDR, labnet.PROXY_PORT)) as c:
        c.send(rawhttp.request("GET", "www.example.org", "/self"))
        assert c.closed_by_peer(10), "closed, nothing forwarded"
    qm.proxy.wait_log("accepted, but it was not redirected")
    assert fetch(qm.lab, "www.example.org", "/after").body == b"ok GET /after\n"
    assert qm.proxy.log_count("accepted, but it was not redirected") == 1


def test_upstream_refusing_or_resetting(qm):
    with rawhttp.Conn(qm.lab.connect(SERVER_REFUSING_ADDR)) as c:
        c.send(rawhttp.request("GET", "www.example.org", "/refused"))
        assert c.closed_by_peer(10), "the client's connection is closed"
    with rawhttp.Conn(qm.lab.connect()) as c:
        c.send(rawhttp.request("GET", "www.example.org", "/reset"))
        assert c.closed_by_peer(10), "a reset upstream ends the session"
    with rawhttp.Conn(qm.lab.connect()) as c:
        c.send(rawhttp.request("GET", "www.example.com", "/reset.html"))
        assert c.closed_by_peer(10), "also while a page is being gathered"
    assert qm.proxy.wait_idle()
    assert fetch(qm.lab, "www.example.org", "/after").body == b"ok GET /after\n"


def test_upstream_slow_to_accept_is_connected_through_the_write_set(qm):
    """The server's first SYN is lost: the connect is still under way when
    the request is to be sent, and completes with the retransmission."""
    drop = ["-p", "tcp", "--dport", "80", "--syn", "-j", "DROP"]
    iptables = labnet.iptables_command()
    qm.lab.exec(qm.lab.server, [iptables, "-I", "INPUT", *drop])
    try:
        with rawhttp.Conn(qm.lab.connect()) as c:
            c.send(rawhttp.request("GET", "www.example.com", "/page.html"))
            time.sleep(0.3)
            qm.lab.exec(qm.lab.server, [iptables, "-D", "INPUT", *drop])
            drop = None
            resp = c.read_response(timeout_s=10)
    finally:
        if drop:
            qm.lab.exec(qm.lab.server, [iptables, "-D", "INPUT", *drop])
    assert resp.body == with_style(page_html("/page.html"), PAGE_SHEET), "filtered as usual"


@pytest.fixture
def tls_origin(qm, tmp_path):
    """A TLS web server on the server's port 443, reached through the proxy."""
    key, crt = tmp_path / "tls.key", tmp_path / "tls.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={TLS_HOST}", "-addext", f"subjectAltName=DNS:{TLS_HOST}",
                    "-keyout", str(key), "-out", str(crt)], check=True, capture_output=True,
                   timeout=60)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(crt), str(key))
    listener = qm.lab.socket_in(qm.lab.server)
    listener.bind((SERVER_ADDR, TLS_PORT))
    listener.listen(8)
    listener.settimeout(10)
    seen = []

    def serve():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with ctx.wrap_socket(conn, server_side=True) as tls:
            seen.append(tls.recv(65536))
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntls-ok")

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    qm.lab.add_redirect(dport=TLS_PORT)
    yield crt, seen
    qm.lab.remove_redirect(dport=TLS_PORT)
    listener.close()
    t.join(timeout=5)


def test_tls_hello_is_relayed_directly(qm, tls_origin):
    """Without an HTTPS engine a TLS connection passes untouched: the client
    verifies the server's own certificate end to end."""
    crt, seen = tls_origin
    ctx = ssl.create_default_context(cafile=str(crt))
    sock = qm.lab.connect(SERVER_ADDR, TLS_PORT)
    with ctx.wrap_socket(sock, server_hostname=TLS_HOST) as tls:
        tls.sendall(b"GET / HTTP/1.1\r\nHost: tls.example.net\r\n\r\n")
        reply = b""
        while not reply.endswith(b"tls-ok"):
            data = tls.recv(65536)
            assert data, "connection closed early"
            reply += data
    assert seen and seen[0].startswith(b"GET / HTTP/1.1")
    qm.proxy.wait_log(f"connect to {SERVER_ADDR}:{TLS_PORT}")
