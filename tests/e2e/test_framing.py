"""Message integrity: every message framed by its own length, in order, and
nothing cut, swapped or spliced.

Each case pairs what the client does (pipelining, pausing, sending what the
proxy cannot parse) with what a scripted origin does (pauses, odd framing,
closing), checks what each side received, and then checks that a normal
request on a new connection is still relayed byte for byte."""

import gzip
import socket
import struct
import threading
import time

import pytest

import rawhttp
from labnet import SERVER_ADDR
from origin import page_html
from replies import BLOCKED_IMAGE, SCRIPT, fetch, fetch_direct, hide_rule, with_style

RULES = """||ads.example.net^
||scripts.example.net^$script
example.com##.ad
"""
PAGE_SHEET = hide_rule(".ad")
SCRIPTED_PORT = 8080
# How long a case waits for bytes that should come at once; a proxy that
# waits for more (the faults these cases catch) runs into it.
PROMPT_S = 3
PAUSE_S = 0.3
BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain\r\n"
               b"Content-Length: 12\r\n\r\nBad Request\n")


def ok(text, keep=True):
    body = text.encode()
    conn = b"" if keep else b"Connection: close\r\n"
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + conn +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


def page_response(path):
    body = page_html(path)
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


def chunked_page_head():
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"


class OriginConn:
    """One connection at the scripted origin: what it received, and helpers
    to read requests and to answer them."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.received = b""
        self.requests = []

    def _fill(self):
        data = self.sock.recv(65536)
        self.received += data
        self.buf += data
        return data

    def read_request(self):
        """One request framed by Content-Length or chunks; None at the end."""
        while b"\r\n\r\n" not in self.buf:
            if not self._fill():
                return None
        end = self.buf.index(b"\r\n\r\n") + 4
        head = self.buf[:end].lower()
        if b"transfer-encoding: chunked" in head:
            pos = end
            while True:
                while b"\r\n" not in self.buf[pos:]:
                    if not self._fill():
                        return None
                line_end = self.buf.index(b"\r\n", pos)
                size = int(self.buf[pos:line_end].split(b";")[0], 16)
                if size == 0:
                    # Trailers up to the empty line.
                    while b"\r\n\r\n" not in self.buf[line_end:]:
                        if not self._fill():
                            return None
                    end = self.buf.index(b"\r\n\r\n", line_end) + 4
                    break
                pos = line_end + 2 + size + 2
                while len(self.buf) < pos:
                    if not self._fill():
                        return None
        else:
            length = 0
            for line in head.split(b"\r\n"):
                if line.startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            end += length
            while len(self.buf) < end:
                if not self._fill():
                    return None
        raw, self.buf = self.buf[:end], self.buf[end:]
        self.requests.append(raw)
        return raw

    def read_bytes(self, n):
        while len(self.buf) < n:
            if not self._fill():
                break
        raw, self.buf = self.buf[:n], self.buf[n:]
        return raw

    def send(self, data):
        self.sock.sendall(data)

    def reset(self):
        """Ends the connection with a TCP reset."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


class ScriptedOrigin:
    """A server on SERVER_ADDR:SCRIPTED_PORT whose next connection runs the
    script a case gives it."""

    def __init__(self, lab):
        self.listener = lab.socket_in(lab.server)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((SERVER_ADDR, SCRIPTED_PORT))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.script = None
        self.conns = []
        self.errors = []
        self._stopping = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def _accept_loop(self):
        while not self._stopping:
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn = OriginConn(sock)
            self.conns.append(conn)
            threading.Thread(target=self._run, args=(conn, self.script), daemon=True).start()

    def _run(self, conn, script):
        conn.sock.settimeout(10)
        try:
            if script:
                script(conn)
        except (OSError, ValueError, AssertionError) as e:
            self.errors.append(repr(e))
        finally:
            try:
                conn.sock.close()
            except OSError:
                pass

    def start_case(self, script):
        self.script = script
        self.conns = []
        self.errors = []

    def close(self):
        self._stopping = True
        self._thread.join(timeout=5)
        self.listener.close()


@pytest.fixture(scope="module")
def scripted(env):
    env.lab.add_redirect(dport=SCRIPTED_PORT)
    origin = ScriptedOrigin(env.lab)
    yield origin
    origin.close()
    env.lab.remove_redirect(dport=SCRIPTED_PORT)


