"""The product endpoints, black-box over HTTP/1.1 and HTTP/2: the method
checks, the list document and its escapes, the reading rules of the insert
body (checked against the rows really stored), the fixed insert reply, the
body size limit, store failures and concurrent inserts.

The client below runs inside the test's network namespace and is shared with
test_static.py: HTTP/1.1 through http.client (several requests on one
keep-alive connection, so a reply that carries more bytes than it announces
breaks the next one) and HTTP/2 through python3-h2 (all requests as
concurrent streams of one connection)."""
import base64
import calendar
import json
import pathlib
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time

import pytest

from certs import populate_cache
from conftest import HOST

CLIENT = r'''
import base64, http.client, json, os, socket, ssl, sys, threading
import h2.config, h2.connection, h2.events, h2.exceptions

CA, HOST = os.environ["CA"], os.environ["HOST"]

def context(alpn):
    ctx = ssl.create_default_context(cafile=CA)
    ctx.set_alpn_protocols([alpn])
    return ctx

def body_of(req):
    return base64.b64decode(req["body"]) if req.get("body") is not None else None

def result(status, headers, body, error=None):
    return {"status": status, "headers": headers, "body": base64.b64encode(body).decode(), "error": error}

class H1:
    def __init__(self):
        self.conn = None

    def open(self):
        sock = socket.create_connection(("127.0.0.1", 443), timeout=60)
        c = http.client.HTTPSConnection(HOST, 443, timeout=60)
        c.sock = context("http/1.1").wrap_socket(sock, server_hostname=HOST)
        assert c.sock.selected_alpn_protocol() == "http/1.1"
        self.conn = c

    def one(self, req):
        if self.conn is None:
            self.open()
        c, body = self.conn, body_of(req)
        c.putrequest(req["method"], req["path"], skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", HOST)
        for k, v in req.get("headers", []):
            c.putheader(k, v)
        if body is not None and req.get("chunked"):
            c.putheader("Transfer-Encoding", "chunked")
        elif body is not None:
            c.putheader("Content-Length", str(len(body)))
        c.endheaders()
        error = None
        try:
            if body is not None and req.get("chunked"):
                for i in range(0, len(body), 65536):
                    part = body[i:i + 65536]
                    c.send(b"%x\r\n" % len(part) + part + b"\r\n")
                c.send(b"0\r\n\r\n")
            elif body is not None:
                c.send(body)
        except OSError as e:  # the server may answer and close before reading it all
            error = "send: %r" % e
        r = c.getresponse()
        data = r.read()
        headers = [[k.lower(), v] for k, v in r.getheaders()]
        if r.will_close:
            c.close()
            self.conn = None
        return result(r.status, headers, data, error)

def h1_seq(reqs):
    h = H1()
    return [h.one(r) for r in reqs]

def h1_parallel(reqs):
    out = [None] * len(reqs)
    def run(i):
        out[i] = H1().one(reqs[i])
    ts = [threading.Thread(target=run, args=(i,)) for i in range(len(reqs))]
    for t in ts: t.start()
    for t in ts: t.join()
    return out

def h2_all(reqs):
    sock = context("h2").wrap_socket(socket.create_connection(("127.0.0.1", 443), timeout=60), server_hostname=HOST)
    assert sock.selected_alpn_protocol() == "h2"
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    c.initiate_connection()
    c.increment_flow_control_window(1 << 30)
    sids, pending, status, headers, bodies, ended, resets = [], {}, {}, {}, {}, set(), {}
    for req in reqs:
        sid = c.get_next_available_stream_id()
        body = body_of(req)
        hs = [(":method", req["method"]), (":path", req["path"]), (":scheme", "https"), (":authority", HOST)]
        hs += [(k.lower(), v) for k, v in req.get("headers", [])]
        c.send_headers(sid, hs, end_stream=not body)
        sids.append(sid)
        bodies[sid] = b""
        if body:
            pending[sid] = body
    sock.sendall(c.data_to_send())
    while len(ended) < len(sids):
        for sid in list(pending):
            data = pending.pop(sid)
            try:
                while data and sid not in ended:
                    n = min(len(data), c.local_flow_control_window(sid), c.max_outbound_frame_size)
                    if n <= 0:
                        break
                    c.send_data(sid, data[:n], end_stream=(n == len(data)))
                    data = data[n:]
            except h2.exceptions.StreamClosedError:
                data = b""  # answered and closed before reading it all
            if data and sid not in ended:
                pending[sid] = data
        sock.sendall(c.data_to_send())
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        for e in c.receive_data(chunk):
            if isinstance(e, h2.events.ResponseReceived):
                status[e.stream_id] = int(dict(e.headers)[":status"])
                headers[e.stream_id] = [[k, v] for k, v in e.headers if not k.startswith(":")]
            elif isinstance(e, h2.events.DataReceived):
                bodies[e.stream_id] += e.data
                c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            elif isinstance(e, h2.events.StreamEnded):
                ended.add(e.stream_id)
            elif isinstance(e, h2.events.StreamReset):
                resets[e.stream_id] = e.error_code
                ended.add(e.stream_id)
        sock.sendall(c.data_to_send())
    return [result(status.get(s), headers.get(s, []), bodies[s],
                   "reset %s" % resets[s] if s in resets else None) for s in sids]

job = json.load(sys.stdin)
if job["proto"] == "h2":
    out = h2_all(job["requests"])
elif job.get("parallel"):
    out = h1_parallel(job["requests"])
else:
    out = h1_seq(job["requests"])
json.dump(out, sys.stdout)
'''

