"""The static files of the working directory, black-box over HTTP/1.1 and
HTTP/2: index pages and the directory listing, the certificate cache that is
never served, the local redirects, byte ranges and conditional requests, a
large file, and the error replies.

The service runs here as an unprivileged user (nobody), as it would in
production behind a port sysctl, so that file permissions mean something: the
test process is root and owns the files it makes unreadable."""
import email.utils
import hashlib
import os
import re
import shutil

import pytest

from test_api import PLAIN, PROTOS, assert_plain_error, req, start_https

NOBODY = 65534
NOT_FOUND = b"404 page not found\n"


@pytest.fixture
def site(netns, workdir, service_factory):
    h = start_https(netns, workdir, service_factory, user=NOBODY)
    yield h
    shutil.rmtree(h.scratch, ignore_errors=True)


def put(site, name, data=b"hola\n", mode=0o644):
    path = site.workdir / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    path.chmod(mode)
    return path


def http_date(path):
    return email.utils.formatdate(int(os.stat(path).st_mtime), usegmt=True)


# --- index pages and listings -------------------------------------------------------

INDEXES = [
    # (request path, file served, why)
    ("/", "index.html", "the root serves its index.html"),
    ("/?v=1", "index.html", "the query plays no part"),
    ("/docs/", "docs/index.html", "a subdirectory serves its own index.html"),
]


@pytest.mark.parametrize("proto", PROTOS)
def test_directories_with_index_html_serve_it(site, proto):
    put(site, "index.html", b"<!doctype html><title>Lista</title>\n")
    put(site, "docs/index.html", b"<p>docs</p>\n")
    replies = site.fetch(proto, [req("GET", p) for p, _, _ in INDEXES] + [req("HEAD", "/")])
    for (path, served, why), r in zip(INDEXES, replies):
        data = (site.workdir / served).read_bytes()
        assert (r.status, r.body) == (200, data), (why, r)
        assert r.get("content-type") == "text/html; charset=utf-8", why
        assert r.get("content-length") == str(len(data)), why
        assert r.get("last-modified") == http_date(site.workdir / served), why
    head = replies[-1]
    assert head.status == 200 and head.body == b"" and head.get("content-length") == str(len(replies[0].body))


ROOT_LISTING = (
    '<!doctype html>\n'
    '<meta name="viewport" content="width=device-width">\n'
    '<pre>\n'
    '<a href=".hidden">.hidden</a>\n'
    '<a href="./10:30.txt">10:30.txt</a>\n'
    '<a href="Zeta">Zeta</a>\n'
    '<a href="a%20b&c.txt">a b&amp;c.txt</a>\n'
    '<a href="base_de_Datos.db">base_de_Datos.db</a>\n'
    '<a href="enlace">enlace</a>\n'
    '<a href="img/">img/</a>\n'
    '<a href="q%27%22%3C%3E.txt">q&#39;&#34;&lt;&gt;.txt</a>\n'
    '<a href="%C3%B1.txt">ñ.txt</a>\n'
    '</pre>\n'
).encode()

# Only the root's certs is hidden: a directory of that name deeper down is listed.
IMG_LISTING = (
    '<!doctype html>\n'
    '<meta name="viewport" content="width=device-width">\n'
    '<pre>\n'
    '<a href="certs/">certs/</a>\n'
    '<a href="x.png">x.png</a>\n'
    '</pre>\n'
).encode()


@pytest.mark.parametrize("proto", PROTOS)
def test_listing_without_index_html(site, proto):
    for name in (".hidden", "10:30.txt", "Zeta", "a b&c.txt", "q'\"<>.txt", "ñ.txt", "img/x.png"):
        put(site, name)
    (site.workdir / "img" / "certs").mkdir()
    (site.workdir / "enlace").symlink_to("img")  # a link to a directory gets no "/"
    assert (site.workdir / "certs").is_dir() and (site.workdir / "base_de_Datos.db").is_file()
    replies = site.fetch(proto, [req("GET", "/"), req("GET", "/img/"), req("HEAD", "/")])
    for r, body, d in zip(replies, (ROOT_LISTING, IMG_LISTING, b""), ("", "img", "")):
        assert (r.status, r.body) == (200, body), r
        assert r.get("content-type") == "text/html; charset=utf-8"
        assert r.get("last-modified") == http_date(site.workdir / d)
    assert replies[2].get("content-length") == str(len(ROOT_LISTING))