def connect(qm):
    return rawhttp.Conn(qm.lab.connect(port=SCRIPTED_PORT, timeout_s=10))


def get(host, target, extra=b""):
    return (f"GET {target} HTTP/1.1\r\nHost: {host}\r\n".encode() + extra + b"\r\n")


def read_exactly(c, n, timeout_s=PROMPT_S):
    deadline = time.monotonic() + timeout_s
    while len(c.buf) < n:
        if time.monotonic() > deadline:
            raise TimeoutError(f"got {len(c.buf)} of {n} bytes: {c.buf[:120]!r}")
        if not c._fill(deadline):
            break
    out, c.buf = c.buf[:n], c.buf[n:]
    return out


# ---- the cases ---------------------------------------------------------------


def case_blocked_then_get_in_one_segment(qm, origin):
    """Two requests in one segment: the first is blocked, the second is
    judged on its own and relayed (it used to be lost)."""
    def script(conn):
        while (req := conn.read_request()) is not None:
            conn.send(ok("hello"))
    origin.start_case(script)
    with connect(qm) as c:
        c.send(get("ads.example.net", "/x.gif") + get("www.example.org", "/hello"))
        assert read_exactly(c, len(BLOCKED_IMAGE)) == BLOCKED_IMAGE
        assert read_exactly(c, len(ok("hello"))) == ok("hello")
    assert [r.split(b" ")[1] for cn in origin.conns for r in cn.requests] == [b"/hello"]


def case_chunked_post_then_page(qm, origin):
    """A chunked upload arriving in pieces is followed to its last chunk and
    trailers; the page requested after it is still inspected."""
    def script(conn):
        assert conn.read_request() is not None
        conn.send(ok("posted"))
        assert conn.read_request() is not None
        conn.send(page_response("/after-post.html"))
        conn.read_request()
    origin.start_case(script)
    head = (b"POST /form HTTP/1.1\r\nHost: www.example.com\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")
    with connect(qm) as c:
        c.send(head + b"5\r\nhello\r\n")
        time.sleep(PAUSE_S)
        c.send(b"0\r\nX-Trailer: 1\r\n")
        time.sleep(PAUSE_S)
        c.send(b"\r\n")
        assert c.read_response(timeout_s=PROMPT_S).raw == ok("posted")
        page = c.exchange(get("www.example.com", "/after-post.html"), timeout_s=PROMPT_S)
        assert page.body == with_style(page_html("/after-post.html"), PAGE_SHEET)
    assert origin.conns[0].requests[0] == head + b"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"


