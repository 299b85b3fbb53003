"""Automatic certificates end to end, the slower and stranger paths: a failed
attempt and the pause that follows it, renewal of a short-lived certificate
while requests go on, http-01 when tls-alpn-01 cannot work, the port-80
redirects and refusals through real clients, and how certs/ is written."""
import calendar
import json
import pathlib
import re
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

from certs import populate_cache
from conftest import HOST, Netns, Service
from pebble import DNS_MGMT_PORT, Testbed
from test_acme import (ALERT, blocks, check_cache_entry, curl, handshake_errors, openssl, s_client,
                       serial, start_service, to_pem, verify_chain)

ACCOUNT_ENTRY = "acme_account+key"
SHIM_PORT = 5002
DEAD_TLS_PORT = 5003  # nothing listens there: every tls-alpn-01 validation fails
UNREACHABLE = "192.0.2.1"  # TEST-NET-1: no route inside the namespace

# pebble validates http-01 with "Host: name:port", which the port-80 handler
# refuses by design (the production authority sends the bare name). This
# forwarder sits on pebble's http-01 port, sends the bare name to port 80 and
# records what it saw and what came back, one JSON line per request.
SHIM = r"""
import http.client, http.server, json, sys
port, log = int(sys.argv[1]), sys.argv[2]

class Forward(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        sent_host = self.headers.get("Host", "")
        bare = sent_host.rsplit(":", 1)[0]
        conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=30)
        conn.request("GET", self.path, headers={"Host": bare, "Connection": "close"})
        r = conn.getresponse()
        body = r.read()
        with open(log, "a") as f:
            f.write(json.dumps({"host": sent_host, "path": self.path, "status": r.status,
                                "type": r.getheader("Content-Type"),
                                "body": body.decode("latin-1")}) + "\n")
        self.send_response(r.status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer(("127.0.0.1", port), Forward).serve_forever()
"""


class ConfiguredBed(Testbed):
    """A Testbed whose pebble configuration gets extra keys (validity, ports...)."""

    __test__ = False

    def __init__(self, config=None, **kw):
        self._extra_config = dict(config or {})
        super().__init__(hosts=[HOST], **kw)

    def _write_config(self):
        super()._write_config()
        path = self.state / "pebble-config.json"
        data = json.loads(path.read_text())
        data["pebble"].update(self._extra_config)
        path.write_text(json.dumps(data, indent=2))

    def dns(self, op, **body):
        """Drives the mock DNS server's management API (add-a, clear-a, ...)."""
        r = self.run("curl", "-sS", "--fail", "--max-time", "10", "-d", json.dumps(body),
                     f"http://127.0.0.1:{DNS_MGMT_PORT}/{op}", capture_output=True, timeout=20)
        assert r.returncode == 0, (op, r.stderr)

    def order_posts(self):
        return self.pebble_log_text().count("POST /order-plz")


def wait_until(cond, timeout, what, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.monotonic()))


def cert_dates(cert_body):
    """(notBefore, notAfter) of a certificate, as Unix times."""
    out = openssl("x509", "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601",
                  data=to_pem(cert_body)).decode()
    found = dict(line.split("=", 1) for line in out.split("\n") if "=" in line)

    def parse(v):
        return calendar.timegm(time.strptime(v.strip(), "%Y-%m-%d %H:%M:%SZ"))

    return parse(found["notBefore"]), parse(found["notAfter"])


def public_key(cert_body):
    return openssl("x509", "-noout", "-pubkey", data=to_pem(cert_body))


def cache_names(workdir):
    return sorted(p.name for p in (workdir / "certs").iterdir())


def assert_cache_files_private(workdir, dir_mode=0o700):
    certs = workdir / "certs"
    assert stat.S_IMODE(certs.stat().st_mode) == dir_mode, oct(certs.stat().st_mode)
    for p in certs.iterdir():
        assert p.is_file(), p
        assert stat.S_IMODE(p.stat().st_mode) == 0o600, (p.name, oct(p.stat().st_mode))


def wait_settled_cache(workdir, expected):
    """Challenge responses are removed in the background once an attempt ends;
    then certs/ holds exactly the expected entries: no temporary files left."""
    wait_until(lambda: cache_names(workdir) == sorted(expected), 20,
               f"certs/ to hold exactly {sorted(expected)}, not {cache_names(workdir)}")


def stop_service(svc):
    """Stops the service and removes the output files it leaves next to its working directory."""
    svc.stop()
    for path in (svc.out_path, svc.err_path):
        path.unlink(missing_ok=True)


def handshake_lines(svc):
    return [l for l in svc.stderr().split(b"\n") if b"http: TLS handshake error from 127.0.0.1:" in l]


# --- a failed attempt ---------------------------------------------------------


