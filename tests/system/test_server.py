"""The HTTPS and HTTP server core, black-box: TLS with ALPN, HTTP/1.1 and
HTTP/2 framing, the router's redirects, plain HTTP on the TLS port, and the
fatal start-up failures."""
import json
import re
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import threading
import time
import pathlib

import pytest

from certs import populate_cache
from conftest import HOST


@pytest.fixture
def https(netns, workdir, service_factory):
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ca-"))
    ca = populate_cache(workdir, HOST, scratch)
    (workdir / "hola.txt").write_text("hola\n")
    svc = service_factory(workdir)
    svc.wait_listening(netns, 443)
    svc.wait_listening(netns, 80)

    class H:
        pass

    h = H()
    h.ns, h.workdir, h.ca, h.svc = netns, workdir, ca, svc

    def curl(*args, check=True):
        cmd = netns.cmd("curl", "-sS", "--max-time", "20", "--cacert", str(ca), *args)
        r = subprocess.run(cmd, capture_output=True)
        if check:
            assert r.returncode == 0, r.stderr
        return r

    def py(code, timeout=30):
        """Runs Python code inside the namespace (raw sockets, python3-h2)."""
        r = subprocess.run(netns.cmd("/usr/bin/python3", "-c", code), capture_output=True, timeout=timeout,
                           env={"CA": str(ca), "HOST": HOST, "PYTHONPATH": str(pathlib.Path(__file__).parent)})
        assert r.returncode == 0, r.stderr.decode()
        return r.stdout

    h.curl, h.py = curl, py
    yield h


def url(path):
    return f"https://{HOST}{path}"


def test_alpn_chooses_the_protocol(https):
    for flag, version in (("--http2", "2"), ("--http1.1", "1.1"), ("--no-alpn", "1.1")):
        r = https.curl(flag, "-o", "/dev/null", "-w", "%{http_version} %{http_code}", url("/productos"))
        assert r.stdout.decode() == f"{version} 200", flag


def test_acme_tls_alpn_closes_after_handshake_and_refusals_are_logged(https):
    # Offering only acme-tls/1 for a name with no pending challenge is refused.
    r = subprocess.run(https.ns.cmd("openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", HOST,
                                    "-alpn", "acme-tls/1"), input=b"", capture_output=True, timeout=20)
    assert b"alert internal error" in r.stdout + r.stderr
    # No server name: refused with internal_error, and logged.
    r = subprocess.run(https.ns.cmd("openssl", "s_client", "-connect", "127.0.0.1:443", "-noservername"),
                       input=b"", capture_output=True, timeout=20)
    assert b"alert internal error" in r.stdout + r.stderr
    # Another host name: refused too.
    r = subprocess.run(https.ns.cmd("openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", "otro.example.org"),
                       input=b"", capture_output=True, timeout=20)
    assert b"alert internal error" in r.stdout + r.stderr
    err = https.svc.wait_for_output(b"otro.example.org", stream="stderr")
    lines = [l for l in err.split(b"\n") if b"http: TLS handshake error from 127.0.0.1:" in l]
    assert len(lines) >= 3, err
    assert all(l[:4].isdigit() and l[4:5] == b"/" for l in lines)


def test_plain_http_on_the_tls_port_gets_the_bare_reply(https):
    out = https.py(
        "import socket; s=socket.create_connection(('127.0.0.1',443)); s.sendall(b'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n');"
        "d=b''\nwhile True:\n  c=s.recv(4096)\n  if not c: break\n  d+=c\nimport sys; sys.stdout.buffer.write(d)")
    assert out == b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"
    https.svc.wait_for_output(b"client sent an HTTP request to an HTTPS server", stream="stderr")


def session_ticket_bytes(text):
    """The length of the ticket in `openssl sess_id -text` output (its hex dump)."""
    dump = text.split("TLS session ticket:", 1)[1]
    rows = re.findall(r"^\s*[0-9a-f]{4} - ((?:[0-9a-f]{2}[ -])*[0-9a-f]{2})", dump, re.M)
    return sum(len(re.findall(r"[0-9a-f]{2}", row)) for row in rows)


