"""Filtering through the real proxy: local replies at request and response
time, exceptions, redirects, the service address, and page rewriting."""

import time

import pytest

import rawhttp
from labnet import SERVICE_ADDR
from origin import big_page, expected_response_body, page_html
from replies import (BLOCKED_IMAGE, CROSS_DOMAIN, ERROR_SCRIPT, IMAGE, SCRIPT, fetch,
                     fetch_direct, hide_rule, redirect_reply, with_style)

HEAD_INSERT = b"<script>qm_head()</script>"
BODY_INSERT = b"<script>qm_body()</script>"

RULES = f"""! end-to-end rules
[Adblock Plus 2.0]
||ads.example.net^
@@||ads.example.net/ok/
||cdn.example.net/img/$image
||cdn.example.net/js/$script
||cdn.example.net/css/$stylesheet
||redir.example.net/old.html$r@http://redir.example.net/old.html@http://redir.example.net/new.html@
||xd.example.net/crossdomain.xml$c
##.generic-ad
example.com##.ad
@@||www.example.com/white/
@@@@||www.example.com/super/
||www.example.com/blocked/
||www.example.com/ins/$s@</head>@{HEAD_INSERT.decode()}</head>@
||www.example.com/ins/$s@</body>@{BODY_INSERT.decode()}</body>@
||www.example.com/sub/$s@advert@replaced@
"""

# The sheet every rewritten example.com page gets: the generic selector, then
# the page's own.
SHEET = hide_rule(".generic-ad") + hide_rule(".ad")
# How long to give a connection that should not happen to show up.
NO_CONNECTION_GRACE_S = 0.3


def assert_no_upstream(qm):
    time.sleep(NO_CONNECTION_GRACE_S)
    assert qm.origin.connections() == [], "the request reached the origin"


@pytest.mark.parametrize("host,target,reply", [
    ("ads.example.net", "/banner.gif", BLOCKED_IMAGE),
    ("ads.example.net", "/img/banner.JPEG?size=2", BLOCKED_IMAGE),
    ("ads.example.net", "/lib/ad.js", SCRIPT),
    ("ads.example.net", "/track", IMAGE),
    ("ads.example.net", "/a.b/c", IMAGE),
    ("www.example.com", "/blocked/pixel.png", BLOCKED_IMAGE),
], ids=["gif", "jpeg-query", "js", "no-extension", "dot-in-dir", "path-rule"])
def test_request_time_block_answers_locally(qm, host, target, reply):
    with rawhttp.Conn(qm.lab.connect()) as c:
        resp = c.exchange(rawhttp.request("GET", host, target))
        assert resp.raw == reply, "canned reply bytes"
        assert not c.closed_by_peer(0.3), "the proxy must leave the connection to the client"
    assert_no_upstream(qm)


def test_connection_goes_on_after_a_local_reply(qm):
    """A blocked first request opens no upstream connection; the next one on the
    same connection is read and forwarded."""
    with rawhttp.Conn(qm.lab.connect()) as c:
        assert c.exchange(rawhttp.request("GET", "ads.example.net", "/x.gif")).raw == BLOCKED_IMAGE
        time.sleep(NO_CONNECTION_GRACE_S)
        assert qm.origin.connections() == []
        resp = c.exchange(rawhttp.request("GET", "ads.example.net", "/ok/x.gif"))
        assert resp.status == 200 and resp.body == b"ok GET /ok/x.gif\n"
    assert qm.origin.targets() == ["/ok/x.gif"]


@pytest.mark.parametrize("target,reply", [
    ("/img/pic", BLOCKED_IMAGE),
    ("/js/lib", SCRIPT),
    ("/css/site", IMAGE),
], ids=["image", "script", "stylesheet"])
def test_response_time_block_by_content_type(qm, target, reply):
    """Rules with type options decide on the response's Content-Type; the
    upstream connection is then closed and the next request opens a new one."""
    with rawhttp.Conn(qm.lab.connect()) as c:
        assert c.exchange(rawhttp.request("GET", "cdn.example.net", target)).raw == reply
        follow = c.exchange(rawhttp.request("GET", "cdn.example.net", "/other.txt"))
        assert follow.status == 200 and follow.body == b"ok GET /other.txt\n"
    conns = qm.origin.connections()
    assert [[r.target for r in k.requests] for k in conns] == [[target], ["/other.txt"]]
    qm.origin.wait_for(lambda: conns[0].closed, what="the blocked upstream to be closed")


def test_whitelisted_response_is_untouched_and_next_request_inspected(qm):
    direct = fetch_direct(qm.lab, "www.example.com", "/white/page.html")
    qm.origin.reset()
    with rawhttp.Conn(qm.lab.connect()) as c:
        white = c.exchange(rawhttp.request("GET", "www.example.com", "/white/page.html"))
        assert white.raw == direct.raw, "whitelisted page relayed unchanged"
        normal = c.exchange(rawhttp.request("GET", "www.example.com", "/page.html"))
        assert normal.body == with_style(page_html("/page.html"), SHEET), \
            "the next request on the connection is judged on its own"
    assert [len(k.requests) for k in qm.origin.connections()] == [2]


def test_whitelist_beats_block(qm):
    resp = fetch(qm.lab, "ads.example.net", "/ok/banner.gif")
    assert resp.status == 200 and resp.body == b"ok GET /ok/banner.gif\n"