PROTOS = ("h1", "h2")


class Reply:
    def __init__(self, d):
        self.status = d["status"]
        self.headers = d["headers"]
        self.body = base64.b64decode(d["body"])
        self.error = d["error"]

    def get(self, name):
        values = [v for k, v in self.headers if k == name.lower()]
        assert len(values) <= 1, (name, values)
        return values[0] if values else None

    def __repr__(self):
        return f"Reply({self.status}, {self.headers}, {self.body[:200]!r}, {self.error})"


def req(method, path, body=None, headers=(), chunked=False):
    if isinstance(body, str):
        body = body.encode()
    return {"method": method, "path": path, "headers": [list(h) for h in headers], "chunked": chunked,
            "body": base64.b64encode(body).decode() if body is not None else None}


class Https:
    """The service with a cached certificate, and clients inside its namespace."""

    def __init__(self, ns, workdir, ca, svc):
        self.ns, self.workdir, self.ca, self.svc = ns, workdir, ca, svc
        self.db_path = workdir / "base_de_Datos.db"

    def fetch(self, proto, requests, parallel=False, timeout=180):
        job = json.dumps({"proto": proto, "parallel": parallel, "requests": requests})
        r = subprocess.run(self.ns.cmd("/usr/bin/python3", "-c", CLIENT), input=job.encode(), capture_output=True,
                           timeout=timeout, env={"CA": str(self.ca), "HOST": HOST})
        assert r.returncode == 0, r.stderr.decode()
        return [Reply(d) for d in json.loads(r.stdout)]

    def one(self, proto, method, path, **kw):
        return self.fetch(proto, [req(method, path, **kw)])[0]

    def curl(self, *args):
        r = subprocess.run(self.ns.cmd("curl", "-sS", "--max-time", "120", "--cacert", str(self.ca), *args),
                           capture_output=True)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def db(self):
        return sqlite3.connect(self.db_path, timeout=10, isolation_level=None)

    def rows(self):
        con = self.db()
        try:
            return con.execute("SELECT id, fecha, nombre, cantidad FROM productos ORDER BY id").fetchall()
        finally:
            con.close()


def start_https(netns, workdir, service_factory, user=None):
    """Starts the service in workdir with a cached certificate; with user (a
    numeric id) it runs unprivileged and owns workdir and the cache."""
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ca-"))
    ca = populate_cache(workdir, HOST, scratch)
    if user is not None:
        netns.run("sysctl", "-q", "-w", "net.ipv4.ip_unprivileged_port_start=0", check=True)
        subprocess.run(["chown", "-R", f"{user}:{user}", str(workdir)], check=True)
    svc = service_factory(workdir, user=user)
    svc.wait_listening(netns, 443)
    svc.wait_for_output(b"Escuchando")
    h = Https(netns, workdir, ca, svc)
    h.scratch = scratch
    return h


@pytest.fixture
def https(netns, workdir, service_factory):
    h = start_https(netns, workdir, service_factory)
    yield h
    shutil.rmtree(h.scratch, ignore_errors=True)


