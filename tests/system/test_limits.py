"""The limits that keep the service up: idle and slow clients cost no
thread and do not starve others, oversized heads are refused, and HTTP/2
floods (rapid reset, pings) end the offending connection only."""
import subprocess

from test_server import https  # noqa: F401  (the fixture)

H2_PRELUDE = r'''
import os, socket, ssl, time
import h2.connection, h2.config, h2.events, h2.errors
def connect(alpn="h2"):
    ctx = ssl.create_default_context(cafile=os.environ["CA"])
    ctx.set_alpn_protocols([alpn])
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", 443)), server_hostname=os.environ["HOST"])
def h2conn():
    s = connect()
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    s.sendall(c.data_to_send())
    return s, c
def request_headers(path="/hola.txt"):
    return [(":method", "GET"), (":path", path), (":scheme", "https"), (":authority", os.environ["HOST"])]
def one_get(path="/hola.txt"):
    t = time.time()
    s = connect("http/1.1")
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data, time.time() - t
'''


def test_idle_and_slow_clients_do_not_starve_a_normal_one(https):
    out = https.py(H2_PRELUDE + r'''
import resource
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
held = []
for i in range(500):                      # connected, silent
    held.append(socket.create_connection(("127.0.0.1", 443)))
for i in range(300):                      # the first byte of a TLS record, then nothing
    s = socket.create_connection(("127.0.0.1", 443)); s.sendall(b"\x16"); held.append(s)
for i in range(200):                      # TLS done, a request head that never ends
    s = connect("http/1.1"); s.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n"); held.append(s)
data, took = one_get()
print(data.split(b"\r\n")[0].decode(), data.endswith(b"hola\n"), round(took, 3), sep="|")
''', timeout=120)
    status, whole, took = out.decode().strip().split("|")
    assert status == "HTTP/1.1 200 OK" and whole == "True"
    assert float(took) < 3.0, out


def test_oversized_request_heads_are_refused(https):
    out = https.py(H2_PRELUDE + r'''
s = connect("http/1.1")
s.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")
data = b""
while True:
    c = s.recv(65536)
    if not c: break
    data += c
print(data.split(b"\r\n")[0].decode())
s, c = h2conn()
sid = c.get_next_available_stream_id()
c.send_headers(sid, request_headers() + [("x-big", "a" * 70000)], end_stream=True)
s.sendall(c.data_to_send())
outcome = None
while outcome is None:
    d = s.recv(65536)
    if not d:
        outcome = "closed"; break
    for e in c.receive_data(d):
        if isinstance(e, h2.events.StreamReset): outcome = "reset"
        if isinstance(e, h2.events.ConnectionTerminated): outcome = "goaway"
        if isinstance(e, h2.events.ResponseReceived): outcome = "answered"
    s.sendall(c.data_to_send())
print(outcome)
print(one_get()[0].split(b"\r\n")[0].decode())
''')
    first, h2_outcome, after = out.decode().splitlines()
    assert first == "HTTP/1.1 431 Request Header Fields Too Large"
    assert h2_outcome in ("reset", "goaway", "closed")
    assert after == "HTTP/1.1 200 OK"


def test_http2_rapid_reset_ends_the_connection(https):
    out = https.py(H2_PRELUDE + r'''
s, c = h2conn()
for i in range(1000):
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, request_headers(), end_stream=True)
    c.reset_stream(sid)
s.sendall(c.data_to_send())
s.settimeout(20)
code = None
try:
    while code is None:
        d = s.recv(65536)
        if not d: break
        for e in c.receive_data(d):
            if isinstance(e, h2.events.ConnectionTerminated):
                code = e.error_code
except (h2.exceptions.ProtocolError, ConnectionError, socket.timeout):
    pass
print(int(code) if code is not None else -1)
print(one_get()[0].split(b"\r\n")[0].decode())
''')
    code, after = out.decode().split("\n")[:2]
    assert int(code) == int(0xB), out  # ENHANCE_YOUR_CALM
    assert after == "HTTP/1.1 200 OK"


def test_ping_flood_does_not_hurt_other_clients(https):
    out = https.py(H2_PRELUDE + r'''
s, c = h2conn()
frame = b"\x00\x00\x08\x06\x00\x00\x00\x00\x00" + b"12345678"   # PING, never reading the ACKs
s.settimeout(5)
sent = 0
try:
    for i in range(200):
        s.sendall(frame * 1000)
        sent += 1000
except (socket.timeout, ConnectionError, ssl.SSLError):
    pass
data, took = one_get()
print(sent, data.split(b"\r\n")[0].decode(), round(took, 3), sep="|")
''', timeout=120)
    sent, status, took = out.decode().strip().split("|")
    assert status == "HTTP/1.1 200 OK"
    assert float(took) < 3.0, out
    assert https.svc.proc.poll() is None


def test_clients_that_vanish_mid_reply_do_not_hurt_the_service(https):
    (https.workdir / "grande.bin").write_bytes(b"x" * (8 << 20))
    out = https.py(H2_PRELUDE + r'''
for i in range(20):
    s = connect("http/1.1")
    s.sendall(b"GET /grande.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(100)
    s.close()                     # gone while the reply is still being written
    s = connect("h2")             # and right after the handshake
    s.close()
time.sleep(0.5)
print(one_get()[0].split(b"\r\n")[0].decode())
''')
    assert out.decode().strip() == "HTTP/1.1 200 OK"
    assert https.svc.proc.poll() is None
