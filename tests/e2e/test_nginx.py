"""A real web server behind the proxy: Debian's nginx, compressing pages on
the fly (gzip, chunked) and sending files with sendfile."""

import gzip
import os
import shutil
import time

import pytest

import rawhttp
from labnet import run
from replies import BLOCKED_IMAGE, fetch, hide_rule, with_style

NGINX_ADDR = "198.51.100.4"
RULES = """||ads.example.net^
example.com##.ad
"""
SHEET = hide_rule(".ad")
FILE_BYTES = 5 << 20
START_TIMEOUT_S = 20


def site_page():
    rows = "".join(f"<tr><td>row {i}</td><td class=\"ad\">sponsor {i}</td></tr>\n"
                   for i in range(3000))
    return (b"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>shop</title></head>\n"
            b"<body><table>\n" + rows.encode() + b"</table></body></html>\n")


@pytest.fixture(scope="module")
def nginx(env, tmp_path_factory):
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx_bin):
        pytest.skip("nginx is not installed (scripts/install-deps)")
    root = tmp_path_factory.mktemp("nginx")
    www = root / "www"
    www.mkdir()
    (www / "index.html").write_bytes(site_page())
    (www / "file.bin").write_bytes(os.urandom(FILE_BYTES))
    (root / "tmp").mkdir()
    conf = root / "nginx.conf"
    conf.write_text(f"""
user root;
worker_processes 1;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log {root}/access.log;
  sendfile on;
  types {{ text/html html; application/octet-stream bin; }}
  gzip on;
  gzip_types text/html;
  gzip_min_length 1;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  server {{
    listen {NGINX_ADDR}:80;
    root {www};
  }}
}}
""")
    lab = env.lab
    run(["ip", "-n", lab.server, "addr", "add", f"{NGINX_ADDR}/32", "dev", "eth0"])
    proc = lab.popen(lab.server, [nginx_bin, "-c", str(conf), "-p", str(root)],
                     stdout=open(root / "stdout", "wb"), stderr=open(root / "stderr", "wb"))
    deadline = time.monotonic() + START_TIMEOUT_S
    while not _nginx_up(lab):
        assert proc.poll() is None, (root / "stderr").read_text()
        assert time.monotonic() < deadline, "nginx did not start"
        time.sleep(0.05)
    yield root
    proc.terminate()
    proc.wait(timeout=10)
    lab.forget(proc)


def _nginx_up(lab):
    try:
        sock = lab.socket_in(lab.router)
        sock.settimeout(1)
        sock.connect((NGINX_ADDR, 80))
        sock.close()
        return True
    except OSError:
        return False


def test_gzip_chunked_page_from_nginx_is_rewritten(qm, nginx):
    resp = fetch(qm.lab, "shop.example.com", "/index.html", addr=NGINX_ADDR,
                 headers=[("Accept-Encoding", "gzip")])
    assert resp.status == 200
    assert not resp.has_header("Content-Encoding") and not resp.has_header("Transfer-Encoding")
    assert int(resp.header("Content-Length")) == len(resp.body)
    assert resp.body == with_style(site_page(), SHEET)


def test_gzip_page_for_a_host_without_rules_is_relayed_compressed(qm, nginx):
    resp = fetch(qm.lab, "www.example.org", "/index.html", addr=NGINX_ADDR,
                 headers=[("Accept-Encoding", "gzip")])
    assert resp.header("Content-Encoding") == "gzip"
    assert gzip.decompress(resp.body) == site_page()


def test_file_and_keep_alive_through_nginx(qm, nginx, tmp_path):
    out = tmp_path / "file.bin"
    host = f"files.example.com:80:{NGINX_ADDR}"
    res = qm.lab.curl("-v", "--resolve", host, "-o", str(out),
                      "http://files.example.com/file.bin", "-o", "/dev/null",
                      "http://files.example.com/index.html", "-o", "/dev/null",
                      "http://files.example.com/missing")
    assert res.returncode == 0, res.stderr
    assert b"Re-using existing connection" in res.stderr
    assert out.read_bytes() == (nginx / "www" / "file.bin").read_bytes()
    with rawhttp.Conn(qm.lab.connect(NGINX_ADDR)) as c:
        assert c.exchange(rawhttp.request("GET", "ads.example.net", "/x.gif")).raw == BLOCKED_IMAGE
        assert c.exchange(rawhttp.request("GET", "files.example.com", "/missing")).status == 404
