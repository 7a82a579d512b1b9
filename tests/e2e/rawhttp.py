"""A byte-exact HTTP/1.x client over a plain socket, for checking replies to the
byte and for traffic curl will not send."""

import hashlib
import socket
import time

READ_TIMEOUT_S = 10
RECV_BYTES = 65536


class Response:
    def __init__(self, raw, header_len, status, headers, body):
        self.raw = raw
        self.header_len = header_len
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def head(self):
        return self.raw[:self.header_len]

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def has_header(self, name):
        return any(k.lower() == name.lower() for k, _ in self.headers)

    def __repr__(self):
        return f"<Response {self.status} {len(self.raw)} bytes>"


def request(method, host, target, headers=(), body=b"", version="HTTP/1.1"):
    lines = [f"{method} {target} {version}", f"Host: {host}", "User-Agent: qm-lab",
             "Accept: */*"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class Conn:
    """One client connection with a read buffer kept across responses."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        self.sock.settimeout(max(0.05, deadline - time.monotonic()))
        data = self.sock.recv(RECV_BYTES)
        self.buf += data
        return data

    def read_until_close(self, timeout_s=READ_TIMEOUT_S):
        deadline = time.monotonic() + timeout_s
        while True:
            if time.monotonic() > deadline:
                raise TimeoutError("peer did not close")
            if not self._fill(deadline):
                out, self.buf = self.buf, b""
                return out

    def closed_by_peer(self, timeout_s=READ_TIMEOUT_S):
        """True when the peer ends the connection (EOF or reset) in time."""
        deadline = time.monotonic() + timeout_s
        try:
            while time.monotonic() < deadline:
                if not self._fill(deadline):
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False
        return False

    def read_response(self, head_request=False, timeout_s=READ_TIMEOUT_S):
        """Reads one response: by Content-Length, chunks, or until close."""
        deadline = time.monotonic() + timeout_s
        while b"\r\n\r\n" not in self.buf:
            if time.monotonic() > deadline:
                raise TimeoutError(f"no complete response header; got {self.buf[:200]!r}")
            if not self._fill(deadline):
                raise ConnectionError(f"closed before a response header; got {self.buf[:200]!r}")
        header_len = self.buf.index(b"\r\n\r\n") + 4
        lines = self.buf[:header_len].decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = []
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers.append((k.strip(), v.strip()))
        resp = Response(b"", header_len, status, headers, b"")
        length = resp.header("Content-Length")
        te = (resp.header("Transfer-Encoding") or "").lower()
        no_body = head_request or status in (204, 304) or 100 <= status < 200
        if no_body:
            end = header_len
        elif length is not None:
            end = header_len + int(length)
            while len(self.buf) < end:
                if time.monotonic() > deadline:
                    raise TimeoutError(f"body incomplete: {len(self.buf) - header_len}/{length}")
                if not self._fill(deadline):
                    raise ConnectionError(
                        f"closed inside the body: {len(self.buf) - header_len}/{length}")
        elif "chunked" in te:
            end = self._chunked_end(header_len, deadline)
        else:
            while self._fill(deadline):
                if time.monotonic() > deadline:
                    raise TimeoutError("peer did not close")
            end = len(self.buf)
        raw, self.buf = self.buf[:end], self.buf[end:]
        resp.raw = raw
        body = raw[header_len:]
        resp.body = dechunk(body) if ("chunked" in te and not no_body) else body
        return resp

    def _chunked_end(self, pos, deadline):
        while True:
            while b"\r\n" not in self.buf[pos:]:
                if not self._fill(deadline):
                    raise ConnectionError("closed inside chunks")
            line_end = self.buf.index(b"\r\n", pos)
            size = int(self.buf[pos:line_end].split(b";")[0], 16)
            need = line_end + 2 + size + 2
            while len(self.buf) < need:
                if not self._fill(deadline):
                    raise ConnectionError("closed inside a chunk")
            pos = need
            if size == 0:
                return pos

    def exchange(self, data, **kw):
        self.send(data)
        return self.read_response(**kw)


def dechunk(data):
    out, pos = bytearray(), 0
    while True:
        line_end = data.index(b"\r\n", pos)
        size = int(data[pos:line_end].split(b";")[0], 16)
        if size == 0:
            return bytes(out)
        out += data[line_end + 2:line_end + 2 + size]
        pos = line_end + 2 + size + 2


def sha256(data):
    return hashlib.sha256(data).hexdigest()
