"""Fixtures of the browser tests, against a service that is already running.

tests/system/test_browser.py starts the test authority and the service in a
network namespace and runs this folder's tests inside that namespace, telling
them where things are through the environment:

  LISTA_BROWSER_BASE_URL   the service, e.g. https://compras.example.org
  LISTA_BROWSER_ROOT_CA    PEM root that signed the service's certificate
  LISTA_BROWSER_WORKDIR    the service's working directory (its database)
  LISTA_BROWSER_ARTIFACTS  where screenshots and browser logs go (optional)
"""
import os
import pathlib
import sqlite3
import tempfile

import pytest

BASE_URL = os.environ.get("LISTA_BROWSER_BASE_URL", "")
ROOT_CA = os.environ.get("LISTA_BROWSER_ROOT_CA", "")
WORKDIR = os.environ.get("LISTA_BROWSER_WORKDIR", "")


def pytest_collection_modifyitems(config, items):
    if not (BASE_URL and ROOT_CA and WORKDIR):
        skip = pytest.mark.skip(reason="no running service: run through tests/system/test_browser.py")
        for item in items:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def base_url():
    return BASE_URL


@pytest.fixture(scope="session")
def root_ca_pem():
    return pathlib.Path(ROOT_CA)


@pytest.fixture(scope="session")
def artifacts_dir():
    d = os.environ.get("LISTA_BROWSER_ARTIFACTS") or tempfile.mkdtemp(prefix="lista-browser-")
    pathlib.Path(d).mkdir(parents=True, exist_ok=True)
    return d


class Store:
    """The service's database seen from outside. While broken, an exclusive
    transaction of ours holds the write lock, so the service's inserts fail
    at once (it sets no busy timeout) and nothing else changes."""

    def __init__(self, path):
        self.path = path
        self.lock = None

    def break_(self):
        if self.lock is None:
            con = sqlite3.connect(self.path, isolation_level=None, timeout=5)
            con.execute("BEGIN EXCLUSIVE")
            self.lock = con

    def repair(self):
        if self.lock is not None:
            self.lock.execute("ROLLBACK")
            self.lock.close()
            self.lock = None

    def rows(self):
        con = self.lock or sqlite3.connect(self.path, timeout=5)
        try:
            return [r[0] for r in con.execute("SELECT nombre FROM productos ORDER BY id")]
        finally:
            if con is not self.lock:
                con.close()


@pytest.fixture
def store():
    s = Store(pathlib.Path(WORKDIR) / "base_de_Datos.db")
    try:
        yield s
    finally:
        s.repair()


@pytest.fixture
def break_store(store):
    return store.break_


@pytest.fixture
def repair_store(store):
    return store.repair


@pytest.fixture
def server_rows(store):
    return store.rows
