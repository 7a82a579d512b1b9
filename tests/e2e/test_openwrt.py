"""The OpenWrt service's firewall side in the lab: quillmere-fw (what the
procd instance runs) redirects the LAN's TCP 80 and 443 with nft only while
the proxy listens, and rejects the LAN's QUIC when asked. A proxy that dies
or is stopped leaves the client reaching the origin directly."""

import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from labnet import PROXY_PORT, SERVER_ADDR
from qmproxy import write_datadir
from replies import fetch

REPO = Path(__file__).resolve().parents[2]
FW = REPO / "packaging" / "openwrt" / "files" / "quillmere-fw"
LAN_DEVICE = "to-client"  # the router's link to the client
RULES = "||ads.example.net^\n"
START_TIMEOUT_S = 30
FAIL_OPEN_S = 5  # "within a few seconds"


@pytest.fixture
def fw_lab(fresh_lab):
    if not shutil.which("nft"):
        pytest.skip("needs nft (scripts/install-deps)")
    # The lab's own iptables redirect goes: the service's nft rules replace it.
    fresh_lab.lab.remove_redirect()
    yield fresh_lab
    fresh_lab.lab.exec(fresh_lab.lab.router, ["nft", "delete", "table", "ip", "quillmere"],
                       check=False)


class Service:
    def __init__(self, env, block_quic=1, name="fw"):
        self.env = env
        self.lab = env.lab
        datadir = write_datadir(env.workdir / f"{name}-data", RULES)
        self.datadir = datadir
        self.log_path = env.workdir / f"{name}.log"
        self._log = open(self.log_path, "wb")
        argv = [str(FW), "run", str(PROXY_PORT), LAN_DEVICE, str(block_quic),
                str(env.binary), "-b", str(datadir), "-l", "2"]
        self.proc = self.lab.popen(self.lab.router, argv, stdout=self._log,
                                   stderr=self._log,
                                   env=dict(os.environ, QM_NFT_DIR=str(FW.parent),
                                            QM_START_TIMEOUT_S="60"))

    def log(self):
        return self.log_path.read_text(errors="replace")

    def proxy_pid(self):
        children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text()
        return int(children.split()[0])

    def wait_exit(self, timeout_s=20):
        try:
            return self.proc.wait(timeout=timeout_s)
        finally:
            self._log.close()


def table_present(lab):
    res = lab.exec(lab.router, ["nft", "list", "table", "ip", "quillmere"], check=False)
    return res.returncode == 0


def wait_until(predicate, timeout_s, what):
    deadline = time.monotonic() + timeout_s
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)
    return True


def ad_status(lab):
    """403 when the proxy answers the ad request, 200 when the origin does."""
    try:
        return fetch(lab, "ads.example.net", "/banner.gif", timeout_s=2).status
    except OSError:
        return None


def start_and_wait_filtering(env, **kw):
    service = Service(env, **kw)
    try:
        wait_until(lambda: table_present(env.lab), START_TIMEOUT_S, "the redirect")
        assert ad_status(env.lab) == 403, service.log()
    except BaseException:
        service.proc.kill()
        service.wait_exit()
        raise
    return service


def test_redirect_only_while_the_proxy_listens(fw_lab):
    lab = fw_lab.lab
    assert ad_status(lab) == 200, "no redirect before the service starts"
    service = start_and_wait_filtering(fw_lab)
    assert fetch(lab, "www.example.org", "/x").body == b"ok GET /x\n"

    os.kill(service.proxy_pid(), signal.SIGKILL)
    killed = time.monotonic()
    wait_until(lambda: ad_status(lab) == 200, FAIL_OPEN_S, "the client to reach the origin")
    assert time.monotonic() - killed < FAIL_OPEN_S
    assert service.wait_exit() == 128 + signal.SIGKILL, "procd sees the proxy's end"
    assert not table_present(lab)
    assert "redirect removed" in service.log()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stopping_the_service_removes_the_redirect_and_the_proxy(fw_lab, sig):
    lab = fw_lab.lab
    service = start_and_wait_filtering(fw_lab)
    proxy = service.proxy_pid()
    os.kill(service.proc.pid, sig)
    assert service.wait_exit() == 128 + sig
    assert not table_present(lab)
    assert not Path(f"/proc/{proxy}").exists(), "the proxy was stopped and reaped"
    assert ad_status(lab) == 200