PLAIN = "text/plain; charset=utf-8"
NOT_ALLOWED = "Método no permitido\n".encode()
BAD_JSON = "Cuerpo JSON no válido.\n".encode()
OK_BODY = b'{"estado":"correcto"}'
LIST_FAILED = b"Error al abrir la base de datos.\n"


def assert_plain_error(r, status, body, head=False, why=""):
    """A plain-text error reply; HEAD gets its headers without the body."""
    assert r.status == status, (why, r)
    assert r.get("content-type") == PLAIN, (why, r)
    assert r.get("x-content-type-options") == "nosniff", (why, r)
    assert r.get("content-length") == str(len(body)), (why, r)
    assert r.get("date") is not None, (why, r)
    assert r.body == (b"" if head else body), (why, r)


# --- methods -----------------------------------------------------------------

WRONG_METHODS = [
    # (method, path, why)
    ("OPTIONS", "/productos", "a browser preflight gets no cross-origin answer"),
    ("get", "/productos", "the method comparison is case-sensitive"),
    ("POST", "/productos", "the list takes GET only"),
    ("HEAD", "/productos", "HEAD is refused like GET would not be: same headers, no body"),
    ("GET", "/insertar", "the insert takes POST only"),
    ("PUT", "/insertar", "a PUT with a valid body stores nothing"),
    ("post", "/insertar", "case-sensitive on the insert too"),
    ("HEAD", "/insertar", "405 headers without the body"),
]


@pytest.mark.parametrize("proto", PROTOS)
def test_wrong_methods_get_405_and_touch_nothing(https, proto):
    valid = '{"producto":"pan","cantidad":2}'
    reqs = [req(m, p, body=valid if m in ("PUT", "post", "POST") else None) for m, p, _ in WRONG_METHODS]
    # The last request checks that the connection is still in step after the HEAD replies.
    replies = https.fetch(proto, reqs + [req("GET", "/productos")])
    for (method, path, why), r in zip(WRONG_METHODS, replies):
        assert_plain_error(r, 405, NOT_ALLOWED, head=(method == "HEAD"), why=why)
        assert len(NOT_ALLOWED) == 21
        assert r.get("allow") is None and not any(k.startswith("access-control-") for k, _ in r.headers), why
    assert replies[-1].status == 200 and replies[-1].body == b'{"productos":null}\n'
    assert https.rows() == []
    assert b"Error" not in https.svc.stdout()


# --- the list document ---------------------------------------------------------

@pytest.mark.parametrize("proto", PROTOS)
def test_empty_table_lists_null(https, proto):
    r = https.one(proto, "GET", "/productos")
    assert r.status == 200
    assert r.body == b'{"productos":null}\n' and len(r.body) == 19
    assert r.get("content-type") == "application/json"
    assert r.get("content-length") == "19"
    assert r.get("x-content-type-options") is None
    assert r.get("date").endswith(" GMT")


def test_list_escapes_and_dates(https):
    con = https.db()
    # (fecha as stored, nombre as SQL expression, what the document must hold)
    rows = [
        ("2025-03-01 18:30:05.5+01:00", "'pan & leche'", '"2025-03-01T18:30:05.5+01:00","nombre":"pan \\u0026 leche"'),
        ("2025-07-14 09:00:00+00:00", "'a\"b<c>d\\e/f'", '"2025-07-14T09:00:00Z","nombre":"a\\"b\\u003cc\\u003ed\\\\e/f"'),
        ("2025-11-02 23:59:59.000000123-03:00", "'l' || char(8232) || 'p' || char(8233) || 'ñ€😀'",
         '"2025-11-02T23:59:59.000000123-03:00","nombre":"l\\u2028p\\u2029ñ€😀"'),
        ("2025-03-09 17:05:03+01:00", "'t' || char(9) || char(10) || char(13) || char(8) || char(12) || char(1) || char(31)",
         '"2025-03-09T17:05:03+01:00","nombre":"t\\t\\n\\r\\b\\f\\u0001\\u001f"'),
        # Invalid UTF-8 stored straight into the TEXT column: each bad byte reads back as U+FFFD.
        ("2025-03-09 17:05:03+01:00", "CAST(X'61FF62C3' AS TEXT)", '"2025-03-09T17:05:03+01:00","nombre":"a\\ufffdb\\ufffd"'),
    ]
    for fecha, nombre, _ in rows:
        con.execute(f"INSERT INTO productos (fecha, nombre, cantidad) VALUES (?, {nombre}, -7)", (fecha,))
    assert con.execute("SELECT typeof(nombre) FROM productos WHERE id = 5").fetchone() == ("text",)
    expected = ",".join('{"id":%d,"fecha":%s,"cantidad":-7}' % (i + 1, frag) for i, (_, _, frag) in enumerate(rows))
    expected = ('{"productos":[' + expected + "]}\n").encode()
    for proto in PROTOS:
        r = https.one(proto, "GET", "/productos")
        assert r.status == 200 and r.get("content-type") == "application/json"
        assert r.body == expected, proto
    assert b"Error" not in https.svc.stdout()