@pytest.mark.parametrize("version", ["-tls1_3", "-tls1_2"])
def test_sessions_resume_from_the_servers_cache(https, version):
    """A client resumes its session, and what it holds is only a handle: the
    session's secrets stay in the service's cache, never sealed into a ticket."""
    sess = https.workdir / f"sess{version}.pem"
    request = f"GET /hola.txt HTTP/1.0\r\nHost: {HOST}\r\n\r\n".encode()

    def connect(*args):
        r = subprocess.run(https.ns.cmd("openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", HOST,
                                        "-CAfile", str(https.ca), "-ign_eof", version, *args),
                           input=request, capture_output=True, timeout=20)
        return r.stdout.decode(errors="replace")

    first = connect("-sess_out", str(sess))
    assert "New, TLSv1." in first and "hola" in first, first
    # One ticket per connection: each one is a session the cache must hold.
    assert first.count("New Session Ticket arrived") == (1 if version == "-tls1_3" else 0), first
    held = subprocess.run(["openssl", "sess_id", "-in", str(sess), "-noout", "-text"], capture_output=True, text=True,
                          check=True).stdout
    if version == "-tls1_3":
        # The ticket names a session in the cache: as long as a session ID.
        assert 0 < session_ticket_bytes(held) <= 32, held
    else:
        assert "TLS session ticket:" not in held, held
        assert "Session-ID: " in held and "Session-ID: \n" not in held, held
    again = connect("-sess_in", str(sess))
    assert "Reused, TLSv1." in again and "hola" in again, again


RAW_CLIENT = r'''
import os, socket, ssl, sys
ctx = ssl.create_default_context(cafile=os.environ["CA"])
ctx.set_alpn_protocols(["http/1.1"])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", 443)), server_hostname=os.environ["HOST"])
def exchange(data, until_close=False, expect=1):
    s.sendall(data)
    s.settimeout(10)
    buf = b""
    while True:
        try:
            c = s.recv(65536)
        except socket.timeout:
            break
        if not c:
            break
        buf += c
        if not until_close and buf.count(b"HTTP/1.1 ") >= expect and complete(buf, expect):
            break
    return buf
def complete(buf, expect):
    # Enough for these tests: every reply announced so far is whole.
    parts = buf.split(b"HTTP/1.1 ")[1:]
    if len(parts) < expect: return False
    last = b"HTTP/1.1 " + parts[-1]
    head, _, body = last.partition(b"\r\n\r\n")
    if not _: return False
    h = head.lower()
    if b"transfer-encoding: chunked" in h: return body.endswith(b"0\r\n\r\n")
    for line in h.split(b"\r\n"):
        if line.startswith(b"content-length:"):
            return len(body) >= int(line.split(b":")[1])
    return True
'''


def raw(https, script):
    return https.py(RAW_CLIENT + script)


def test_keep_alive_pipelining_and_head(https):
    out = raw(https, r'''
reqs = (b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        b"HEAD /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        b"GET /productos HTTP/1.1\r\nHost: x\r\n\r\n")
sys.stdout.buffer.write(exchange(reqs, expect=3))
''')
    replies = out.split(b"HTTP/1.1 ")[1:]
    assert len(replies) == 3, out
    assert replies[0].startswith(b"200 OK") and replies[0].endswith(b"\r\n\r\nhola\n")
    assert b"Content-Length: 5" in replies[1] and replies[1].endswith(b"\r\n\r\n")
    assert replies[2].endswith(b'{"productos":null}\n')
    for r in replies:
        assert b"\r\nDate: " in r


def test_request_bodies_chunked_and_expect_continue(https):
    out = raw(https, r'''
body = b'{"producto":"pan","cantidad":2}'
chunked = b"POST /insertar HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + \
    b"%x\r\n" % 5 + body[:5] + b"\r\n" + b"%x\r\n" % (len(body) - 5) + body[5:] + b"\r\n0\r\n\r\n"
sys.stdout.buffer.write(exchange(chunked))
s.sendall(b"POST /insertar HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
s.settimeout(10)
cont = s.recv(100)
sys.stdout.buffer.write(b"|" + cont + b"|")
sys.stdout.buffer.write(exchange(body))
''')
    assert out.count(b"HTTP/1.1 200 OK") == 2, out
    assert b"|HTTP/1.1 100 Continue\r\n\r\n|" in out
    assert b"Content-Type: text/plain; charset=utf-8" in out
    con = sqlite3.connect(https.workdir / "base_de_Datos.db")
    assert con.execute("select nombre, cantidad from productos").fetchall() == [("pan", 2), ("pan", 2)]