def test_super_pass_relays_the_rest_of_the_connection(qm):
    """After a super exception the connection is relayed without inspection, so
    even a request that a rule blocks reaches the server."""
    direct = fetch_direct(qm.lab, "www.example.com", "/super/page.html")
    qm.origin.reset()
    with rawhttp.Conn(qm.lab.connect()) as c:
        assert c.exchange(rawhttp.request("GET", "www.example.com", "/super/page.html")).raw \
            == direct.raw
        after = c.exchange(rawhttp.request("GET", "www.example.com", "/blocked/pixel.png"))
        assert after.status == 200 and after.body == b"ok GET /blocked/pixel.png\n"
    assert qm.origin.targets() == ["/super/page.html", "/blocked/pixel.png"]
    # A fresh connection is inspected again.
    assert fetch(qm.lab, "www.example.com", "/blocked/pixel.png").raw == BLOCKED_IMAGE


def test_redirect_rule(qm):
    resp = fetch(qm.lab, "redir.example.net", "/old.html")
    assert resp.raw == redirect_reply("http://redir.example.net/new.html")
    assert resp.header("Location") == "http://redir.example.net/new.html"
    assert_no_upstream(qm)
    other = fetch(qm.lab, "redir.example.net", "/other.html")
    assert other.status == 200, "a url the redirect does not change is relayed"


def test_cross_domain_policy(qm):
    resp = fetch(qm.lab, "xd.example.net", "/crossdomain.xml")
    assert resp.raw == CROSS_DOMAIN
    assert int(resp.header("Content-Length")) == len(resp.body) == 254
    assert_no_upstream(qm)


def test_service_address_endpoints(qm):
    """Without a CA in the data directory there is no HTTPS engine: the CA
    download answers with a well-formed error; any longer path gets the error
    script. Neither reaches the filter or an upstream."""
    root = fetch(qm.lab, SERVICE_ADDR, "/", addr=SERVICE_ADDR)
    assert root.raw.startswith(b"HTTP/1.")
    assert root.status == 503
    assert "text" in (root.header("Content-Type") or "")
    assert int(root.header("Content-Length")) == len(root.body) > 0
    assert fetch(qm.lab, SERVICE_ADDR, "/x", addr=SERVICE_ADDR).raw == ERROR_SCRIPT
    assert fetch(qm.lab, SERVICE_ADDR, "/ads/banner.gif", addr=SERVICE_ADDR).raw == ERROR_SCRIPT


def test_service_address_with_port_is_not_the_service(qm):
    """'198.18.0.1:80' is an ordinary host: the request is forwarded to the
    original destination, which the router cannot reach, so the proxy closes."""
    with rawhttp.Conn(qm.lab.connect(SERVICE_ADDR)) as c:
        c.send(rawhttp.request("GET", f"{SERVICE_ADDR}:80", "/x"))
        assert c.closed_by_peer(10), "connection to an unreachable upstream is closed"


def test_element_hiding_and_inserts_on_gzip_chunked_page(qm):
    target = "/ins/gz-chunked.html"
    resp = fetch(qm.lab, "www.example.com", target)
    assert resp.status == 200
    assert not resp.has_header("Content-Encoding"), "the body is sent decoded"
    assert not resp.has_header("Transfer-Encoding"), "the body is sent whole"
    assert int(resp.header("Content-Length")) == len(resp.body)
    assert resp.body == with_style(expected_response_body(target), SHEET, HEAD_INSERT,
                                   BODY_INSERT)


@pytest.mark.parametrize("target", ["/page.html", "/deflate.html", "/slow.html"])
def test_element_hiding_by_host(qm, target):
    resp = fetch(qm.lab, "news.example.com", target)
    assert not resp.has_header("Content-Encoding")
    assert int(resp.header("Content-Length")) == len(resp.body)
    assert resp.body == with_style(expected_response_body(target), SHEET)


def test_substitution_rule(qm):
    resp = fetch(qm.lab, "www.example.com", "/sub/page.html")
    expected = with_style(page_html("/sub/page.html"), SHEET).replace(b"advert", b"replaced")
    assert resp.body == expected
    assert int(resp.header("Content-Length")) == len(expected)


def test_http10_page_until_close_is_rewritten(qm):
    with rawhttp.Conn(qm.lab.connect()) as c:
        resp = c.exchange(rawhttp.request("GET", "www.example.com", "/http10.html"))
        assert int(resp.header("Content-Length")) == len(resp.body)
        assert resp.body == with_style(page_html("/http10.html"), SHEET)
        assert c.closed_by_peer(5), "the session ends once the page was sent"


def test_empty_page_until_close_is_forwarded(qm):
    with rawhttp.Conn(qm.lab.connect()) as c:
        c.send(rawhttp.request("GET", "www.example.com", "/empty10.html"))
        assert c.read_until_close() == b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"


@pytest.mark.parametrize("host,target", [
    ("www.example.com", "/brotli.html"),          # an encoding the proxy cannot decode
    ("www.example.com", "/bigpage.html?n=2000000"),  # longer than is inspected
    ("www.example.com", "/notmod.html"),          # not a 200
    ("www.example.org", "/page.html"),            # no rule for the host
    ("www.example.com", "/img/photo"),            # not a page
], ids=["brotli", "too-long", "304", "no-rule", "image"])
def test_pages_relayed_unchanged(qm, host, target):
    direct = fetch_direct(qm.lab, host, target)
    assert (direct.status == 304) == ("notmod" in target)
    resp = fetch(qm.lab, host, target)
    assert resp.raw == direct.raw
    if "bigpage" in target:
        assert rawhttp.sha256(resp.body) == rawhttp.sha256(big_page(2000000))