# --- reading the insert body ---------------------------------------------------------

I64_MAX = 9223372036854775807
DEEP_OK = b'{"x":' + b"[" * 9999 + b"]" * 9999 + b"}"     # 10000 levels with the object
DEEP_BAD = b'{"x":' + b"[" * 10000 + b"]" * 10000 + b"}"  # 10001 levels

READING_RULES = [
    # (body, stored (nombre, cantidad) or None for a refusal, why)
    (b'{"producto":"pan","cantidad":2}', ("pan", 2), "the plain request"),
    (b'{"Producto":"pan","Cantidad":2}', ("pan", 2), "member names also match without regard to case"),
    (b'{"nombre":"pan","cantidad":2}', ("", 2), "unknown members are skipped"),
    (b"null", ("", 0), "a top-level null sets nothing"),
    (b"{}", ("", 0), "members left out keep their defaults"),
    (b' \t\r\n{"producto":"pan","cantidad":2} ]]{ not json', ("pan", 2), "only the first value is read"),
    (b'{"cantidad":1,"cantidad":3}', ("", 3), "a repeated member: the last one wins"),
    (b'{"cantidad":3,"cantidad":null}', ("", 3), "null leaves the field unchanged"),
    (b'{"producto":"x","cantidad":%d}' % I64_MAX, ("x", I64_MAX), "the largest 64-bit quantity"),
    (b'{"producto":"x","cantidad":-9223372036854775808}', ("x", -I64_MAX - 1), "the smallest 64-bit quantity"),
    (b'{"producto":"x","cantidad":-5}', ("x", -5), "negative quantities are stored"),
    (b'{"producto":"a\\u00f1\\ud83d\\ude00\\n\\/"}', ("añ😀\n/", 0), "escapes are decoded, pairs joined"),
    (b'{"producto":"a\\ud800b"}', ("a\ufffdb", 0), "a lone surrogate becomes U+FFFD"),
    (b'{"producto":"a\xffb\xc3"}', ("a\ufffdb\ufffd", 0), "bytes that are not UTF-8 become U+FFFD"),
    (b'{"otro":[1,{"y":[true,null,"z"]}],"producto":"pan"}', ("pan", 0), "skipped members may nest"),
    (DEEP_OK, ("", 0), "10000 levels of nesting are allowed"),
    (b"", None, "empty body"),
    (b"   \n", None, "whitespace only"),
    (b'{"producto":"pan","cantidad":"2"}', None, "a quantity as a string"),
    (b'{"producto":"pan","cantidad":2.5}', None, "a fraction"),
    (b'{"producto":"pan","cantidad":2.0}', None, "a fraction, even .0"),
    (b'{"producto":"pan","cantidad":2e0}', None, "an exponent"),
    (b'{"producto":7}', None, "a name as a number"),
    (b'{"producto":["pan"]}', None, "a name as an array"),
    (b'{"cantidad":true}', None, "a quantity as a boolean"),
    (b"[]", None, "a top-level array"),
    (b'"pan"', None, "a top-level string"),
    (b"2", None, "a top-level number"),
    (b'{"producto":"x","cantidad":%d}' % (I64_MAX + 1), None, "one past the 64-bit range"),
    (b'{"producto":"x","cantidad":-9223372036854775809}', None, "one below the 64-bit range"),
    (DEEP_BAD, None, "10001 levels of nesting"),
    (b'\xef\xbb\xbf{"producto":"pan","cantidad":2}', None, "a leading byte-order mark"),
    (b'{"producto":"pan","cantidad":2', None, "a cut-off value"),
    (b'{"producto":"pan",}', None, "a trailing comma"),
    (b"{'producto':'pan'}", None, "single quotes"),
    (b'/* c */ {"producto":"pan"}', None, "a comment"),
    (b'{"producto":"a\nb"}', None, "a raw control character in a string"),
    (b'{"x":tru,"producto":"pan"}', None, "a skipped member must still be well-formed"),
]