def test_sighup_reloads_the_proxys_rules_and_keeps_the_redirect(fw_lab):
    """What reload_service does: SIGHUP to the instance reaches the proxy,
    which loads the edited rules in place."""
    lab = fw_lab.lab
    service = start_and_wait_filtering(fw_lab)
    proxy = service.proxy_pid()
    assert fetch(lab, "www.example.org", "/b.gif").status == 200
    (service.datadir / "rules" / "user.txt").write_text(RULES + "||www.example.org^\n")
    os.kill(service.proc.pid, signal.SIGHUP)
    wait_until(lambda: fetch(lab, "www.example.org", "/b.gif", timeout_s=2).status == 403, 10,
               "the edited rule")
    assert service.proxy_pid() == proxy, "the same proxy, not a restart"
    assert table_present(lab) and ad_status(lab) == 403
    os.kill(service.proc.pid, signal.SIGTERM)
    assert service.wait_exit() == 128 + signal.SIGTERM
    assert not table_present(lab)


def test_no_redirect_when_the_proxy_cannot_start(fw_lab):
    lab = fw_lab.lab
    holder = lab.socket_in(lab.router)
    holder.bind(("0.0.0.0", PROXY_PORT))
    holder.listen(1)
    try:
        service = Service(fw_lab)
        status = service.wait_exit(timeout_s=60)
        assert status == 1, service.log()
        assert "before it listened" in service.log()
        assert not table_present(lab), "another program on the port is not the proxy"
    finally:
        holder.close()


def quic_reaches_server(lab):
    """Sends one UDP datagram to the server's port 443 from the client: True
    when the server got it, False when the router rejected it."""
    server = lab.socket_in(lab.server, kind=socket.SOCK_DGRAM)
    client = lab.socket_in(lab.client, kind=socket.SOCK_DGRAM)
    try:
        server.bind((SERVER_ADDR, 443))
        server.settimeout(2)
        client.settimeout(2)
        client.connect((SERVER_ADDR, 443))
        client.send(b"quic initial")
        try:
            client.recv(100)
        except ConnectionRefusedError:
            return False
        except socket.timeout:
            pass
        try:
            return server.recv(100) == b"quic initial"
        except socket.timeout:
            return False
    finally:
        server.close()
        client.close()


@pytest.mark.parametrize("block_quic", [1, 0])
def test_quic_reject_follows_the_option(fw_lab, block_quic):
    lab = fw_lab.lab
    assert quic_reaches_server(lab)
    service = start_and_wait_filtering(fw_lab, block_quic=block_quic)
    try:
        assert quic_reaches_server(lab) == (block_quic == 0)
    finally:
        os.kill(service.proc.pid, signal.SIGTERM)
        service.wait_exit()
    assert quic_reaches_server(lab), "no reject once the proxy is stopped"


# ---- the package's files, as far as they can be checked without the SDK ----

PKG = REPO / "packaging" / "openwrt"
ROUTER_DATA = "/etc/quillmere"
SCRIPTS = [PKG / "files" / "quillmere.init", PKG / "files" / "quillmere.uci-defaults",
           FW]


def package_section(name):
    """The lines of one `define ... endef` block of the package Makefile."""
    lines = (PKG / "Makefile").read_text().splitlines()
    start = lines.index(f"define {name}") + 1
    return lines[start:lines.index("endef", start)]


def make_ca_files(tmp_path):
    from qmproxy import binary_dir
    tool = binary_dir() / "quillmere-ca"
    if not tool.exists():
        pytest.skip(f"no {tool}: build it first")
    datadir = tmp_path / "data"
    script = PKG / "files" / "quillmere.uci-defaults"
    env = dict(os.environ, QM_DATA_DIR=str(datadir), QM_CA_TOOL=str(tool))
    first = subprocess.run(["sh", str(script)], env=env, capture_output=True, timeout=120)
    return datadir, script, env, first


