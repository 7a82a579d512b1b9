"""The web servers behind the router: one threaded HTTP/1.x origin whose
behaviour is chosen by the request path, and a record of every connection and
request it saw, so a test can tell what reached the server and what did not.

Every body is a pure function of the path, so a test computes the bytes it
expects without asking the server. Paths (the query string is ignored unless
said otherwise):

  .../echo            text/plain "LENGTH SHA256" of the whole request as received
  ...notmod...        304 Not Modified, no body
  ...big...?n=N       N bytes of application/octet-stream (deterministic)
  ...bigpage...?n=N   an N-byte text/html page with a </head>
  ...gz-chunked...    text/html, gzip-encoded, chunked
  ...deflate...       text/html, raw deflate, with Content-Length
  ...brotli...        text/html claiming Content-Encoding: br (bytes are not touched)
  ...http10...        HTTP/1.0 text/html without length, ended by closing
  ...empty10...       HTTP/1.0 200 without body, ended by closing
  ...slow...          text/html with Content-Length, sent in small pieces with pauses
  ...reset...         half a header, then a TCP reset
  .../img/...         image/png
  .../js/...          application/javascript
  .../css/...         text/css
  ...html             text/html with Content-Length
  anything else       text/plain "ok METHOD TARGET"
"""

import gzip
import hashlib
import random
import socket
import struct
import threading
import time
import zlib

from labnet import SERVER_ADDR


MAX_HEADER_BYTES = 1 << 20
RECV_BYTES = 65536
SOCKET_TIMEOUT_S = 30
SLOW_PIECES = 8
SLOW_PAUSE_S = 0.05
CHUNK_BYTES = 1000
PAGE_FILLER_LINES = 40


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def page_html(path, filler_lines=PAGE_FILLER_LINES):
    """A small page with an ad slot, a head and a body."""
    lines = "".join(f"<p>line {i} of {path}</p>\n" for i in range(filler_lines))
    return (f"<html><head><title>{path}</title></head>\n"
            f"<body><div class=\"ad\">advert</div>\n{lines}</body></html>\n").encode()


def big_bytes(n):
    return random.Random(n).randbytes(n)


def big_page(n):
    head = b"<html><head><title>big</title></head><body>\n"
    tail = b"</body></html>\n"
    fill = b"<p>filler filler filler filler filler filler filler filler</p>\n"
    body = bytearray(head)
    while len(body) + len(tail) < n:
        body += fill
    del body[n - len(tail):]
    return bytes(body + tail)


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def chunked(data, size=CHUNK_BYTES):
    out = bytearray()
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return bytes(out + b"0\r\n\r\n")


def gz_chunked_page(path):
    # About 140 KB of page, a few KB compressed: a dozen chunks.
    return page_html(path, filler_lines=4000)


def slow_page(path):
    return page_html(path, filler_lines=200)


def query_int(target, name, default):
    if "?" not in target:
        return default
    for item in target.split("?", 1)[1].split("&"):
        key, _, value = item.partition("=")
        if key == name and value.isdigit():
            return int(value)
    return default


class Request:
    def __init__(self, method, target, version, headers, raw):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        self.raw = raw

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default


class Connection:
    def __init__(self, peer):
        self.peer = peer
        self.requests = []
        self.bytes_received = 0
        self.closed = False