# --- the certificate cache --------------------------------------------------------------

CERTS_PATHS = [
    # (method, path, why)
    ("GET", "/certs", "the cache directory itself, which would otherwise redirect to certs/"),
    ("GET", "/certs/", "its listing"),
    ("GET", "/certs/key.pem", "an entry that exists"),
    ("GET", "/certs/compras.example.org", "the real certificate entry with its private key"),
    ("GET", "/certs/no-existe", "an entry that does not exist answers the same"),
    ("GET", "/certs/index.html", "checked before the index.html redirect"),
    ("GET", "/%63erts/key.pem", "the check works on the decoded path"),
    ("GET", "/x%2F..%2Fcerts%2Fkey.pem", "escaped slashes that clean to the cache"),
    ("POST", "/certs/key.pem", "every method is refused alike"),
    ("HEAD", "/certs/key.pem", "HEAD too, without a body"),
]


@pytest.mark.parametrize("proto", PROTOS)
def test_certificate_cache_is_never_served(site, proto):
    key = site.workdir / "certs" / "key.pem"
    key.write_bytes(b"-----BEGIN PRIVATE KEY-----\n")
    os.chown(key, NOBODY, NOBODY)
    replies = site.fetch(proto, [req(m, p) for m, p, _ in CERTS_PATHS] + [req("GET", "/productos")])
    for (method, path, why), r in zip(CERTS_PATHS, replies):
        assert_plain_error(r, 404, NOT_FOUND, head=(method == "HEAD"), why=why)
        assert r.get("location") is None and r.get("last-modified") is None, why
    assert replies[-1].status == 200


# --- local redirects --------------------------------------------------------------------

REDIRECTS = [
    # (path, Location, why)
    ("/index.html", "./", "an index.html path goes to its directory, even when no such file exists"),
    ("/index.html?v=2", "./?v=2", "the query is kept"),
    ("/docs/index.html", "./", "relative, resolved by the browser to /docs/"),
    ("/docs", "docs/", "a directory without the trailing slash"),
    ("/docs?x=1", "docs/?x=1", "with its query"),
    ("/a.txt/", "../a.txt", "a file with a trailing slash"),
]


@pytest.mark.parametrize("proto", PROTOS)
def test_local_redirects(site, proto):
    (site.workdir / "docs").mkdir()
    put(site, "a.txt")
    replies = site.fetch(proto, [req("GET", p) for p, _, _ in REDIRECTS])
    for (path, location, why), r in zip(REDIRECTS, replies):
        assert r.status == 301 and r.get("location") == location, (why, r)
        assert r.get("content-type") is None and r.body == b"", (why, r)


# --- ranges and conditions ----------------------------------------------------------------

TEN = b"0123456789"

RANGES = [
    # (Range, status, Content-Range, body, why)
    ("bytes=0-4", 206, "bytes 0-4/10", b"01234", "a prefix"),
    ("bytes=5-", 206, "bytes 5-9/10", b"56789", "an open end"),
    ("bytes=-3", 206, "bytes 7-9/10", b"789", "a suffix"),
    ("bytes=8-20", 206, "bytes 8-9/10", b"89", "an end past the size is cut to it"),
    ("bytes=20-", 416, "bytes */10", b"invalid range: failed to overlap\n", "nothing overlaps"),
    ("bytes=0-9,0-9", 200, None, TEN, "more than the file in all: the whole file"),
    ("items=0-4", 416, None, b"invalid range\n", "another unit"),
    ("bytes=5-2", 416, None, b"invalid range\n", "an end before the start"),
]


