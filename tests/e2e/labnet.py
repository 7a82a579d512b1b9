"""A three-namespace network laid out the way a home router sits between a
client and the web:

    client (192.0.2.2) --- (192.0.2.1) router (198.51.100.1) --- (198.51.100.2) server

The router forwards between the two links and redirects every TCP connection
to port 80 to its local port 3000, where the proxy listens. The client's
default route points at the router, so the proxy's service address
(198.18.0.1) is reached through it as well. Only documentation and benchmark
address ranges are used, and no namespace has a route anywhere else.
"""

import ctypes
import itertools
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

CLIENT_ADDR = "192.0.2.2"
ROUTER_CLIENT_ADDR = "192.0.2.1"
ROUTER_SERVER_ADDR = "198.51.100.1"
SERVER_ADDR = "198.51.100.2"
# An address on the server's link that nothing answers on: connections to it
# are refused by the server host.
SERVER_REFUSING_ADDR = "198.51.100.3"
SERVICE_ADDR = "198.18.0.1"
PROXY_PORT = 3000

COMMAND_TIMEOUT_S = 30
NAMESPACE_PREFIX = "qmlab-"

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_lab_counter = itertools.count()


class LabError(RuntimeError):
    pass


def run(argv, timeout=COMMAND_TIMEOUT_S, check=True, **kwargs):
    result = subprocess.run(argv, capture_output=True, timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        raise LabError(
            f"{' '.join(argv)} exited {result.returncode}: "
            f"{result.stderr.decode(errors='replace').strip()}")
    return result


def iptables_command():
    """The iptables variant that can add a nat rule here (nft-backed first)."""
    for name in ("iptables", "iptables-nft", "iptables-legacy"):
        path = shutil.which(name)
        if path:
            return path
    raise LabError("no iptables binary found")


def in_netns(ns, fn):
    """Runs fn() on a fresh thread that has joined namespace ns and returns its
    result. Sockets created there stay in ns for their whole life, so the
    calling thread can use them as if it lived in that namespace."""
    box = {}

    def body():
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns {ns}: {os.strerror(err)}")
            finally:
                os.close(fd)
            box["value"] = fn()
        except BaseException as e:  # handed back to the caller
            box["error"] = e

    t = threading.Thread(target=body, name=f"setns-{ns}")
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box["value"]


class Lab:
    """Owns the three namespaces and every process started in them."""

    def __init__(self, tag="lab"):
        n = next(_lab_counter)
        base = f"{NAMESPACE_PREFIX}{os.getpid()}-{n}"
        self.client = f"{base}-c"
        self.router = f"{base}-r"
        self.server = f"{base}-s"
        self.tag = tag
        self._procs = []
        self._up = False

    # -- setup and teardown -------------------------------------------------

    def up(self, redirect=True):
        try:
            self._create()
            if redirect:
                self.add_redirect()
        except BaseException:
            self.down()
            raise
        return self

    def _create(self):
        c, r, s = self.client, self.router, self.server
        for ns in (c, r, s):
            run(["ip", "netns", "add", ns])
        self._up = True
        # The veth pairs are created inside the router's namespace, so no name
        # is ever taken in the host's namespace.
        run(["ip", "-n", r, "link", "add", "to-client", "type", "veth",
             "peer", "name", "eth0", "netns", c])
        run(["ip", "-n", r, "link", "add", "to-server", "type", "veth",
             "peer", "name", "eth0", "netns", s])
        for ns in (c, r, s):
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        run(["ip", "-n", c, "addr", "add", f"{CLIENT_ADDR}/24", "dev", "eth0"])
        run(["ip", "-n", c, "link", "set", "eth0", "up"])
        run(["ip", "-n", c, "route", "add", "default", "via", ROUTER_CLIENT_ADDR])
        run(["ip", "-n", r, "addr", "add", f"{ROUTER_CLIENT_ADDR}/24", "dev", "to-client"])
        run(["ip", "-n", r, "addr", "add", f"{ROUTER_SERVER_ADDR}/24", "dev", "to-server"])
        run(["ip", "-n", r, "link", "set", "to-client", "up"])
        run(["ip", "-n", r, "link", "set", "to-server", "up"])
        run(["ip", "-n", s, "addr", "add", f"{SERVER_ADDR}/24", "dev", "eth0"])
        run(["ip", "-n", s, "link", "set", "eth0", "up"])
        run(["ip", "-n", s, "route", "add", "default", "via", ROUTER_SERVER_ADDR])
        # The refusing address belongs to the server host but has no listener,
        # so a connection to it is answered with a reset.
        run(["ip", "-n", s, "addr", "add", f"{SERVER_REFUSING_ADDR}/32", "dev", "eth0"])
        self.exec(r, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])

    def add_redirect(self, dport=80, port=PROXY_PORT):
        self._redirect("-A", dport, port)

    def remove_redirect(self, dport=80, port=PROXY_PORT):
        self._redirect("-D", dport, port)

    def _redirect(self, op, dport, port):
        self.exec(self.router, [iptables_command(), "-t", "nat", op, "PREROUTING",
                                "-p", "tcp", "--dport", str(dport), "-j", "REDIRECT",
                                "--to-ports", str(port)])

    def down(self):
        for proc in reversed(self._procs):
            stop_process(proc)
        self._procs.clear()
        if self._up:
            for ns in (self.client, self.router, self.server):
                kill_namespace_processes(ns)
                run(["ip", "netns", "del", ns], check=False)
            self._up = False

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()

    # -- running things inside the lab --------------------------------------

    def exec(self, ns, argv, timeout=COMMAND_TIMEOUT_S, check=True, **kwargs):
        return run(["ip", "netns", "exec", ns] + list(argv), timeout=timeout,
                   check=check, **kwargs)

    def popen(self, ns, argv, **kwargs):
        """Starts a process in ns; `ip netns exec` replaces itself with the
        program, so the returned pid is the program's own."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        proc = subprocess.Popen(["ip", "netns", "exec", ns] + list(argv), **kwargs)
        self._procs.append(proc)
        return proc

    def forget(self, proc):
        if proc in self._procs:
            self._procs.remove(proc)

    def socket_in(self, ns, family=socket.AF_INET, kind=socket.SOCK_STREAM):
        return in_netns(ns, lambda: socket.socket(family, kind))

    def client_socket(self):
        return self.socket_in(self.client)

    def connect(self, addr=SERVER_ADDR, port=80, timeout_s=10):
        """A TCP connection from the client namespace, as a browser opens one."""
        sock = self.client_socket()
        sock.settimeout(timeout_s)
        try:
            sock.connect((addr, port))
        except BaseException:
            sock.close()
            raise
        return sock

    def curl(self, *args, timeout=60):
        """curl in the client namespace; host names resolve to the server."""
        return self.exec(self.client, ["curl", "-sS", "--max-time", str(timeout - 5)]
                         + list(args), timeout=timeout, check=False)


def stop_process(proc, sig=signal.SIGTERM, timeout_s=10):
    """Stops one process we started: the signal first, then SIGKILL."""
    if proc.poll() is not None:
        return proc.returncode
    try:
        proc.send_signal(sig)
        return proc.wait(timeout=timeout_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait(timeout=timeout_s)


def kill_namespace_processes(ns):
    """Ends whatever is still running inside a namespace about to be deleted
    (processes of the lab only: `ip netns pids` lists exactly those)."""
    res = run(["ip", "netns", "pids", ns], check=False)
    for pid in res.stdout.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass


def cleanup_stale_namespaces():
    """Deletes lab namespaces left behind by an earlier run that was killed
    (their creating process no longer exists)."""
    res = run(["ip", "netns", "list"], check=False)
    for line in res.stdout.decode().splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(NAMESPACE_PREFIX):
            continue
        try:
            owner = int(name[len(NAMESPACE_PREFIX):].split("-")[0])
        except ValueError:
            continue
        if owner == os.getpid() or os.path.exists(f"/proc/{owner}"):
            continue
        kill_namespace_processes(name)
        run(["ip", "netns", "del", name], check=False)
