"""A real ACME server for the tests: pebble and its mock DNS server in a
network namespace of their own, where every name resolves to 127.0.0.1 and
pebble validates http-01 on port 80 and tls-alpn-01 on port 443. The service
under test runs in the same namespace (Testbed.cmd), so its ports are the ones
pebble dials.

    with Testbed(nonce_reject=50) as bed:
        subprocess.run(bed.cmd("curl", "--cacert", bed.root_pem, ...))

Also a command line for scripts: `pebble.py up NAME STATEDIR` prints
KEY=VALUE lines and keeps running until SIGTERM, SIGINT or SIGHUP, then
tears everything down.

Needs root, iproute2, openssl, pebble and pebble-challtestsrv.
"""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

PEBBLE_BIN = os.environ.get("PEBBLE_BIN", "/usr/bin/pebble")
CTS_BIN = os.environ.get("CTS_BIN", "/usr/bin/pebble-challtestsrv")

ACME_PORT = 14000
MGMT_PORT = 15000
DNS_PORT = 8053
DNS_MGMT_PORT = 8055


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Testbed:
    """Namespace + pebble-challtestsrv + pebble. close() always undoes all of it."""

    __test__ = False  # not a test class, whatever pytest's name patterns say

    def __init__(self, hosts=("compras.example.org",), nonce_reject=0, name=None, state=None,
                 timeout=30.0, extra_env=None):
        self.name = name or "pb" + uuid.uuid4().hex[:10]
        self._own_state = state is None
        self.state = pathlib.Path(state or tempfile.mkdtemp(prefix="pebble-"))
        self.state.mkdir(parents=True, exist_ok=True)
        self.etc = pathlib.Path("/etc/netns") / self.name
        self.procs = {}
        self._logs = []
        self.directory_url = f"https://localhost:{ACME_PORT}/dir"
        self.listener_ca = self.state / "listener-ca.pem"
        self.root_pem = self.state / "pebble-root.pem"
        self.intermediate_pem = self.state / "pebble-intermediate.pem"
        self.pebble_log = self.state / "pebble.log"
        self.challtestsrv_log = self.state / "challtestsrv.log"
        try:
            self._make_netns(hosts)
            self._make_listener_cert()
            self._write_config()
            self._start(nonce_reject, extra_env or {})
            self._wait_ready(timeout)
            self.root_pem.write_bytes(self.fetch(f"https://localhost:{MGMT_PORT}/roots/0"))
            self.intermediate_pem.write_bytes(self.fetch(f"https://localhost:{MGMT_PORT}/intermediates/0"))
        except BaseException:
            self.close()
            raise

    # --- namespace -------------------------------------------------------

    def _make_netns(self, hosts):
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
        self.etc.mkdir(parents=True, exist_ok=True)
        lines = ["127.0.0.1 localhost", "::1 localhost"] + [f"127.0.0.1 {h}" for h in hosts]
        (self.etc / "hosts").write_text("\n".join(lines) + "\n")

    def cmd(self, *args):
        return ["ip", "netns", "exec", self.name, *[str(a) for a in args]]

    def run(self, *args, **kw):
        return subprocess.run(self.cmd(*args), **kw)

    # --- pebble ----------------------------------------------------------

    def _make_listener_cert(self):
        """Throwaway CA and server certificate for pebble's own HTTPS listeners."""
        d = self.state
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "listener-ca.key", "-out", "listener-ca.pem", "-days", "30",
                 "-subj", f"/CN=test listener CA ({self.name})",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "listener.key", "-out", "listener.csr", "-subj", "/CN=localhost", cwd=d)
        (d / "listener.ext").write_text(
            "subjectAltName=DNS:localhost,DNS:pebble,IP:127.0.0.1,IP:::1\n"
            "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", "listener.csr", "-CA", "listener-ca.pem", "-CAkey", "listener-ca.key",
                 "-set_serial", "0x" + os.urandom(12).hex(), "-days", "30", "-extfile", "listener.ext",
                 "-out", "listener.pem", cwd=d)

    def _write_config(self):
        config = {"pebble": {
            "listenAddress": f":{ACME_PORT}",
            "managementListenAddress": f":{MGMT_PORT}",
            "certificate": str(self.state / "listener.pem"),
            "privateKey": str(self.state / "listener.key"),
            "httpPort": 80,
            "tlsPort": 443,
            "ocspResponderURL": "",
            "externalAccountBindingRequired": False,
        }}
        (self.state / "pebble-config.json").write_text(json.dumps(config, indent=2))

    def _spawn(self, key, log, argv, env):
        f = open(log, "ab")
        self._logs.append(f)
        self.procs[key] = subprocess.Popen(self.cmd(*argv), stdin=subprocess.DEVNULL, stdout=f,
                                           stderr=subprocess.STDOUT, env=env, start_new_session=True)

    def _start(self, nonce_reject, extra_env):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PEBBLE_")}
        self._spawn("challtestsrv", self.challtestsrv_log,
                    [CTS_BIN, "-dns01", f"127.0.0.1:{DNS_PORT}", "-http01", "", "-https01", "",
                     "-tlsalpn01", "", "-management", f"127.0.0.1:{DNS_MGMT_PORT}",
                     "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""], env)
        self.pebble_env = dict(env, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT=str(nonce_reject),
                               PEBBLE_AUTHZREUSE="0", **extra_env)
        self.start_pebble()

    def start_pebble(self):
        self._spawn("pebble", self.pebble_log,
                    [PEBBLE_BIN, "-config", self.state / "pebble-config.json",
                     "-dnsserver", f"127.0.0.1:{DNS_PORT}", "-strict=false"], self.pebble_env)

    def fetch(self, url):
        """GET over pebble's verified listener, from inside the namespace."""
        code = ("import ssl,sys,urllib.request;"
                "c=ssl.create_default_context(cafile=sys.argv[2]);"
                "sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1],context=c,timeout=5).read())")
        r = self.run(sys.executable, "-c", code, url, self.listener_ca, capture_output=True, timeout=20)
        if r.returncode != 0:
            raise RuntimeError(f"GET {url} failed: {r.stderr.decode(errors='replace')}")
        return r.stdout

    def _listening(self, proto, port):
        flag = "-Hlun" if proto == "udp" else "-Hltn"
        r = self.run("ss", flag, f"sport = :{port}", capture_output=True, text=True)
        return bool(r.stdout.strip())

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for key, p in self.procs.items():
                if p.poll() is not None:
                    raise RuntimeError(f"{key} exited with {p.returncode}: {self.logs_tail()}")
            if self._listening("udp", DNS_PORT) and self._listening("tcp", ACME_PORT):
                try:
                    self.fetch(self.directory_url)
                    return
                except RuntimeError:
                    pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"pebble not ready after {timeout}s: {self.logs_tail()}")
            time.sleep(0.1)

    def logs_tail(self, n=15):
        out = []
        for log in (self.challtestsrv_log, self.pebble_log):
            if log.exists():
                out.append(f"--- {log.name}\n" + "\n".join(log.read_text(errors="replace").splitlines()[-n:]))
        return "\n".join(out)

    def pebble_log_text(self):
        return self.pebble_log.read_text(errors="replace") if self.pebble_log.exists() else ""

    def orders(self, log_text=None):
        """Number of new orders pebble has accepted (one log line per created order)."""
        text = self.pebble_log_text() if log_text is None else log_text
        return sum(1 for line in text.splitlines() if "Added order" in line)

    @staticmethod
    def _stop(p, sig=signal.SIGTERM):
        if p.poll() is None:
            try:
                p.send_signal(sig)
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)

    def stop_pebble(self):
        """Stops the ACME server only (DNS and the namespace stay)."""
        p = self.procs.pop("pebble", None)
        if p:
            self._stop(p)

    def env_lines(self):
        return {
            "ACME_TESTBED_NS": self.name,
            "ACME_DIRECTORY_URL": self.directory_url,
            "ACME_CA_BUNDLE": str(self.listener_ca),
            "PEBBLE_ROOT_PEM": str(self.root_pem),
            "PEBBLE_INTERMEDIATE_PEM": str(self.intermediate_pem),
            "PEBBLE_LOG": str(self.pebble_log),
            "CHALLTESTSRV_MGMT_URL": f"http://127.0.0.1:{DNS_MGMT_PORT}",
        }

    def close(self, keep_state=False):
        for key in ("pebble", "challtestsrv"):
            p = self.procs.pop(key, None)
            if p:
                self._stop(p)
        for f in self._logs:
            f.close()
        self._logs.clear()
        r = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True)
        for pid in r.stdout.split():  # anything a test left behind keeps the namespace alive
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        if pathlib.Path("/run/netns", self.name).exists():
            subprocess.run(["ip", "netns", "del", self.name], check=False)
        shutil.rmtree(self.etc, ignore_errors=True)
        if self._own_state and not keep_state:
            shutil.rmtree(self.state, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main(argv):
    """pebble.py up NAME STATEDIR [NONCE_REJECT]: runs until SIGTERM, SIGINT or SIGHUP."""
    if len(argv) < 4 or argv[1] != "up":
        print(main.__doc__, file=sys.stderr)
        return 2
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    signal.signal(signal.SIGHUP, lambda *_: stop.append(1))
    bed = Testbed(name=argv[2], state=argv[3], nonce_reject=int(argv[4]) if len(argv) > 4 else 0)
    try:
        for k, v in bed.env_lines().items():
            print(f"{k}={v}")
        print("READY", flush=True)
        while not stop:
            if any(p.poll() is not None for p in bed.procs.values()):
                print("pebble.py: a server exited:\n" + bed.logs_tail(), file=sys.stderr)
                return 1
            time.sleep(0.2)
    finally:
        bed.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