@pytest.mark.parametrize("proto", PROTOS)
def test_reading_rules_decide_what_is_stored(https, proto):
    replies = https.fetch(proto, [req("POST", "/insertar", body=b) for b, _, _ in READING_RULES])
    for (body, stored, why), r in zip(READING_RULES, replies):
        if stored is None:
            assert_plain_error(r, 400, BAD_JSON, why=why)
        else:
            assert (r.status, r.body) == (200, OK_BODY), (why, r)
            assert r.get("content-type") == PLAIN and r.get("content-length") == "21", (why, r)
            assert r.get("x-content-type-options") is None, (why, r)
    assert len(BAD_JSON) == 24
    rows = https.rows()
    stored = [(n, c) for _, _, n, c in rows]
    expected = [s for _, s, _ in READING_RULES if s is not None]
    if proto == "h2":  # concurrent streams: any order of insertion
        stored, expected = sorted(stored), sorted(expected)
    assert stored == expected
    assert [i for i, _, _, _ in rows] == list(range(1, len(rows) + 1))
    # Each stored date is the local time of the insert (TZ=UTC here) in the write form.
    for _, fecha, _, _ in rows:
        assert fecha.startswith(time.strftime("%Y-", time.gmtime())) and fecha.endswith("+00:00") and fecha[10] == " ", fecha
    assert https.svc.stdout().count(b"Error") == 0


def test_inserted_row_comes_back_in_the_list(https):
    t0 = time.time()
    r = https.one("h2", "POST", "/insertar", body='{"producto":"pan & <leche>","cantidad":2}')
    assert (r.status, r.body) == (200, OK_BODY)
    doc = json.loads(https.one("h1", "GET", "/productos").body)
    (p,) = doc["productos"]
    assert (p["id"], p["nombre"], p["cantidad"]) == (1, "pan & <leche>", 2)
    stamp = calendar.timegm(time.strptime(p["fecha"].split(".")[0].rstrip("Z"), "%Y-%m-%dT%H:%M:%S"))
    assert p["fecha"].endswith("Z") and t0 - 2 <= stamp <= time.time() + 1, p["fecha"]


# --- body size limit ---------------------------------------------------------------

LIMIT = 1024 * 1024


def body_of_size(n):
    """A valid insert request of exactly n bytes, its name filling the rest."""
    head, tail = b'{"producto":"', b'","cantidad":1}'
    return head + b"n" * (n - len(head) - len(tail)) + tail


@pytest.mark.parametrize("proto,chunked", [("h1", False), ("h1", True), ("h2", False)])
def test_body_limit(https, proto, chunked):
    exact, over = body_of_size(LIMIT), body_of_size(LIMIT + 1)
    assert len(exact) == LIMIT and len(over) == LIMIT + 1
    r = https.fetch(proto, [req("POST", "/insertar", body=over, chunked=chunked)])[0]
    assert_plain_error(r, 413, b"Cuerpo demasiado grande.\n")
    assert https.rows() == []
    r = https.fetch(proto, [req("POST", "/insertar", body=exact, chunked=chunked)])[0]
    assert (r.status, r.body) == (200, OK_BODY), r
    rows = https.rows()
    assert len(rows) == 1 and rows[0][2] == "n" * (LIMIT - 28) and rows[0][3] == 1


ANNOUNCED = r'''
import os, socket, ssl, sys
ctx = ssl.create_default_context(cafile=os.environ["CA"])
ctx.set_alpn_protocols(["http/1.1"])
for expect in (b"", b"Expect: 100-continue\r\n"):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", 443)), server_hostname=os.environ["HOST"])
    s.settimeout(20)
    s.sendall(b"POST /insertar HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000000\r\n" + expect + b"\r\n{")
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    sys.stdout.buffer.write(reply + b"|")
'''


