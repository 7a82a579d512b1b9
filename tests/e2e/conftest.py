"""Fixtures of the end-to-end tests: a namespace lab per test module (or per
test), the origin servers in it, and the real quillmere binary on the router.

  qm         the module's lab with its origin and a proxy started with the
             module's RULES (and PROXY_ARGS, PROXY_LEVEL); after every test the
             proxy must still run and its stderr must hold no sanitizer report
  fresh_lab  a lab of the test's own, with start_proxy() for a proxy the test
             configures itself; stopped and checked at the end of the test
"""

import os
import shutil
import signal
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import labnet  # noqa: E402
from origin import Origin  # noqa: E402
from qmproxy import Proxy, binary_path, write_datadir  # noqa: E402

DEFAULT_TIME_LIMIT_S = 120
REQUIRED_TOOLS = ("ip", "curl")


@pytest.fixture(autouse=True)
def _time_limit(request):
    """Every test ends in bounded time, even if a socket wait was forgotten."""
    marker = request.node.get_closest_marker("time_limit")
    limit = marker.args[0] if marker else DEFAULT_TIME_LIMIT_S

    def expired(signum, frame):
        raise TimeoutError(f"test exceeded its {limit} s limit")

    old = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, limit)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


@pytest.fixture(scope="session")
def lab_host():
    if os.geteuid() != 0:
        pytest.skip("end-to-end tests need root: they build network namespaces "
                    "and nat rules (run them as root, as CI does)")
    missing = [t for t in REQUIRED_TOOLS + ("iptables",) if not shutil.which(t)]
    if missing:
        pytest.skip(f"end-to-end tests need {', '.join(missing)} (scripts/install-deps)")
    labnet.cleanup_stale_namespaces()
    return True


@pytest.fixture(scope="session")
def qm_binary(lab_host):
    path = binary_path()
    if path is None or not path.exists():
        pytest.skip(f"no quillmere binary at {path}: build it first "
                    "(QM_BINARY_DIR names the build directory)")
    return path


class Env:
    """A lab with its origin and, once started, its proxy."""

    def __init__(self, lab, origin, workdir, binary):
        self.lab = lab
        self.origin = origin
        self.workdir = Path(workdir)
        self.binary = binary
        self.proxy = None
        self._proxies = []

    def start_proxy(self, rules="", level=0, args=(), binary=None, files=None,
                    name="quillmere", wait=True, datadir=None, env=None):
        if datadir is None:
            datadir = write_datadir(self.workdir / f"{name}-data", rules, files)
        proxy = Proxy(self.lab, binary or self.binary, datadir, level=level,
                      args=args, workdir=self.workdir, name=name, env=env)
        self._proxies.append(proxy)
        self.proxy = proxy
        proxy.start(wait=wait)
        return proxy

    def stop_proxies(self):
        """Stops every proxy (after its sessions ended, so a leak check at exit
        sees only real leaks) and returns the sanitizer reports found."""
        reports = []
        for p in self._proxies:
            if p.proc is None:
                continue
            if p.alive():
                p.wait_idle()
            p.stop()
            report = p.sanitizer_report()
            if report:
                reports.append(f"{p.stderr_path}:\n{report}")
        self._proxies.clear()
        return reports

    def close(self):
        try:
            return self.stop_proxies()
        finally:
            self.origin.close()
            self.lab.down()


def _make_env(tmpdir, binary):
    lab = labnet.Lab().up()
    try:
        origin = Origin(lab)
    except BaseException:
        lab.down()
        raise
    return Env(lab, origin, tmpdir, binary)


@pytest.fixture(scope="module")
def env(request, qm_binary, tmp_path_factory):
    mod = request.module
    e = _make_env(tmp_path_factory.mktemp("lab"), qm_binary)
    try:
        e.start_proxy(rules=getattr(mod, "RULES", ""), level=getattr(mod, "PROXY_LEVEL", 0),
                      args=getattr(mod, "PROXY_ARGS", ()))
    except BaseException:
        e.close()
        raise
    yield e
    reports = e.close()
    assert not reports, "sanitizer report in the proxy's stderr:\n" + "\n".join(reports)


@pytest.fixture
def qm(env):
    env.origin.reset()
    yield env
    proxy = env.proxy
    assert proxy.alive(), "the proxy died during the test:\n" + proxy.output_tail()
    report = proxy.sanitizer_report()
    assert report is None, "sanitizer report in the proxy's stderr:\n" + report


@pytest.fixture
def fresh_lab(qm_binary, tmp_path):
    e = _make_env(tmp_path, qm_binary)
    yield e
    reports = e.close()
    assert not reports, "sanitizer report in the proxy's stderr:\n" + "\n".join(reports)
