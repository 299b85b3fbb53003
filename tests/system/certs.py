"""A throwaway CA and server certificates written into the service's
certificate cache, so black-box tests get TLS without the authority (the
service serves a valid cached certificate without contacting anyone)."""
import os
import pathlib
import subprocess


def _run(*args, cwd):
    subprocess.run(list(args), cwd=cwd, check=True, capture_output=True)


def make_ca(d: pathlib.Path):
    d.mkdir(parents=True, exist_ok=True)
    _run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=lista test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
         cwd=d)
    return d / "ca.pem"


def issue(d: pathlib.Path, host: str, kind: str, days: int = 2):
    """Returns the cache entry text (key PEM then chain PEM) for host."""
    key = f"{kind}.key"
    if kind == "ecdsa":
        _run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key, cwd=d)
    else:
        _run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key, cwd=d)
    _run("openssl", "req", "-new", "-key", key, "-out", f"{kind}.csr", "-subj", f"/CN={host}", cwd=d)
    (d / f"{kind}.ext").write_text(f"subjectAltName=DNS:{host}\nextendedKeyUsage=serverAuth\n")
    _run("openssl", "x509", "-req", "-in", f"{kind}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", str(days),
         "-extfile", f"{kind}.ext", "-out", f"{kind}.pem", cwd=d)
    return (d / key).read_text() + (d / f"{kind}.pem").read_text() + (d / "ca.pem").read_text()


def populate_cache(workdir: pathlib.Path, host: str, scratch: pathlib.Path):
    """Writes ECDSA and RSA certificates for host into workdir/certs and
    returns the CA file that clients should trust."""
    ca = make_ca(scratch)
    certs = workdir / "certs"
    certs.mkdir(mode=0o700, exist_ok=True)
    for kind, name in (("ecdsa", host), ("rsa", host + "+rsa")):
        entry = certs / name
        entry.write_text(issue(scratch, host, kind))
        entry.chmod(0o600)
    return ca