def test_announced_oversized_body_is_refused_without_reading_it(https):
    # 10 GB announced, one byte sent: the reply must come at once (the client
    # waits for the close), and with Expect no 100 Continue invites the body.
    t = time.time()
    r = subprocess.run(https.ns.cmd("/usr/bin/python3", "-c", ANNOUNCED), capture_output=True, timeout=60,
                       env={"CA": str(https.ca), "HOST": HOST})
    assert r.returncode == 0, r.stderr.decode()
    replies = r.stdout.split(b"|")[:2]
    for reply in replies:
        head, _, body = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 413 "), reply
        assert b"100 Continue" not in head and b"\r\nX-Content-Type-Options: nosniff" in head, reply
        assert body == b"Cuerpo demasiado grande.\n", reply
    assert time.time() - t < 30
    assert https.rows() == []


# --- store failures -----------------------------------------------------------------

def test_locked_database_makes_both_endpoints_fail_after_the_busy_wait(https):
    results = {}

    def call(key, proto, method, path, body=None):
        t = time.time()
        results[key] = (https.one(proto, method, path, body=body), time.time() - t)

    locker = https.db()
    locker.execute("BEGIN EXCLUSIVE")
    threads = [threading.Thread(target=call, args=("insert", "h1", "POST", "/insertar", '{"producto":"x"}')),
               threading.Thread(target=call, args=("list", "h2", "GET", "/productos"))]
    t0 = time.time()
    for th in threads:
        th.start()
    # Hold the lock until both have answered: each must give up after its 5 s busy wait.
    while time.time() - t0 < 60 and any(th.is_alive() for th in threads):
        time.sleep(0.05)
    locker.execute("ROLLBACK")
    locker.close()
    for th in threads:
        th.join(timeout=60)
    r, took = results["insert"]
    assert_plain_error(r, 500, "No se pudo guardar el producto.\n".encode())
    assert 4.0 < took < 30, took
    r, took = results["list"]
    assert_plain_error(r, 500, LIST_FAILED)
    assert 4.0 < took < 30, took
    assert https.rows() == []
    https.svc.wait_for_output(LIST_FAILED)
    # Once the lock is gone both work again.
    assert https.one("h1", "POST", "/insertar", body='{"producto":"y"}').status == 200
    assert [r[2] for r in https.rows()] == ["y"]


LIST_FAILURES = [
    # (SQL run before listing, why)
    ("DROP TABLE productos", "the table is missing"),
    ("INSERT INTO productos VALUES (1, '2025-03-09 17:05:03+01:00', 'bien', 1), (2, 'ayer', 'mal', 1)",
     "one fecha that cannot be read back spoils the whole list"),
    ("INSERT INTO productos VALUES (1, '2025-02-30', 'mal', 1)", "a date out of range"),
    ("INSERT INTO productos VALUES (1, '2025-03-09 17:05:03+01:00', 'mal', 'dos')", "a quantity that is not a number"),
]


@pytest.mark.parametrize("sql,why", LIST_FAILURES, ids=[w for _, w in LIST_FAILURES])
def test_list_store_failures_answer_500_and_print(https, sql, why):
    con = https.db()
    con.execute(sql)
    con.close()
    replies = https.fetch("h1", [req("GET", "/productos")]) + https.fetch("h2", [req("GET", "/productos")])
    for r in replies:
        assert_plain_error(r, 500, LIST_FAILED, why=why)
    deadline = time.time() + 10
    while https.svc.stdout().count(LIST_FAILED) < 2 and time.time() < deadline:
        time.sleep(0.05)
    assert https.svc.stdout().count(LIST_FAILED) == 2, https.svc.stdout()


# --- concurrency ---------------------------------------------------------------------

def test_concurrent_inserts_each_add_a_row(https):
    names = [f"c{i:02d}" for i in range(20)]
    results = {}

    def run(proto, part):
        reqs = [req("POST", "/insertar", body=json.dumps({"producto": n, "cantidad": i})) for i, n in part]
        results[proto] = https.fetch(proto, reqs, parallel=(proto == "h1"))

    # Ten separate HTTP/1.1 connections and ten streams of one HTTP/2 connection, all at once.
    th = [threading.Thread(target=run, args=("h1", list(enumerate(names))[:10])),
          threading.Thread(target=run, args=("h2", list(enumerate(names))[10:]))]
    for t in th:
        t.start()
    for t in th:
        t.join()
    for r in results["h1"] + results["h2"]:
        assert (r.status, r.body) == (200, OK_BODY), r
    rows = https.rows()
    assert sorted((n, c) for _, _, n, c in rows) == [(n, i) for i, n in enumerate(names)]
    assert len({i for i, _, _, _ in rows}) == 20
