"""Automatic certificates end to end: the real executable, built with the
test authority's directory (https://localhost:14000/dir), obtains its
certificates from pebble in a network namespace on the first handshake,
keeps them in certs/ and serves them from there after a restart."""
import pathlib
import re
import shutil
import stat
import subprocess
import tempfile
import threading

import pytest

from conftest import BIN, HOST, Service
from pebble import Testbed

PEM_BLOCK = re.compile(rb"-----BEGIN ([A-Z ]+)-----\r?\n(.*?)-----END \1-----", re.S)
ALERT = b"alert internal error"
RSA_CLIENTS = {
    "tls1.2-ecdhe-rsa": ("-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"),
    "tls1.3-only": ("-tls1_3",),
}


def blocks(data: bytes):
    """(label, base64 body without line breaks) of every PEM block, in order."""
    return [(m.group(1).decode(), b"".join(m.group(2).split())) for m in PEM_BLOCK.finditer(data)]


def to_pem(body: bytes, label="CERTIFICATE"):
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return (f"-----BEGIN {label}-----\n".encode() + b"\n".join(lines) + f"\n-----END {label}-----\n".encode())


def openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=30)
    assert r.returncode == 0, (args, r.stderr)
    return r.stdout


def start_service(bed, workdir):
    svc = Service(bed, workdir, binary=BIN, env={"SSL_CERT_FILE": str(bed.listener_ca)})
    svc.wait_listening(bed, 443)
    svc.wait_listening(bed, 80)
    svc.wait_for_output(b"Escuchando HTTPS en puerto :443...")
    return svc


def s_client(bed, *args, servername=HOST, timeout=90):
    """One handshake with openssl s_client; returns (served chain bodies, full output)."""
    sni = ("-noservername",) if servername is None else ("-servername", servername)
    r = subprocess.run(bed.cmd("openssl", "s_client", "-connect", "127.0.0.1:443", *sni, "-showcerts", *args),
                       input=b"", capture_output=True, timeout=timeout)
    out = r.stdout + r.stderr
    return [b for label, b in blocks(r.stdout) if label == "CERTIFICATE"], out


def curl(bed, path, *args, timeout=90):
    r = subprocess.run(bed.cmd("curl", "-sS", "--max-time", str(timeout), "--resolve", f"{HOST}:443:127.0.0.1",
                               "--cacert", str(bed.root_pem), *args, f"https://{HOST}{path}"),
                       capture_output=True, timeout=timeout + 10)
    assert r.returncode == 0, (r.returncode, r.stderr)
    return r.stdout


def key_kind(cert_body):
    text = openssl("x509", "-noout", "-text", data=to_pem(cert_body))
    if b"id-ecPublicKey" in text:
        assert b"prime256v1" in text or b"P-256" in text, text
        return "ecdsa"
    assert b"rsaEncryption" in text and b"(2048 bit)" in text, text
    return "rsa"


def serial(cert_body):
    return openssl("x509", "-noout", "-serial", data=to_pem(cert_body)).strip()


def verify_chain(bed, chain):
    """The served chain verifies against this run's pebble root for the host name."""
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="chain-"))
    try:
        (scratch / "leaf.pem").write_bytes(to_pem(chain[0]))
        (scratch / "rest.pem").write_bytes(b"".join(to_pem(b) for b in chain[1:]))
        out = openssl("verify", "-CAfile", str(bed.root_pem), "-untrusted", str(scratch / "rest.pem"),
                      "-verify_hostname", HOST, str(scratch / "leaf.pem"))
        assert out.strip().endswith(b": OK"), out
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check_cache_entry(workdir, name, served_chain):
    """certs/NAME: the private key in PEM, then the chain that is served; 0600 in a 0700 folder."""
    certs = workdir / "certs"
    assert stat.S_IMODE(certs.stat().st_mode) == 0o700
    entry = certs / name
    assert stat.S_IMODE(entry.stat().st_mode) == 0o600
    parts = blocks(entry.read_bytes())
    assert parts[0][0].endswith("PRIVATE KEY"), [p[0] for p in parts]
    assert [b for label, b in parts[1:]] == served_chain
    assert all(label == "CERTIFICATE" for label, _ in parts[1:])
    key_pub = openssl("pkey", "-pubout", data=to_pem(parts[0][1], parts[0][0]))
    cert_pub = openssl("x509", "-noout", "-pubkey", data=to_pem(served_chain[0]))
    assert key_pub == cert_pub, f"{name}: the stored key does not match the served certificate"


def snapshot(folder: pathlib.Path):
    if not folder.exists():
        return None
    return {p.name: (p.read_bytes(), p.stat().st_mtime_ns, stat.S_IMODE(p.stat().st_mode))
            for p in sorted(folder.iterdir())}


def handshake_errors(svc):
    return svc.stderr().count(b"http: TLS handshake error from")


class Run:
    def __init__(self, bed, workdir, svc):
        self.bed, self.workdir, self.svc = bed, workdir, svc


@pytest.fixture
def fresh():
    """start(nonce_reject=0): a pebble of the test's own and a service in a new working directory."""
    beds, services = [], []
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="lista-"))

    def start(nonce_reject=0):
        beds.append(Testbed(hosts=[HOST], nonce_reject=nonce_reject))
        services.append(start_service(beds[-1], workdir))
        return Run(beds[-1], workdir, services[-1])

    try:
        yield start
    finally:
        for s in services:
            s.stop()
        for b in beds:
            b.close()
        shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture(scope="module")