def case_length_with_chunked_goes_direct(qm, origin):
    """Content-Length together with Transfer-Encoding: the connection is
    relayed untouched from there on, even a request a rule would block."""
    smuggled = (b"POST /form HTTP/1.1\r\nHost: www.example.org\r\nContent-Length: 5\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
    later = get("ads.example.net", "/x.gif")

    def script(conn):
        conn.read_bytes(len(smuggled))
        conn.send(ok("one"))
        conn.read_bytes(len(later))
        conn.send(ok("two"))
        conn.read_bytes(1)
    origin.start_case(script)
    with connect(qm) as c:
        c.send(smuggled)
        assert read_exactly(c, len(ok("one"))) == ok("one")
        c.send(later)
        assert read_exactly(c, len(ok("two"))) == ok("two")
    assert origin.conns[0].received == smuggled + later


def unparsable_request_case(raw, reply):
    def case(qm, origin):
        def script(conn):
            conn.read_bytes(len(raw))
            conn.send(reply)
        origin.start_case(script)
        with connect(qm) as c:
            c.send(raw)
            assert read_exactly(c, len(reply)) == reply, "forwarded at once, answered untouched"
        assert origin.conns[0].received == raw
    return case


def unparsable_response_case(reply):
    def case(qm, origin):
        def script(conn):
            conn.read_request()
            conn.send(reply)
            conn.read_bytes(1)
        origin.start_case(script)
        with connect(qm) as c:
            c.send(get("www.example.com", "/odd.html"))
            assert read_exactly(c, len(reply)) == reply, "relayed at once, untouched"
    return case


def last_chunk_end_later_case(target, late):
    """The origin sends the last chunk, then `late` (its empty line, or a
    trailer and the empty line) 300 ms later: the rewritten page is complete
    only then, nothing of it is relayed raw, and the next response on the
    same connection is intact."""
    def case(qm, origin):
        page = page_html(target)

        def script(conn):
            conn.read_request()
            conn.send(chunked_page_head() + b"%x\r\n" % len(page) + page + b"\r\n0\r\n")
            time.sleep(PAUSE_S)
            conn.send(late)
            conn.read_request()
            conn.send(ok("next"))
            conn.read_request()
        origin.start_case(script)
        with connect(qm) as c:
            first = c.exchange(get("www.example.com", target), timeout_s=PROMPT_S)
            assert first.body == with_style(page, PAGE_SHEET)
            second = c.exchange(get("www.example.org", "/next"), timeout_s=PROMPT_S)
            assert second.raw == ok("next")
    return case


def read_to_end(c, timeout_s=PROMPT_S):
    """Everything until the peer ends the connection, and how it ended."""
    deadline = time.monotonic() + timeout_s
    try:
        while c._fill(deadline):
            if time.monotonic() > deadline:
                raise TimeoutError("the connection did not end")
    except ConnectionResetError:
        return c.buf, "reset"
    return c.buf, "fin"


def case_client_half_close(qm, origin):
    """The client sends its request and shuts its side down: the upstream is
    half-closed in turn and the whole response still arrives."""
    reply = ok("x" * 1200, keep=False)
    seen_end = []

    def script(conn):
        conn.read_request()
        seen_end.append(conn.read_bytes(1) == b"")
        time.sleep(PAUSE_S)
        conn.send(reply)
    origin.start_case(script)
    with connect(qm) as c:
        c.send(get("www.example.org", "/half-close"))
        c.sock.shutdown(socket.SHUT_WR)
        got, end = read_to_end(c)
    assert (got, end) == (reply, "fin")
    assert seen_end == [True], "the origin saw the client's end after the request"


def origin_reset_case(host, target, ctype):
    def case(qm, origin):
        body = page_html(target) * 40

        def script(conn):
            conn.read_request()
            conn.send(b"HTTP/1.0 200 OK\r\nContent-Type: %s\r\n\r\n" % ctype +
                      body[:len(body) // 2])
            time.sleep(PAUSE_S)
            conn.reset()
        origin.start_case(script)
        with connect(qm) as c:
            c.send(get(host, target))
            got, end = read_to_end(c)
        assert end == "reset", f"a cut body ended with a FIN after {len(got)} bytes"
        assert b"content-length" not in got.lower(), "never given a length it did not have"
    return case


def origin_cuts_length_case(host, target, ctype):
    """The origin ends the connection with a FIN halfway through a body of
    declared length: the client gets no more than the origin sent, under the
    origin's own Content-Length, so that it can tell the body was cut."""
    def case(qm, origin):
        body = page_html(target) * 40
        head = b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (
            ctype, len(body))

        def script(conn):
            conn.read_request()
            conn.send(head + body[:len(body) // 2])
            time.sleep(PAUSE_S)
            conn.sock.close()
        origin.start_case(script)
        with connect(qm) as c:
            c.send(get(host, target))
            got, _ = read_to_end(c)
        assert got == head + body[:len(body) // 2], got[:300]
    return case


UPLOAD = bytes(range(256)) * 400


def expect_continue_case(framing, body):
    """A client that waits for "100 Continue" before sending its body (framed
    by the `framing` field): the request is forwarded as soon as its header is
    judged, the body follows, and the next request on the connection still
    reaches the origin after it. A chunked body, whose end only following its
    chunks would tell, leaves the rest of the connection relayed untouched."""
    head = (b"POST /upload HTTP/1.1\r\nHost: www.example.org\r\nExpect: 100-continue\r\n" +
            framing + b"\r\n\r\n")
    cont = b"HTTP/1.1 100 Continue\r\n\r\n"

    def case(qm, origin):
        def script(conn):
            while b"\r\n\r\n" not in conn.buf:
                assert conn._fill()
            assert conn.buf.startswith(head)
            conn.send(cont)
            assert conn.read_request() == head + body
            conn.send(ok("stored"))
            assert conn.read_request() is not None
            conn.send(ok("next"))
            conn.read_request()
        origin.start_case(script)
        with connect(qm) as c:
            c.send(head)
            assert read_exactly(c, len(cont)) == cont, "the header reached the origin at once"
            c.send(body + get("www.example.org", "/next"))
            assert read_exactly(c, len(ok("stored"))) == ok("stored")
            assert read_exactly(c, len(ok("next"))) == ok("next")
    return case


def lying_gzip_case(short_by):
    """A gzip page whose Content-Length is `short_by` bytes short of the
    stream: relayed as the origin sent it, never rewritten to a page that
    looks whole."""
    def case(qm, origin):
        packed = gzip.compress(page_html("/lying.html", filler_lines=5000), mtime=0)
        assert len(packed) > 4 * short_by
        length = len(packed) - short_by
        head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
                b"Content-Length: %d\r\n\r\n" % length)

        def script(conn):
            conn.read_request()
            conn.send(head + packed)
            conn.read_bytes(1)
        origin.start_case(script)
        with connect(qm) as c:
            c.send(get("www.example.com", "/lying.html"))
            got = read_exactly(c, len(head) + len(packed))
        assert got == head + packed, "relayed untouched"
    return case


def case_two_responses_in_one_read(qm, origin):
    """A page to rewrite and the next response arrive in one read: the page
    is rewritten and the next response is still delivered, whole."""
    def script(conn):
        conn.read_request()
        conn.send(page_response("/first.html") + ok("second"))
        conn.read_request()
        conn.read_request()
    origin.start_case(script)
    with connect(qm) as c:
        first = c.exchange(get("www.example.com", "/first.html"), timeout_s=PROMPT_S)
        assert first.body == with_style(page_html("/first.html"), PAGE_SHEET)
        c.send(get("www.example.org", "/second"))
        assert read_exactly(c, len(ok("second"))) == ok("second")


def binary_head(length=None):
    framing = (b"Content-Length: %d\r\n" % length if length is not None
               else b"Transfer-Encoding: chunked\r\n")
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + framing + b"\r\n"


BIG = bytes(range(256)) * 8192  # 2 MiB


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def pipelined_case(parts, sent_after=0, host="www.example.org", body=None):
    """The first request's response comes as `parts`, with a pause before
    each. A blocked request and `GET /hello` follow it in one segment, sent
    once the client has received `sent_after` bytes (0: together with the
    first request). The client gets the whole first response (with `body`
    when the proxy rewrites it), then the 403, then /hello's response: a
    local reply never goes in front of, or into the middle of, an earlier
    response."""
    first = b"".join(parts)

    def case(qm, origin):
        def script(conn):
            conn.read_request()
            for part in parts:
                time.sleep(PAUSE_S)
                conn.send(part)
            conn.read_request()
            conn.send(ok("hello"))
            conn.read_request()
        origin.start_case(script)
        later = get("ads.example.net", "/x.gif") + get("www.example.org", "/hello")
        with connect(qm) as c:
            if sent_after:
                c.send(get(host, "/first"))
                deadline = time.monotonic() + PROMPT_S
                while len(c.buf) < sent_after and c._fill(deadline):
                    pass
                c.send(later)
            else:
                c.send(get(host, "/first") + later)
            response = c.read_response(timeout_s=PROMPT_S)
            if body is None:
                assert response.raw == first, "the first response is whole and comes first"
            else:
                assert response.body == body, "the first response is whole and comes first"
            got = read_exactly(c, len(BLOCKED_IMAGE) + len(ok("hello")))
        assert got == BLOCKED_IMAGE + ok("hello")
        assert [r.split(b" ")[1] for cn in origin.conns for r in cn.requests] == [
            b"/first", b"/hello"]
    return case


def blocked_behind_unfollowable_case(head, body):
    """A blocked request behind a response whose end cannot be followed (a
    body delimited by the upstream's close, chunks that do not parse): the
    reply is never sent into it; the connection ends after it instead."""
    def case(qm, origin):
        def script(conn):
            conn.read_request()
            conn.send(head + body[:1000])
            time.sleep(PAUSE_S)
            conn.send(body[1000:])
        origin.start_case(script)
        with connect(qm) as c:
            c.send(get("www.example.org", "/unfollowable"))
            read_exactly(c, 1000)
            c.send(get("ads.example.net", "/x.gif"))
            got, end = read_to_end(c)
        assert (got, end) == ((head + body)[1000:], "fin"), "the body alone, then the end"
    return case


def case_response_block_with_a_request_behind_it(qm, origin):
    """A response blocked by its type closes its upstream, and with it the
    response to the request pipelined behind: the client gets the reply and
    then the connection's end, never a wait for a response that cannot come."""
    def script(conn):
        conn.read_request()
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n"
                  b"Content-Length: 9\r\n\r\nalert(1);")
        conn.read_request()
        conn.read_bytes(1)
    origin.start_case(script)
    with connect(qm) as c:
        c.send(get("scripts.example.net", "/lib") + get("www.example.org", "/hello"))
        got, end = read_to_end(c)
    assert (got, end) == (SCRIPT, "fin")


def blocked_request_case(raw, reply=BLOCKED_IMAGE, end=None):
    """A request a rule blocks, however it names its host or method: the
    client gets the proxy's reply (and, with `end`, the connection's end
    right after it), and the origin never sees it."""
    def case(qm, origin):
        origin.start_case(lambda conn: conn.read_bytes(1))
        with connect(qm) as c:
            c.send(raw)
            if end is None:
                assert read_exactly(c, len(reply)) == reply
            else:
                assert read_to_end(c) == (reply, end)
        assert not [cn.received for cn in origin.conns if cn.received], "reached the origin"
    return case


def case_preflight_and_post_to_an_ad_host(qm, origin):
    """A CORS preflight and the POST after it, on one connection: both are
    judged, neither reaches the origin, and a HEAD after them is relayed with
    its bodiless response while the next request is still judged."""
    head_reply = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 500\r\n\r\n"
    head = get("www.example.org", "/page").replace(b"GET", b"HEAD", 1)

    def script(conn):
        assert conn.read_request() == head
        conn.send(head_reply)
        assert conn.read_request() is not None
        conn.send(ok("after"))
        conn.read_bytes(1)
    origin.start_case(script)
    options = (b"OPTIONS /x.gif HTTP/1.1\r\nHost: ads.example.net\r\n"
               b"Access-Control-Request-Method: POST\r\nOrigin: http://www.example.org\r\n\r\n")
    post = (b"POST /x.gif HTTP/1.1\r\nHost: ads.example.net\r\nContent-Length: 2\r\n\r\n{}")
    with connect(qm) as c:
        c.send(options)
        assert read_exactly(c, len(BLOCKED_IMAGE)) == BLOCKED_IMAGE
        c.send(post)
        assert read_exactly(c, len(BLOCKED_IMAGE)) == BLOCKED_IMAGE
        c.send(head)
        assert read_exactly(c, len(head_reply)) == head_reply
        c.send(get("ads.example.net", "/y.gif") + get("www.example.org", "/after"))
        assert read_exactly(c, len(BLOCKED_IMAGE) + len(ok("after"))) == BLOCKED_IMAGE + ok("after")
    assert [r.split(b" ")[1] for cn in origin.conns for r in cn.requests] == [b"/page", b"/after"]


def case_full_pipeline_then_blocked(qm, origin):
    """More requests in flight than the proxy matches to their responses: it
    stops reading the client until one has ended, so the blocked request at
    the end is still judged and answered in its turn."""
    firsts = [get("www.example.org", f"/n{i}") for i in range(12)]

    def script(conn):
        for i in range(12):
            assert conn.read_request() is not None
            if i == 0:
                time.sleep(PAUSE_S)
            conn.send(ok(f"n{i}"))
        conn.read_bytes(1)
    origin.start_case(script)
    want = b"".join(ok(f"n{i}") for i in range(12)) + BLOCKED_IMAGE
    with connect(qm) as c:
        c.send(b"".join(firsts) + get("ads.example.net", "/x.gif"))
        assert read_exactly(c, len(want)) == want
    assert [r.split(b" ")[1] for cn in origin.conns for r in cn.requests] == [
        f"/n{i}".encode() for i in range(12)]


def case_expect_continue_blocked(qm, origin):
    """A blocked POST whose client waits for "100 Continue": the reply comes
    at once, saying Connection: close, and the connection ends after it."""
    head = (b"POST /x.gif HTTP/1.1\r\nHost: ads.example.net\r\nExpect: 100-continue\r\n"
            b"Content-Length: 100000\r\n\r\n")
    origin.start_case(lambda conn: conn.read_bytes(1))
    with connect(qm) as c:
        c.send(head)
        got, end = read_to_end(c)
    assert end == "fin" and got.startswith(b"HTTP/1.0 403 "), got[:200]
    assert b"\r\nConnection: close\r\n" in got.split(b"\r\n\r\n")[0] + b"\r\n"
    assert got.endswith(BLOCKED_IMAGE[107:])
    assert not origin.conns or not origin.conns[0].received


def case_upgraded_stream_is_a_tunnel(qm, origin):
    """After a 101 the bytes both ways belong to another protocol: what looks
    like a blocked request is relayed to the origin, and its answer back."""
    upgrade = get("www.example.org", "/chat", b"Connection: Upgrade\r\nUpgrade: websocket\r\n")
    switched = b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
    inner = get("ads.example.net", "/x.gif")
    echo = b"GET echo\r\n"

    def script(conn):
        assert conn.read_request() == upgrade
        conn.send(switched)
        assert conn.read_bytes(len(inner)) == inner
        conn.send(echo + inner)
        conn.read_bytes(1)
    origin.start_case(script)
    with connect(qm) as c:
        c.send(upgrade)
        assert read_exactly(c, len(switched)) == switched
        c.send(inner)
        assert read_exactly(c, len(echo + inner)) == echo + inner


def blocked_behind_kept_unfollowable_case(response):
    """A blocked request behind a response whose end cannot be followed, from
    an origin that keeps its connection open: the reply is never sent into
    it, and the connection ends a moment after that response instead of
    hanging until the idle limit."""
    def case(qm, origin):
        def script(conn):
            conn.read_request()
            conn.send(response)
            conn.read_bytes(1)  # until the proxy closes
        origin.start_case(script)
        with connect(qm) as c:
            c.send(get("www.example.org", "/unfollowable"))
            read_exactly(c, 1000)
            c.send(get("ads.example.net", "/x.gif"))
            got, end = read_to_end(c, timeout_s=PROMPT_S + 8)
        assert (got, end) == (response[1000:], "fin"), (len(got), end)
    return case


CASES = {
    "blocked then get in one segment": case_blocked_then_get_in_one_segment,
    "chunked post in pieces, then a page": case_chunked_post_then_page,
    "content length with chunked goes direct": case_length_with_chunked_goes_direct,
    "request with bare LF line ends": unparsable_request_case(
        b"GET /hello HTTP/1.1\nHost: www.example.org\n\n", ok("lf")),
    "request with a NUL in a header": unparsable_request_case(
        b"GET /hello HTTP/1.1\r\nHost: www.exa\0mple.org\r\n\r\n", ok("nul")),
    "HTTP/0.9 request": unparsable_request_case(b"GET /hello\r\n", b"hello\n"),
    "response with bare LF line ends": unparsable_response_case(
        b"HTTP/1.1 200 OK\nContent-Type: text/html\nContent-Length: 5\n\nhello"),
    "page with Transfer-Encoding identity": unparsable_response_case(
        b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: identity\r\n"
        b"\r\n<p>hello</p>"),
    "last chunk split across segments": last_chunk_end_later_case("/split.html", b"\r\n"),
    "two responses in one read": case_two_responses_in_one_read,
    "last chunk with a trailer sent later": last_chunk_end_later_case(
        "/trailer.html", b"X-Checksum: 1\r\n\r\n"),
    "client half-closes after its request": case_client_half_close,
    "origin resets a relayed body": origin_reset_case(
        "www.example.org", "/cut.bin", b"application/octet-stream"),
    "origin resets a page being rewritten": origin_reset_case(
        "www.example.com", "/cut.html", b"text/html"),
    "origin ends a relayed body of declared length early": origin_cuts_length_case(
        "www.example.org", "/cut.bin", b"application/octet-stream"),
    "origin ends a page of declared length early": origin_cuts_length_case(
        "www.example.com", "/cut.html", b"text/html"),
    "Expect: 100-continue": expect_continue_case(b"Content-Length: %d" % len(UPLOAD), UPLOAD),
    "Expect: 100-continue with a chunked body": expect_continue_case(
        b"Transfer-Encoding: chunked",
        chunk(bytes(range(256)) * 100) + chunk(b"tail") + b"0\r\n\r\n"),
    "gzip page 100 bytes longer than its length": lying_gzip_case(100),
    "gzip page 2000 bytes longer than its length": lying_gzip_case(2000),
    "blocked request before a slow first response": pipelined_case([ok("slow")]),
    "blocked request behind a page sent in two parts": pipelined_case(
        [page_response("/first.html")[:300], page_response("/first.html")[300:]]),
    "blocked request behind a page being rewritten": pipelined_case(
        [page_response("/first")[:300], page_response("/first")[300:]], host="www.example.com",
        body=with_style(page_html("/first"), PAGE_SHEET)),
    "blocked request behind a streaming length body": pipelined_case(
        [binary_head(len(BIG)) + BIG[:100000], BIG[100000:]], sent_after=1000),
    "blocked request behind a streaming chunked body": pipelined_case(
        [binary_head() + chunk(BIG[:70000]), chunk(BIG[70000:]) + b"0\r\n\r\n"],
        sent_after=1000),
    "blocked request behind a chunked body whose end comes later": pipelined_case(
        [binary_head() + chunk(b"x" * 5000) + b"0\r\n", b"\r\n"], sent_after=1000),
    "blocked request behind a 304": pipelined_case(
        [b"HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n"]),
    "blocked request behind a body delimited by close": blocked_behind_unfollowable_case(
        b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n", b"z" * 100000),
    "blocked request behind chunks that do not parse": blocked_behind_unfollowable_case(
        binary_head(), b"zz\r\n" + b"z" * 100000),
    "response blocked with a request behind it": case_response_block_with_a_request_behind_it,
    "Host with a trailing dot": blocked_request_case(get("ads.example.net.", "/x.gif")),
    "Host with a trailing blank": blocked_request_case(get("ads.example.net ", "/x.gif")),
    "absolute-form target": blocked_request_case(
        b"GET http://ads.example.net/x.gif HTTP/1.1\r\nHost: www.example.com\r\n\r\n"),
    "two Host fields": blocked_request_case(
        b"GET /x.gif HTTP/1.1\r\nHost: ads.example.net\r\nHost: www.example.org\r\n\r\n",
        reply=BAD_REQUEST, end="fin"),
    "two Host fields, the ad host last": blocked_request_case(
        b"GET /x.gif HTTP/1.1\r\nHost: www.example.org\r\nHost: ads.example.net\r\n\r\n",
        reply=BAD_REQUEST, end="fin"),
    "DELETE": blocked_request_case(b"DELETE /x.gif HTTP/1.1\r\nHost: ads.example.net\r\n\r\n"),
    "preflight and POST to an ad host, then HEAD": case_preflight_and_post_to_an_ad_host,
    "pipeline past the requests in flight, then blocked": case_full_pipeline_then_blocked,
    "blocked POST with Expect: 100-continue": case_expect_continue_blocked,
    "upgraded stream is a tunnel": case_upgraded_stream_is_a_tunnel,
    "blocked behind Content-Length with chunked, origin stays": blocked_behind_kept_unfollowable_case(
        b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4000\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n" + b"y" * 4000),
    "blocked behind two Content-Lengths, origin stays": blocked_behind_kept_unfollowable_case(
        b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4000\r\n"
        b"Content-Length: 3000\r\n\r\n" + b"y" * 4000),
    "blocked behind a bad chunk, origin stays": blocked_behind_kept_unfollowable_case(
        binary_head() + b"zz\r\n" + b"z" * 4000),
    "blocked behind a 21955-byte header, origin stays": blocked_behind_kept_unfollowable_case(
        b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Big: " +
        b"b" * (21955 - 90) + b"\r\nContent-Length: 4000\r\n\r\n" + b"y" * 4000),
}


@pytest.mark.parametrize("name", list(CASES))
def test_framing_case(qm, scripted, name):
    CASES[name](qm, scripted)
    assert not scripted.errors, scripted.errors
    # Whatever the case did, a normal request on a new connection is relayed
    # byte for byte.
    direct = fetch_direct(qm.lab, "www.example.org", "/after.txt")
    assert fetch(qm.lab, "www.example.org", "/after.txt").raw == direct.raw