@pytest.mark.parametrize("proto", PROTOS)
def test_single_ranges(site, proto):
    put(site, "diez.txt", TEN)
    replies = site.fetch(proto, [req("GET", "/diez.txt", headers=[("Range", r)]) for r, *_ in RANGES])
    for (rng, status, content_range, body, why), r in zip(RANGES, replies):
        if status == 416:
            assert_plain_error(r, 416, body, why=why)
            assert r.get("last-modified") is None, (why, r)  # dropped before an error reply
        else:
            assert (r.status, r.body) == (status, body), (why, r)
            assert r.get("content-type") == PLAIN and r.get("accept-ranges") == "bytes", why
            assert r.get("content-length") == str(len(body)), why
        if content_range:
            assert r.get("content-range") == content_range, (why, r)


def byteranges(reply):
    """Splits a multipart/byteranges body into (Content-Range, Content-Type, data)."""
    ctype = reply.get("content-type")
    m = re.fullmatch(r"multipart/byteranges; boundary=([0-9A-Za-z'()+_,./:=?-]+)", ctype)
    assert m, ctype
    sep = b"--" + m.group(1).encode()
    body = reply.body
    if body.startswith(b"\r\n"):  # an empty preamble
        body = body[2:]
    end = b"\r\n" + sep + b"--\r\n"
    assert body.startswith(sep + b"\r\n") and body.endswith(end), body
    parts = []
    for piece in body[len(sep):-len(end)].split(b"\r\n" + sep):
        head, blank, data = piece.removeprefix(b"\r\n").partition(b"\r\n\r\n")
        assert blank, piece
        fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n"))
        parts.append((fields[b"Content-Range"].decode(), fields[b"Content-Type"].decode(), data))
    return parts


@pytest.mark.parametrize("proto", PROTOS)
def test_several_ranges_are_multipart(site, proto):
    put(site, "diez.txt", TEN)
    replies = site.fetch(proto, [req("GET", "/diez.txt", headers=[("Range", "bytes=0-1,5-6")]),
                                 req("GET", "/diez.txt", headers=[("Range", "bytes=7-8,0-1,-1")])])
    expected = [
        [("bytes 0-1/10", b"01"), ("bytes 5-6/10", b"56")],
        [("bytes 7-8/10", b"78"), ("bytes 0-1/10", b"01"), ("bytes 9-9/10", b"9")],  # in the order asked
    ]
    for r, want in zip(replies, expected):
        assert r.status == 206, r
        assert r.get("content-length") == str(len(r.body))
        parts = byteranges(r)
        assert [(cr, data) for cr, _, data in parts] == want, r.body
        assert {ct for _, ct, _ in parts} == {PLAIN}


@pytest.mark.parametrize("proto", PROTOS)
def test_conditional_requests(site, proto):
    f = put(site, "diez.txt", TEN)
    os.utime(f, (1741536303.75, 1741536303.75))  # Sun, 09 Mar 2025 16:05:03 GMT and a fraction
    stamp = "Sun, 09 Mar 2025 16:05:03 GMT"
    root = http_date(site.workdir)
    cases = [
        # (path, header, value, status, why)
        ("/diez.txt", "If-Modified-Since", stamp, 304, "equal in whole seconds: not modified"),
        ("/diez.txt", "If-Modified-Since", "Sun, 09 Mar 2025 16:05:02 GMT", 200, "one second earlier"),
        ("/diez.txt", "If-Modified-Since", "not a date", 200, "an invalid date is ignored"),
        ("/diez.txt", "If-Unmodified-Since", "Sun, 09 Mar 2025 16:05:02 GMT", 412, "modified since then"),
        ("/diez.txt", "If-Match", '"x"', 412, "no entity tags are sent, so no tag matches"),
        ("/diez.txt", "If-Match", "*", 200, "only * passes"),
        ("/diez.txt", "If-None-Match", "*", 304, "the file exists"),
        ("/", "If-Modified-Since", root, 304, "the listing has a date too"),
    ]
    replies = site.fetch(proto, [req("GET", p, headers=[(h, v)]) for p, h, v, _, _ in cases])
    for (path, h, v, status, why), r in zip(cases, replies):
        assert r.status == status, (why, r)
        if status == 304:
            assert r.body == b"", why
        if status == 200 and path == "/diez.txt":
            assert r.body == TEN and r.get("last-modified") == stamp, why


# --- a large file --------------------------------------------------------------------------

