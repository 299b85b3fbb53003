"""The front-end in a real Chromium (tests/browser), against the real service
with a certificate from the test authority. Chromium, chromedriver and that
pytest run inside the namespace of the service, so the browser reaches it on
loopback under its public name."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import BIN, HOST, ROOT, Service
from pebble import Testbed

CHROMIUM = os.environ.get("LISTA_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("LISTA_CHROMEDRIVER", "/usr/bin/chromedriver")
ARTIFACTS = pathlib.Path(os.environ.get("LISTA_BROWSER_ARTIFACTS", ROOT / "build" / "browser-artifacts"))


def test_front_end_in_chromium():
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.access(tool, os.X_OK):
            pytest.skip(f"{tool} is not installed")
    r = subprocess.run([sys.executable, "-c", "import selenium"], capture_output=True)
    if r.returncode != 0:
        pytest.skip("python3-selenium is not installed")

    workdir = pathlib.Path(tempfile.mkdtemp(prefix="lista-web-"))
    shutil.copytree(ROOT / "web", workdir, dirs_exist_ok=True)
    with Testbed(hosts=[HOST]) as bed:
        svc = Service(bed, workdir, binary=BIN, env={"SSL_CERT_FILE": str(bed.listener_ca)})
        try:
            svc.wait_listening(bed, 443)
            svc.wait_listening(bed, 80)
            env = dict(os.environ, LISTA_BROWSER_BASE_URL=f"https://{HOST}",
                       LISTA_BROWSER_ROOT_CA=str(bed.root_pem), LISTA_BROWSER_WORKDIR=str(workdir),
                       LISTA_BROWSER_ARTIFACTS=str(ARTIFACTS), LISTA_CHROMIUM=CHROMIUM,
                       LISTA_CHROMEDRIVER=CHROMEDRIVER)
            r = subprocess.run(bed.cmd(sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                                       "-rA", str(ROOT / "tests" / "browser")),
                               cwd=ROOT, env=env, capture_output=True, timeout=600)
            out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
            print(out)
            assert r.returncode == 0, out
            assert " passed" in out and "skipped" not in out, out
        finally:
            svc.stop()
            shutil.rmtree(workdir, ignore_errors=True)