def issued():
    """One pebble and one service for the module, after a first request over HTTPS."""
    bed = Testbed(hosts=[HOST])
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="lista-"))
    svc = None
    try:
        svc = start_service(bed, workdir)
        run = Run(bed, workdir, svc)
        run.first_reply = curl(bed, "/productos")
        run.orders_after_first = bed.orders()
        yield run
    finally:
        if svc:
            svc.stop()
        bed.close()
        shutil.rmtree(workdir, ignore_errors=True)


def test_first_handshake_obtains_a_verified_ecdsa_certificate(issued):
    bed = issued.bed
    assert issued.first_reply == b'{"productos":null}\n'
    assert issued.orders_after_first == 1, bed.pebble_log_text()
    curl(bed, "/insertar", "-d", '{"producto":"pan","cantidad":2}')
    assert b'"nombre":"pan","cantidad":2' in curl(bed, "/productos")

    chain, out = s_client(bed)
    assert len(chain) >= 2, out  # leaf and intermediate
    assert key_kind(chain[0]) == "ecdsa"
    verify_chain(bed, chain)
    check_cache_entry(issued.workdir, HOST, chain)
    assert bed.orders() == 1  # served from memory since


def test_upper_case_name_gets_the_same_certificate(issued):
    orders_before = issued.bed.orders()
    lower, out = s_client(issued.bed)
    upper, out_upper = s_client(issued.bed, servername=HOST.upper())
    assert lower and upper, (out, out_upper)
    assert upper == lower
    assert issued.bed.orders() == orders_before
    names = [p.name for p in (issued.workdir / "certs").iterdir()]
    assert not [n for n in names if n.startswith(HOST.upper())], names


def test_rsa_only_clients_get_a_separate_rsa_certificate(issued):
    bed, workdir = issued.bed, issued.workdir
    ecdsa_before = (workdir / "certs" / HOST).read_bytes()
    orders_before = bed.orders()
    served = {}
    for label, args in RSA_CLIENTS.items():
        chain, out = s_client(bed, *args)
        assert chain, (label, out)
        assert key_kind(chain[0]) == "rsa", label
        verify_chain(bed, chain)
        served[label] = chain
    assert served["tls1.2-ecdhe-rsa"] == served["tls1.3-only"]
    check_cache_entry(workdir, HOST + "+rsa", served["tls1.3-only"])
    assert bed.orders() - orders_before <= 1  # at most one new order (none if held already)
    assert (workdir / "certs" / HOST).read_bytes() == ecdsa_before
    # A client that can use ECDSA still gets the ECDSA certificate.
    chain, _ = s_client(bed)
    assert key_kind(chain[0]) == "ecdsa"
    assert chain != served["tls1.3-only"]


@pytest.mark.parametrize("servername,reason", [
    (None, b""),
    ("localhost", b"localhost"),
    ("otro.example.org", b"otro.example.org"),
], ids=["no-sni", "single-label", "other-name"])
def test_refused_names_touch_neither_cache_nor_authority(issued, servername, reason):
    bed, svc = issued.bed, issued.svc
    before = snapshot(issued.workdir / "certs")
    log_before = bed.pebble_log_text()
    errors_before = handshake_errors(svc)
    chain, out = s_client(bed, servername=servername)
    assert chain == [], out
    assert ALERT in out, out
    svc.wait_for_output(b"http: TLS handshake error from", stream="stderr")
    lines = [l for l in svc.stderr().split(b"\n") if b"http: TLS handshake error from 127.0.0.1:" in l]
    assert handshake_errors(svc) == errors_before + 1, svc.stderr()
    assert reason in lines[-1], lines[-1]
    assert snapshot(issued.workdir / "certs") == before
    assert bed.pebble_log_text() == log_before


def test_simultaneous_first_handshakes_lead_to_one_order(fresh):
    run = fresh()
    results = {}

    def handshake(i):
        results[i] = s_client(run.bed)

    threads = [threading.Thread(target=handshake, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert results[0][0] and results[1][0], (results[0][1], results[1][1])
    assert results[0][0] == results[1][0]
    assert serial(results[0][0][0]) == serial(results[1][0][0])
    assert run.bed.orders() == 1, run.bed.pebble_log_text()
    verify_chain(run.bed, results[0][0])


def test_restart_serves_the_cached_certificate_without_the_authority(fresh):
    run = fresh()
    assert curl(run.bed, "/productos") == b'{"productos":null}\n'
    first, _ = s_client(run.bed)
    rsa_first, _ = s_client(run.bed, *RSA_CLIENTS["tls1.3-only"])
    run.svc.stop()
    run.bed.stop_pebble()
    cached = snapshot(run.workdir / "certs")

    again = start_service(run.bed, run.workdir)
    try:
        assert curl(run.bed, "/productos") == b'{"productos":null}\n'
        chain, out = s_client(run.bed)
        assert chain == first, out
        rsa_chain, out = s_client(run.bed, *RSA_CLIENTS["tls1.3-only"])
        assert rsa_chain == rsa_first, out
        assert snapshot(run.workdir / "certs") == cached
        assert handshake_errors(again) == 0, again.stderr()
    finally:
        again.stop()


def test_half_the_nonces_rejected_still_gets_a_certificate(fresh):
    run = fresh(nonce_reject=50)
    assert b"Configured to reject 50% of good nonces" in run.bed.pebble_log.read_bytes()
    assert curl(run.bed, "/productos") == b'{"productos":null}\n'
    chain, _ = s_client(run.bed)
    verify_chain(run.bed, chain)
    check_cache_entry(run.workdir, HOST, chain)
    assert run.bed.orders() >= 1