def test_large_file_over_both_protocols(site, tmp_path):
    data = os.urandom(20 * 1024 * 1024)
    put(site, "grande.bin", data)
    want = hashlib.sha256(data).hexdigest()
    for flag in ("--http1.1", "--http2"):
        out = tmp_path / "descarga"
        w = site.curl(flag, "-o", str(out), "-D", str(tmp_path / "cabeceras"), "-w", "%{http_version} %{http_code}",
                      "https://compras.example.org/grande.bin").decode()
        assert w == ("1.1 200" if flag == "--http1.1" else "2 200"), w
        head = (tmp_path / "cabeceras").read_bytes().decode().lower()
        assert f"content-length: {len(data)}\r\n" in head and "content-type: application/octet-stream\r\n" in head
        assert hashlib.sha256(out.read_bytes()).hexdigest() == want, flag


# --- error replies and content types ----------------------------------------------------------

@pytest.mark.parametrize("proto", PROTOS)
def test_error_replies(site, proto):
    put(site, "a.txt")
    put(site, "secreto.txt", b"secreto\n", mode=0o600)  # root's, the service is nobody
    put(site, "privado/x.txt")
    (site.workdir / "privado").chmod(0o700)
    (site.workdir / "bucle").symlink_to("bucle")
    cases = [
        # (path, status, body, why)
        ("/secreto.txt", 403, b"403 Forbidden\n", "a file the service may not read"),
        ("/privado/x.txt", 403, b"403 Forbidden\n", "a directory on the way it may not search"),
        ("/bucle", 500, b"500 Internal Server Error\n", "a loop of symbolic links"),
        ("/" + "x" * 300, 500, b"500 Internal Server Error\n", "a name that is too long"),
        ("/nada.txt", 404, NOT_FOUND, "no such entry"),
        ("/a.txt/b", 404, NOT_FOUND, "a segment that is a file"),
        ("/a%00b", 404, NOT_FOUND, "a NUL byte is no local name"),
        ("/productos/", 404, NOT_FOUND, "not the list: the static files, where there is no such entry"),
    ]
    replies = site.fetch(proto, [req("GET", p) for p, *_ in cases] + [req("GET", "/a.txt")])
    for (path, status, body, why), r in zip(cases, replies):
        assert_plain_error(r, status, body, why=why)
        assert r.get("last-modified") is None and r.get("accept-ranges") is None, (why, r)
    assert replies[-1].status == 200 and replies[-1].body == b"hola\n"


CONTENT_TYPES = [
    # (name, content, Content-Type, why)
    ("app.js", b"let a = 1;\n", "text/javascript; charset=utf-8", "from the extension"),
    ("LOGO.PNG", b"not really a png", "image/png", "the extension without regard to case"),
    ("datos.json", b"{}", "application/json", "from the built-in table"),
    ("estilo.css", b"body{}", "text/css; charset=utf-8", "from the built-in table"),
    ("leeme", b"texto simple\n", PLAIN, "no extension: sniffed as text"),
    ("pagina", b"<html><body>hola</body></html>", "text/html; charset=utf-8", "sniffed as HTML"),
    ("binario", b"\x00\x01\x02\xff" * 8, "application/octet-stream", "sniffed as nothing more specific"),
]


@pytest.mark.parametrize("proto", PROTOS)
def test_content_types_and_methods(site, proto):
    for name, data, _, _ in CONTENT_TYPES:
        put(site, name, data)
    reqs = [req("GET", "/" + name) for name, *_ in CONTENT_TYPES]
    reqs += [req("POST", "/app.js", body=b"x"), req("HEAD", "/app.js"), req("GET", "/app.js")]
    replies = site.fetch(proto, reqs)
    for (name, data, ctype, why), r in zip(CONTENT_TYPES, replies):
        assert (r.status, r.body, r.get("content-type")) == (200, data, ctype), (why, r)
        assert r.get("x-content-type-options") is None, why
    post, head, get = replies[-3:]
    assert (post.status, post.body) == (200, b"let a = 1;\n"), "a POST for a file gets the file"
    assert (head.status, head.body, head.get("content-length")) == (200, b"", "11"), head
    assert get.body == b"let a = 1;\n", "the connection is still in step after HEAD"
