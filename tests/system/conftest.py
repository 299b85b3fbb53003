"""Shared fixtures of the black-box tests: a network namespace of the test's
own (so the service can bind 80 and 443 and name resolution is ours) and the
service started in a temporary working directory inside it."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import time
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("LISTA_BIN", ROOT / "build" / "release" / "lista-compras"))
HOST = os.environ.get("LISTA_TEST_HOST", "compras.example.org")


class Netns:
    """A network namespace with loopback up and its own hosts file."""

    def __init__(self, hosts=()):
        self.name = "lt" + uuid.uuid4().hex[:10]
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
        self.etc = pathlib.Path("/etc/netns") / self.name
        self.etc.mkdir(parents=True, exist_ok=True)
        lines = ["127.0.0.1 localhost", "::1 localhost"]
        lines += [f"127.0.0.1 {h}" for h in hosts]
        (self.etc / "hosts").write_text("\n".join(lines) + "\n")

    def cmd(self, *args):
        return ["ip", "netns", "exec", self.name, *args]

    def run(self, *args, **kw):
        return subprocess.run(self.cmd(*args), **kw)

    def close(self):
        pids = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), 9)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run(["ip", "netns", "del", self.name], check=False)
        shutil.rmtree(self.etc, ignore_errors=True)


@pytest.fixture
def netns():
    ns = Netns(hosts=[HOST])
    try:
        yield ns
    finally:
        ns.close()


@pytest.fixture
def workdir():
    d = tempfile.mkdtemp(prefix="lista-")
    try:
        yield pathlib.Path(d)
    finally:
        shutil.rmtree(d, ignore_errors=True)


class Service:
    """The real executable running in a namespace, with its output captured."""

    def __init__(self, ns, cwd, binary=BIN, env=None, user=None):
        self.cwd = pathlib.Path(cwd)
        self.out_path = self.cwd.parent / (self.cwd.name + ".stdout")
        self.err_path = self.cwd.parent / (self.cwd.name + ".stderr")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        cmd = ns.cmd(str(binary))
        if user:
            cmd = ns.cmd("setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", str(binary))
        full_env = dict(os.environ)
        full_env.setdefault("TZ", "UTC")
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(cmd, cwd=cwd, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL, env=full_env)

    def stdout(self):
        return self.out_path.read_bytes()

    def stderr(self):
        return self.err_path.read_bytes()

    def wait_for_output(self, needle: bytes, timeout=10.0, stream="stdout"):
        deadline = time.time() + timeout
        while time.time() < deadline:
            data = self.stdout() if stream == "stdout" else self.stderr()
            if needle in data:
                return data
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        data = self.stdout() if stream == "stdout" else self.stderr()
        if needle in data:
            return data
        raise AssertionError(f"{needle!r} not seen on {stream}: {data!r}")

    def wait_listening(self, ns, port=443, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            r = ns.run("ss", "-Hltn", f"sport = :{port}", capture_output=True, text=True)
            if r.stdout.strip():
                return
            if self.proc.poll() is not None:
                raise AssertionError(f"service exited {self.proc.returncode}: {self.stdout()!r} {self.stderr()!r}")
            time.sleep(0.02)
        raise AssertionError(f"port {port} not listening")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self._out.close()
        self._err.close()


@pytest.fixture
def service_factory(netns):
    started = []

    def start(cwd, **kw):
        s = Service(netns, cwd, **kw)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()