class Origin:
    """One listening socket in the server namespace, one thread per connection."""

    def __init__(self, lab, port=80, addr=SERVER_ADDR):
        self.lab = lab
        self.port = port
        self._lock = threading.Lock()
        self._connections = []
        self._stopping = False
        self._listener = lab.socket_in(lab.server)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((addr, port))
        self._listener.listen(1024)
        self._listener.settimeout(0.2)
        self._thread = threading.Thread(target=self._accept_loop, daemon=True,
                                        name=f"origin-{port}")
        self._thread.start()

    def close(self):
        self._stopping = True
        self._thread.join(timeout=5)
        self._listener.close()

    # -- what the server saw ------------------------------------------------

    def reset(self):
        with self._lock:
            self._connections = []

    def connections(self):
        with self._lock:
            return list(self._connections)

    def requests(self):
        with self._lock:
            return [r for c in self._connections for r in c.requests]

    def targets(self):
        return [r.target for r in self.requests()]

    def wait_for(self, predicate, timeout_s=5, what="the origin"):
        deadline = time.monotonic() + timeout_s
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.02)

    # -- serving ------------------------------------------------------------

    def _accept_loop(self):
        while not self._stopping:
            try:
                sock, peer = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn = Connection(peer)
            with self._lock:
                self._connections.append(conn)
            threading.Thread(target=self._serve, args=(sock, conn), daemon=True).start()

    def _serve(self, sock, conn):
        sock.settimeout(SOCKET_TIMEOUT_S)
        buf = b""
        try:
            while not self._stopping:
                req, buf = self._read_request(sock, conn, buf)
                if req is None:
                    return
                with self._lock:
                    conn.requests.append(req)
                if not self._respond(sock, req):
                    return
        except (OSError, ValueError):
            return
        finally:
            conn.closed = True
            try:
                sock.close()
            except OSError:
                pass

    def _recv(self, sock, conn):
        data = sock.recv(RECV_BYTES)
        conn.bytes_received += len(data)
        return data

    def _read_request(self, sock, conn, buf):
        while b"\r\n\r\n" not in buf:
            if len(buf) > MAX_HEADER_BYTES:
                raise ValueError("request header too large")
            data = self._recv(sock, conn)
            if not data:
                return None, b""
            buf += data
        end = buf.index(b"\r\n\r\n") + 4
        head = buf[:end].decode("latin-1")
        lines = head.split("\r\n")
        method, target, version = (lines[0].split(" ", 2) + ["", ""])[:3]
        headers = []
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers.append((k.strip(), v.strip()))
        length = 0
        for k, v in headers:
            if k.lower() == "content-length":
                length = int(v)
        while len(buf) < end + length:
            data = self._recv(sock, conn)
            if not data:
                return None, b""
            buf += data
        raw = buf[:end + length]
        return Request(method, target, version, headers, raw), buf[end + length:]

    def _respond(self, sock, req):
        """Sends the response; returns whether the connection stays open."""
        path, target = req.path, req.target
        keep = (req.header("Connection", "").lower() != "close"
                and req.version.upper() != "HTTP/1.0")
        head_only = req.method.upper() == "HEAD"
        extra = []

        if path.endswith("/echo"):
            body = f"{len(req.raw)} {sha256(req.raw)}".encode()
            ctype = "text/plain"
        elif "notmod" in path:
            sock.sendall(b"HTTP/1.1 304 Not Modified\r\nETag: \"qm-lab\"\r\n\r\n")
            return keep
        elif "bigclose" in path:
            # A body without a length: it ends with the connection.
            body = big_bytes(query_int(target, "n", 4 << 20))
            sock.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
                         + (b"" if head_only else body))
            return False
        elif "bigpage" in path:
            body, ctype = big_page(query_int(target, "n", 2_000_000)), "text/html"
        elif "big" in path:
            body, ctype = big_bytes(query_int(target, "n", 4 << 20)), "application/octet-stream"
        elif "gz-chunked" in path:
            payload = chunked(gzip.compress(gz_chunked_page(path)))
            head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                    b"Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n")
            sock.sendall(head if head_only else head + payload)
            return keep
        elif "deflate" in path:
            body, ctype = raw_deflate(page_html(path)), "text/html"
            extra.append("Content-Encoding: deflate")
        elif "brotli" in path:
            body, ctype = b"\x1b\x20\x00\xf8not really brotli</head>", "text/html"
            extra.append("Content-Encoding: br")
        elif "http10" in path or "empty10" in path:
            body = b"" if "empty10" in path else page_html(path)
            sock.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
                         + (b"" if head_only else body))
            return False
        elif "slow" in path:
            body = slow_page(path)
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body))
            step = len(body) // SLOW_PIECES + 1
            for i in range(0, len(body), step):
                time.sleep(SLOW_PAUSE_S)
                sock.sendall(body[i:i + step])
            return keep
        elif "reset" in path:
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Ty")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        elif "/img/" in path:
            body, ctype = b"\x89PNG\r\n\x1a\n" + path.encode(), "image/png"
        elif "/js/" in path:
            body, ctype = f"console.log('{path}');\n".encode(), "application/javascript"
        elif "/css/" in path:
            body, ctype = f"/* {path} */ body {{}}\n".encode(), "text/css"
        elif path.endswith(".html"):
            body, ctype = page_html(path), "text/html"
        else:
            body, ctype = f"ok {req.method} {target}\n".encode(), "text/plain"

        head = [f"HTTP/1.1 200 OK", f"Content-Type: {ctype}",
                f"Content-Length: {len(body)}"] + extra
        if not keep:
            head.append("Connection: close")
        data = ("\r\n".join(head) + "\r\n\r\n").encode()
        sock.sendall(data if head_only else data + body)
        return keep


def expected_response_body(path):
    """What the origin sends as the (decoded) body for a page path."""
    if "gz-chunked" in path:
        return gz_chunked_page(path)
    if "slow" in path:
        return slow_page(path)
    return page_html(path)
