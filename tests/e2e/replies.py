"""The proxy's own replies, byte for byte, and small helpers shared by the tests."""

from labnet import SERVER_ADDR
import rawhttp

GIF = bytes.fromhex("47494638396101000100000000"
                    "21f904010a0001002c00000000010001000002024c01003b")

BLOCKED_IMAGE = (b"HTTP/1.0 403 Blocked By Quillmere\r\nCache-Control: no-cache\r\n"
                 b"Content-Type: image/gif\r\nContent-Length: 37\r\n\r\n" + GIF)
SCRIPT = (b"HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/script\r\n"
          b"Content-Length: 37\r\n\r\n;window.onerror=function(){return!0};")
IMAGE = (b"HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nContent-Type: image/gif\r\n"
         b"Content-Length: 37\r\n\r\n" + GIF)
ERROR_SCRIPT = (b"HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\n"
                b"Content-Type: application/javascript\r\nContent-Length: 9\r\n\r\n['error']")

# The host named in the policy comment is the build's default setting.
CROSS_DOMAIN_HOST = "www.example.com"
_CROSS_DOMAIN_BODY = (
    f"<!-- Policy file for xmlsocket://{CROSS_DOMAIN_HOST} -->\n"
    "<cross-domain-policy>\n"
    "<site-control permitted-cross-domain-policies=\"all\"/>\n"
    "<allow-access-from domain=\"*\" to-ports=\"*\"/>\n"
    "<allow-http-request-headers-from domain=\"*\" headers=\"*\"/>\n"
    "</cross-domain-policy>").encode()
CROSS_DOMAIN = (b"HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type:text/xml\r\n"
                b"Content-Length:%d\r\n\r\n" % len(_CROSS_DOMAIN_BODY) + _CROSS_DOMAIN_BODY)


# The sizes every client of the proxy sees; a typo above would show here.
assert (len(BLOCKED_IMAGE), len(SCRIPT), len(IMAGE), len(CROSS_DOMAIN)) == (144, 128, 126, 335)


def redirect_reply(location):
    return (b"HTTP/1.1 302 Moved Temporarily\r\nContent-Type: text/html\r\n"
            b"Content-Length: 0\r\nConnection: close\r\nLocation: %s\r\n\r\n"
            % location.encode())


STYLE_OPEN = b"\n<style type=\"text/css\">\n"
STYLE_CLOSE = b"\n</style>\n"


def hide_rule(*selectors):
    """One closed style rule of an element-hiding sheet."""
    return ",".join(selectors).encode() + b"{ display: none !important; disiplay: none }\n"


def with_style(page, sheet, head_insert=b"", body_insert=b""):
    """The page as the proxy rewrites it: the style element and the head insert
    placed before its first </head>, the body insert before the </body that
    follows."""
    p = page.lower().index(b"</head>")
    rest = page[p:]
    if body_insert:
        q = rest.lower().index(b"</body")
        rest = rest[:q] + body_insert + rest[q:]
    return page[:p] + STYLE_OPEN + sheet + STYLE_CLOSE + head_insert + rest


def fetch(lab, host, target, method="GET", headers=(), body=b"", addr=SERVER_ADDR,
          timeout_s=10, **kw):
    """One request on a fresh client connection; returns the response."""
    with rawhttp.Conn(lab.connect(addr, timeout_s=timeout_s)) as c:
        return c.exchange(rawhttp.request(method, host, target, headers, body),
                          head_request=(method == "HEAD"), timeout_s=timeout_s, **kw)


def fetch_direct(lab, host, target, method="GET", headers=(), body=b"", addr=SERVER_ADDR,
                 timeout_s=10):
    """The same request sent from the router itself, which no rule redirects:
    the origin's own answer, for comparing what the proxy relayed."""
    sock = lab.socket_in(lab.router)
    sock.settimeout(timeout_s)
    sock.connect((addr, 80))
    with rawhttp.Conn(sock) as c:
        return c.exchange(rawhttp.request(method, host, target, headers, body),
                          head_request=(method == "HEAD"), timeout_s=timeout_s)