def test_failed_attempt_refuses_the_name_for_a_minute_then_tries_again():
    """The authority cannot reach the name (its DNS points at an unroutable
    address): the attempt fails, the pair is refused at once for 60 s even after
    the cause is gone, and the first handshake after that obtains a certificate.
    certs/ exists beforehand with its own mode, which the writes keep."""
    bed = ConfiguredBed()
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="lista-"))
    svc = None
    try:
        (workdir / "certs").mkdir(mode=0o750)
        (workdir / "certs").chmod(0o750)
        bed.dns("add-a", host=HOST, addresses=[UNREACHABLE])
        svc = start_service(bed, workdir)

        t0 = time.monotonic()
        chain, out = s_client(bed)
        t1 = time.monotonic()
        assert chain == [], out
        assert ALERT in out, out
        wait_until(lambda: handshake_errors(svc) == 1, 10, "the handshake error line")
        line = handshake_lines(svc)[-1]
        assert f'"{HOST}"'.encode() in line, line
        assert UNREACHABLE.encode() in line, line  # the authority's reason comes through
        failed_orders = bed.orders()
        assert failed_orders >= 1, bed.pebble_log_text()
        assert t1 - t0 < 30, "the failing attempt should end quickly: the address is unroutable"

        # At once, with no new order.
        chain, out = s_client(bed)
        assert chain == [] and ALERT in out, out
        assert time.monotonic() - t1 < 10
        # Fixing the cause does not end the pause.
        bed.dns("clear-a", host=HOST)
        chain, out = s_client(bed)
        assert chain == [] and ALERT in out, out
        # Still refused well into the minute (the failure came after t0).
        sleep_until(t0 + 45)
        chain, out = s_client(bed)
        assert chain == [] and ALERT in out, out
        wait_until(lambda: handshake_errors(svc) == 4, 10, "one error line per refused handshake")
        assert all(f'"{HOST}"'.encode() in l for l in handshake_lines(svc)), svc.stderr()
        assert bed.orders() == failed_orders, bed.pebble_log_text()

        # The attempt ended before t1: a minute after that the next handshake tries again.
        sleep_until(t1 + 62)
        chain, out = s_client(bed)
        assert chain, out
        verify_chain(bed, chain)
        assert bed.orders() == failed_orders + 1, bed.pebble_log_text()
        assert handshake_errors(svc) == 4, svc.stderr()
        # An existing directory keeps its permissions.
        assert stat.S_IMODE((workdir / "certs").stat().st_mode) == 0o750
        wait_settled_cache(workdir, [ACCOUNT_ENTRY, HOST])
        assert_cache_files_private(workdir, dir_mode=0o750)
        assert [b for _, b in blocks((workdir / "certs" / HOST).read_bytes())][1:] == chain
    finally:
        if svc:
            stop_service(svc)
        bed.close()
        shutil.rmtree(workdir, ignore_errors=True)


# --- http-01 through a forwarder, then renewal ---------------------------------


class Shimmed:
    def __init__(self, bed, workdir, shim_log):
        self.bed, self.workdir, self.shim_log = bed, workdir, shim_log
        self.svc = None

    def shim_requests(self):
        if not self.shim_log.exists():
            return []
        return [json.loads(l) for l in self.shim_log.read_text().splitlines() if l.strip()]


@pytest.fixture(scope="module")
def shimmed():
    """pebble issuing 90-second certificates, validating tls-alpn-01 on a port
    where nothing listens and http-01 through the forwarder; the service in a
    working directory without certs/."""
    bed = ConfiguredBed(config={"httpPort": SHIM_PORT, "tlsPort": DEAD_TLS_PORT,
                                "certificateValidityPeriod": 90})
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="lista-"))
    run = Shimmed(bed, workdir, bed.state / "shim.jsonl")
    shim = None
    try:
        with open(bed.state / "shim.err", "wb") as err:
            shim = subprocess.Popen(bed.cmd("/usr/bin/python3", "-c", SHIM, SHIM_PORT, run.shim_log),
                                    stdin=subprocess.DEVNULL, stderr=err)
        wait_until(lambda: bed._listening("tcp", SHIM_PORT), 10, "the forwarder")
        run.svc = start_service(bed, workdir)
        yield run
    finally:
        if run.svc:
            stop_service(run.svc)
        if shim:
            shim.kill()
            shim.wait(timeout=10)
        bed.close()
        shutil.rmtree(workdir, ignore_errors=True)