def test_reply_buffer_boundary(https):
    # The list body crosses 2048 bytes (HTTP/1.1 buffer) and 4096 (HTTP/2).
    con = sqlite3.connect(https.workdir / "base_de_Datos.db")
    def body_len(n):
        return len(json.dumps({"productos": [{"id": i + 1, "fecha": "2025-03-09T17:05:03+01:00", "nombre": "x" * 10,
                                              "cantidad": 1} for i in range(n)]}, separators=(",", ":"))) + 1
    n_small = max(n for n in range(1, 60) if body_len(n) <= 2048)
    rows = [(i + 1, "2025-03-09 17:05:03+01:00", "x" * 10, 1) for i in range(n_small)]
    con.executemany("INSERT INTO productos VALUES (?,?,?,?)", rows)
    con.commit()
    r = https.curl("--http1.1", "-D", "-", "-o", "/dev/null", url("/productos")).stdout.lower()
    assert b"content-length: %d" % body_len(n_small) in r and b"chunked" not in r
    con.execute("INSERT INTO productos VALUES (?,?,?,?)", (n_small + 1, "2025-03-09 17:05:03+01:00", "x" * 10, 1))
    con.commit()
    r = https.curl("--http1.1", "-D", "-", "-o", "/dev/null", url("/productos")).stdout.lower()
    assert b"transfer-encoding: chunked" in r and b"content-length" not in r
    r = https.curl("--http2", "-D", "-", "-o", "/dev/null", url("/productos")).stdout.lower()
    assert b"content-length: %d" % body_len(n_small + 1) in r  # still under 4096 over HTTP/2


def test_http2_streams_run_concurrently(https):
    out = https.py(r'''
import os, socket, ssl, time, h2.connection, h2.events, h2.config
ctx = ssl.create_default_context(cafile=os.environ["CA"])
ctx.set_alpn_protocols(["h2"])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", 443)), server_hostname=os.environ["HOST"])
assert s.selected_alpn_protocol() == "h2"
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
for i in range(10):
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, [(":method", "GET"), (":path", "/hola.txt"), (":scheme", "https"), (":authority", os.environ["HOST"])], end_stream=True)
s.sendall(c.data_to_send())
done, bodies, statuses = 0, {}, {}
while done < 10:
    data = s.recv(65536)
    assert data
    for e in c.receive_data(data):
        if isinstance(e, h2.events.ResponseReceived):
            statuses[e.stream_id] = dict(e.headers)[b":status"]
        if isinstance(e, h2.events.DataReceived):
            bodies[e.stream_id] = bodies.get(e.stream_id, b"") + e.data
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        if isinstance(e, h2.events.StreamEnded):
            done += 1
    s.sendall(c.data_to_send())
print(sorted(set(statuses.values())), sorted(set(bodies.values())))
''')
    assert out.strip() == b"[b'200'] [b'hola\\n']"


def test_a_waiting_handler_does_not_delay_other_connections(https):
    db = https.workdir / "base_de_Datos.db"
    locker = sqlite3.connect(db, timeout=0, isolation_level=None)
    locker.execute("BEGIN EXCLUSIVE")
    results = {}

    def insert():
        t = time.time()
        r = https.curl("-o", "/dev/null", "-w", "%{http_code}", "--data", '{"producto":"x","cantidad":1}', url("/insertar"), check=False)
        results["insert"] = (r.stdout, time.time() - t)

    th = threading.Thread(target=insert)
    th.start()
    time.sleep(0.5)
    t = time.time()
    r = https.curl("-o", "/dev/null", "-w", "%{http_code}", url("/hola.txt"))
    quick = time.time() - t
    th.join()
    locker.execute("ROLLBACK")
    assert r.stdout == b"200"
    assert quick < 2.0, quick
    code, took = results["insert"]
    assert code == b"500" and took > 4.0


@pytest.mark.parametrize("method,path,status,location", [
    ("GET", "//productos", 307, "/productos"),
    ("GET", "/x/../productos", 307, "/productos"),
    ("POST", "//insertar", 307, "/insertar"),
    ("GET", "/a//b%20c?q=1", 307, "/a/b%20c?q=1"),
    ("GET", "/producto%73", 200, None),
])
def test_router_redirects_and_decoded_matching(https, method, path, status, location):
    r = https.curl("-X", method, "-D", "-", "-o", "/dev/null", "--path-as-is", url(path)).stdout.decode()
    assert r.split()[1] == str(status), r
    if location:
        assert f"location: {location}\r\n" in r.lower()


def test_port_in_use_is_fatal(netns, workdir, service_factory):
    holder = subprocess.Popen(netns.cmd("/usr/bin/python3", "-c",
                                        "import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1);"
                                        "s.bind(('0.0.0.0',80)); s.listen(); time.sleep(60)"))
    try:
        time.sleep(0.5)
        svc = service_factory(workdir)
        assert svc.proc.wait(timeout=20) == 1
        err = svc.stderr().decode()
        assert "Error en servidor HTTP :80: " in err and err[4] == "/", err
        assert "Escuchando HTTP en puerto :80 (redirección y certs)...\n" in svc.stdout().decode()
    finally:
        holder.kill()
