"""Start-up as operators see it: the exact lines on standard output and the
exit status, for the real executable in a fresh working directory."""
import sqlite3

import pytest

HEAD = b"No se pudo obtener la lista de elementos.\n"
CONNECTED = b"Conectado a la base de datos SQLite correctamente.\n"
LISTEN = b"Escuchando HTTPS en puerto :443...\n"
LISTEN_80 = "Escuchando HTTP en puerto :80 (redirección y certs)...\n".encode()


def version_line():
    return "Versión de SQLite: {}\n".format(sqlite3.sqlite_version).encode()


def make_db(workdir, rows):
    con = sqlite3.connect(workdir / "base_de_Datos.db")
    con.execute("CREATE TABLE productos (id INTEGER PRIMARY KEY, fecha DATE NOT NULL, "
                "nombre STRING NOT NULL, cantidad INTEGER NOT NULL)")
    con.executemany("INSERT INTO productos (id, fecha, nombre, cantidad) VALUES (?,?,?,?)", rows)
    con.commit()
    con.close()


def start_lines(service_factory, netns, workdir):
    s = service_factory(workdir)
    s.wait_listening(netns, 443)
    out = s.wait_for_output(LISTEN)
    s.wait_for_output(LISTEN_80)
    # Start-up's lines come first; the two listener lines follow in either order.
    return out.split(b"Escuchando ")[0]


def test_first_start_creates_the_table(service_factory, netns, workdir):
    assert start_lines(service_factory, netns, workdir) == HEAD + CONNECTED + version_line()
    con = sqlite3.connect(workdir / "base_de_Datos.db")
    assert con.execute("select count(*) from productos").fetchone() == (0,)


def test_second_start_prints_no_list_message(service_factory, netns, workdir):
    make_db(workdir, [])
    assert start_lines(service_factory, netns, workdir) == CONNECTED + version_line()


@pytest.mark.parametrize("rows,expected", [
    ([(1, "2025-03-09 17:05:03.25+01:00", "Leche", 2)],
     b"ID: 1, Fecha: 2025-03-09 17:05:03.25 +0100 +0100, Nombre: Leche, Cantidad: 2\n"),
    ([(1, "2025-03-09 16:05:03.25+00:00", "Leche", 2)],
     b"ID: 1, Fecha: 2025-03-09 16:05:03.25 +0000 UTC, Nombre: Leche, Cantidad: 2\n"),
    ([(1, "2025-03-09 17:05:03+01:00", "pan", -3), (2, "2025-03-09", "007", 1),
      (3, "2025-03-09T16:05:03Z", "dos\nlineas", 0)],
     b"ID: 1, Fecha: 2025-03-09 17:05:03 +0100 +0100, Nombre: pan, Cantidad: -3\n"
     b"ID: 2, Fecha: 2025-03-09 00:00:00 +0000 UTC, Nombre: 7, Cantidad: 1\n"
     b"ID: 3, Fecha: 2025-03-09 16:05:03 +0000 UTC, Nombre: dos\nlineas, Cantidad: 0\n"),
    # One row that cannot be read back spoils the whole listing.
    ([(1, "2025-03-09 17:05:03+01:00", "pan", 1), (2, "ayer", "leche", 1)], HEAD),
], ids=["one-row-plus-one", "one-row-utc", "three-rows", "unreadable-row"])
def test_stored_rows_are_listed(service_factory, netns, workdir, rows, expected):
    make_db(workdir, rows)
    assert start_lines(service_factory, netns, workdir) == expected + CONNECTED + version_line()


def test_unopenable_database_ends_start_up(service_factory, workdir):
    (workdir / "base_de_Datos.db").mkdir()
    s = service_factory(workdir)
    assert s.proc.wait(timeout=10) == 1
    assert s.stdout() == HEAD + CONNECTED + b"unable to open database file (14)\n"
    assert (workdir / "base_de_Datos.db").is_dir()