def test_http01_is_tried_on_a_new_order_when_tls_alpn01_fails(shimmed):
    bed, workdir = shimmed.bed, shimmed.workdir
    assert not (workdir / "certs").exists()
    assert curl(bed, "/productos") == b'{"productos":null}\n'
    chain, out = s_client(bed)
    assert chain, out
    verify_chain(bed, chain)
    # First order: tls-alpn-01 at the dead port fails; second order: http-01.
    assert bed.orders() == 2, bed.pebble_log_text()
    log = bed.pebble_log_text()
    assert log.count("set INVALID by invalid authz") == 1, log
    assert f"Attempting to validate w/ HTTP: http://{HOST}:{SHIM_PORT}/.well-known/acme-challenge/" in log
    seen = shimmed.shim_requests()
    assert len(seen) >= 1, seen
    for r in seen:
        assert r["host"] == f"{HOST}:{SHIM_PORT}"
        assert r["path"].startswith("/.well-known/acme-challenge/")
        assert r["status"] == 200, r
        assert r["type"] == "text/plain; charset=utf-8", r
        token = r["path"].rsplit("/", 1)[1]
        # The key authorisation: the token, a dot, the account key's thumbprint.
        assert re.fullmatch(re.escape(token) + r"\.[A-Za-z0-9_-]{43}", r["body"]), r
    assert handshake_errors(shimmed.svc) == 0, shimmed.svc.stderr()

    # certs/ made owner-only, entries 0600, challenge responses and temporary files gone.
    wait_settled_cache(workdir, [ACCOUNT_ENTRY, HOST])
    assert_cache_files_private(workdir)
    check_cache_entry(workdir, HOST, chain)
    # Once the attempt is over the token is no longer answered.
    token_path = seen[0]["path"]

    def answer_gone():
        r = bed.run("curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", f"Host: {HOST}",
                    f"http://127.0.0.1:80{token_path}", capture_output=True, text=True, timeout=30)
        return r.stdout == "404"

    wait_until(answer_gone, 20, "the challenge response to be withdrawn")


def test_short_lived_certificate_is_renewed_while_requests_go_on(shimmed):
    bed, workdir, svc = shimmed.bed, shimmed.workdir, shimmed.svc
    first, out = s_client(bed)
    assert first, out
    not_before, not_after = cert_dates(first[0])
    lifetime = not_after - not_before
    assert 80 <= lifetime <= 100, lifetime
    due = not_after - lifetime / 3  # renewal starts here plus under a tenth of the threshold
    first_serial = serial(first[0])
    orders_before = bed.orders()

    requests = 0
    renewed = None
    while time.time() < not_after + 5:
        assert curl(bed, "/productos", timeout=30) == b'{"productos":null}\n'
        requests += 1
        chain, out = s_client(bed, timeout=30)
        assert chain, out
        if serial(chain[0]) != first_serial:
            renewed, seen_at = chain, time.time()
            break
        time.sleep(0.5)
    assert renewed, f"no new certificate by not-after ({requests} requests made)"
    assert seen_at >= due - 1, (seen_at, due)
    assert requests >= 10
    verify_chain(bed, renewed)
    assert public_key(renewed[0]) == public_key(first[0])  # renewed with the same key
    assert bed.orders() > orders_before
    new_before, new_after = cert_dates(renewed[0])
    assert new_after > not_after

    # The renewed chain replaced the entry in certs/, atomically and privately.
    wait_until(lambda: [b for _, b in blocks((workdir / "certs" / HOST).read_bytes())][1:] == renewed, 10,
               "the renewed chain in certs/")
    check_cache_entry(workdir, HOST, renewed)
    wait_settled_cache(workdir, [ACCOUNT_ENTRY, HOST])
    assert_cache_files_private(workdir)

    # Same process all along, nothing refused, and clients keep working.
    assert svc.proc.poll() is None
    assert handshake_errors(svc) == 0, svc.stderr()
    assert curl(bed, "/productos") == b'{"productos":null}\n'


# --- port 80 through real clients ------------------------------------------------

REDIRECT_BODY = '<a href="{}">Found</a>.\n\n'

RAW_CLIENT = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", 80), timeout=10)
s.sendall(bytes.fromhex(sys.argv[1]))
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.buffer.write(data)
"""


def parse_reply(raw: bytes):
    """(status, {lower-case name: value}, body) of one HTTP/1.x reply."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip()
    return status, headers, body


@pytest.fixture(scope="module")
def port80():
    """The service on ports 80 and 443 with certificates already in certs/
    (the authority is never needed)."""
    ns = Netns(hosts=[HOST])
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="lista-"))
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ca-"))
    svc = None
    try:
        populate_cache(workdir, HOST, scratch)
        svc = Service(ns, workdir)
        svc.wait_listening(ns, 80)
        svc.wait_listening(ns, 443)
        yield ns, workdir, svc
    finally:
        if svc:
            stop_service(svc)
        ns.close()
        shutil.rmtree(workdir, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)