def test_uci_defaults_makes_the_ca_once_and_the_keep_list_holds_it(tmp_path):
    datadir, script, env, first = make_ca_files(tmp_path)
    assert first.returncode == 0, first.stderr
    made = {p: p.read_bytes() for p in datadir.rglob("*") if p.is_file()}
    assert {p.relative_to(datadir).parts[0] for p in made} == {"certs", "private"}, made.keys()
    assert oct((datadir / "private").stat().st_mode & 0o777) == "0o700"

    # Every file that holds the CA or a key survives a sysupgrade and an opkg upgrade.
    keep = set((PKG / "files" / "quillmere.keep").read_text().split())
    conffiles = package_section("Package/quillmere/conffiles")
    for path in made:
        on_router = f"{ROUTER_DATA}/{path.relative_to(datadir)}"
        assert on_router in keep, f"{on_router} is not in the keep list"
        assert any(on_router.startswith(c) for c in conffiles), f"{on_router} not a conffile"
    assert "/etc/config/quillmere" in keep and "/etc/config/quillmere" in conffiles
    install = "\n".join(package_section("Package/quillmere/install"))
    assert "./files/quillmere.keep $(1)/lib/upgrade/keep.d/quillmere" in install
    assert "quillmere-ca $(1)/usr/bin/quillmere-ca" in install
    assert "$(1)/etc/uci-defaults/" in install

    # Run again (the next boot, or a package reinstall): the CA stays as it was.
    again = subprocess.run(["sh", str(script)], env=env, capture_output=True, timeout=120)
    assert again.returncode == 0, again.stderr
    assert {p: p.read_bytes() for p in datadir.rglob("*") if p.is_file()} == made


def test_uci_defaults_fails_when_the_ca_cannot_be_made(tmp_path):
    """uci-defaults keeps a script that fails, so the next boot tries again."""
    env = dict(os.environ, QM_DATA_DIR=str(tmp_path / "data"), QM_CA_TOOL="/bin/false")
    res = subprocess.run(["sh", str(PKG / "files" / "quillmere.uci-defaults")], env=env,
                         capture_output=True, timeout=30)
    assert res.returncode == 1


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_service_scripts_parse_and_pass_shellcheck(script):
    res = subprocess.run(["sh", "-n", str(script)], capture_output=True, timeout=30)
    assert res.returncode == 0, res.stderr
    if not shutil.which("shellcheck"):
        pytest.skip("needs shellcheck (scripts/install-deps)")
    res = subprocess.run(["shellcheck", str(script)], capture_output=True, timeout=60)
    assert res.returncode == 0, res.stdout.decode()


def test_package_makefile_follows_the_conventions():
    text = (PKG / "Makefile").read_text()
    for var in ("PKG_NAME:=quillmere", "PKG_VERSION:=", "PKG_RELEASE:=",
                "include $(INCLUDE_DIR)/package.mk", "include $(INCLUDE_DIR)/cmake.mk",
                "$(eval $(call BuildPackage,quillmere))"):
        assert var in text, var
    depends = next(l for l in package_section("Package/quillmere") if "DEPENDS:=" in l)
    for lib in ("+libopenssl", "+libpcre2", "+zlib", "+libstdcpp", "+libpthread"):
        assert lib in depends.split(":=", 1)[1].split(), lib
    version = re.search(r'PROGRAM_VERSION\[\] = "([^"]+)"',
                        (REPO / "src" / "quillmere" / "config.h").read_text()).group(1)
    assert f"PKG_VERSION:={version}\n" in text, "the package's version is the program's"
    for name in ("quillmere.init", "quillmere.config", "quillmere.uci-defaults", "quillmere-fw",
                 "redirect.nft", "quic.nft", "quillmere.keep"):
        assert f"./files/{name}" in text, f"{name} is not installed"