def curl80(ns, path, host, *args):
    r = ns.run("curl", "-sS", "-i", "--path-as-is", "--max-time", "30", "-H", f"Host: {host}", *args,
               f"http://127.0.0.1:80{path}", capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return parse_reply(r.stdout)


def raw80(ns, request: bytes):
    r = ns.run("/usr/bin/python3", "-c", RAW_CLIENT, request.hex(), capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return parse_reply(r.stdout)


@pytest.mark.parametrize("method,path,host,location", [
    ("GET", "/a%20b?x=1", HOST, f"https://{HOST}/a%20b?x=1"),
    ("GET", "/a%20b?x=1", f"{HOST}:8080", f"https://{HOST}:443/a%20b?x=1"),
    ("GET", "/a%20b?x=1", "[::1]:8080", "https://[::1]:443/a%20b?x=1"),
    ("GET", "/productos", HOST, f"https://{HOST}/productos"),
    ("GET", "/.well-known/acme-challenge", HOST, f"https://{HOST}/.well-known/acme-challenge"),
    ("GET", "/.well-known/acme-challengeX/t", HOST, f"https://{HOST}/.well-known/acme-challengeX/t"),
    ("HEAD", "/a%20b?x=1", HOST, f"https://{HOST}/a%20b?x=1"),
], ids=["plain", "port", "ipv6-port", "api-path", "challenge-dir-no-slash", "challenge-lookalike", "head"])
def test_port80_redirects_get_and_head_to_https(port80, method, path, host, location):
    ns = port80[0]
    extra = ("-I",) if method == "HEAD" else ()
    status, headers, body = curl80(ns, path, host, *extra)
    assert status == 302
    assert headers["location"] == location.encode()
    assert headers["content-type"] == b"text/html; charset=utf-8"
    if method == "HEAD":
        assert body == b""
    else:
        assert body == REDIRECT_BODY.format(location).encode()
        assert headers["content-length"] == str(len(body)).encode()


@pytest.mark.parametrize("target,location,href", [
    # bytes above 0x7F in path and query: escaped in Location in lower case, as sent in the body
    (b"/caf\xc3\xa9?q=\xc3\xa9", b"/caf%c3%a9?q=%c3%a9", b"/caf\xc3\xa9?q=\xc3\xa9"),
    # the five HTML characters: as sent in Location, entities in the body
    (b"/x?a=1&b='<\">", b"/x?a=1&b='<\">", b"/x?a=1&amp;b=&#39;&lt;&#34;&gt;"),
    # a "?" with nothing after it is kept; a fragment never is
    (b"/p?", b"/p?", b"/p?"),
    (b"/p?y=1#frag", b"/p?y=1", b"/p?y=1"),
], ids=["high-bytes", "html-characters", "empty-query", "fragment"])
def test_port80_redirect_target_escaping(port80, target, location, href):
    ns = port80[0]
    request = b"GET " + target + b" HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\nConnection: close\r\n\r\n"
    status, headers, body = raw80(ns, request)
    assert status == 302, body
    assert headers["location"] == b"https://" + HOST.encode() + location
    assert body == b'<a href="https://' + HOST.encode() + href + b'">Found</a>.\n\n'


@pytest.mark.parametrize("method,path,host,status,text", [
    ("POST", "/insertar", HOST, 400, "Use HTTPS"),
    ("PUT", "/lista", HOST, 400, "Use HTTPS"),
    ("DELETE", "/", HOST, 400, "Use HTTPS"),
    ("GET", "/.well-known/acme-challenge/tok", HOST.upper(), 403, f'"{HOST.upper()}"'),
    ("GET", "/.well-known/acme-challenge/tok", f"{HOST}:80", 403, f'"{HOST}:80"'),
    ("GET", "/.well-known/acme-challenge/tok", "otro.example.org", 403, '"otro.example.org"'),
    ("GET", "/.well-known/acme-challenge%2Ftok", HOST.upper(), 403, f'"{HOST.upper()}"'),
    ("GET", "/.well-known/acme-challenge/tok", HOST, 404, None),
    ("POST", "/.well-known/acme-challenge/tok", HOST, 404, None),
    ("GET", "/.well-known/acme-challenge/..%2F" + HOST, HOST, 404, None),
], ids=["post", "put", "delete", "challenge-upper-host", "challenge-host-port", "challenge-other-host",
        "challenge-escaped-slash", "unknown-token", "challenge-post", "challenge-traversal"])
def test_port80_refusals(port80, method, path, host, status, text):
    ns, workdir, _ = port80
    args = ("-X", method, "-d", "x=1") if method in ("POST", "PUT") else ("-X", method)
    got, headers, body = curl80(ns, path, host, *args)
    assert got == status, body
    assert headers["content-type"] == b"text/plain; charset=utf-8"
    assert body.endswith(b"\n")
    if text == "Use HTTPS":
        assert body == b"Use HTTPS\n"
    elif text is not None:
        assert text.encode() in body, body
    assert b"PRIVATE KEY" not in body and b"CERTIFICATE" not in body
    assert "location" not in headers
