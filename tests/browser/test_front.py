"""The web front-end in a real Chromium against the running service.

The fixtures come from conftest.py beside this file:
  base_url       "https://compras.example.org" (the service, already running)
  root_ca_pem    path of the PEM root that signed the service's certificate
  break_store    callable: makes inserts fail on the server
  repair_store   callable: undoes break_store
  server_rows    callable: names stored in the database, in id order
  artifacts_dir  folder for screenshots and browser logs

Chromium trusts the root through an NSS database in a temporary HOME, never by
ignoring certificate errors. pytest, chromedriver and the service must share
one network namespace (chromedriver listens on loopback).

Run on Debian's /usr/bin/python3 with python3-selenium, chromium,
chromium-driver and libnss3-tools.
"""
import ipaddress
import json
import os
import pathlib
import subprocess
import time
import urllib.parse
import uuid

import pytest
from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = os.environ.get("LISTA_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("LISTA_CHROMEDRIVER", "/usr/bin/chromedriver")
# Address the service's host name is mapped to inside Chromium; empty: use DNS / hosts.
HOST_IP = os.environ.get("LISTA_BROWSER_HOST_IP", "127.0.0.1")
ESPERA = 20  # seconds; the first request may wait for a certificate order

NOMBRES = """return [...document.querySelectorAll(
    '#lista li[data-estado="' + arguments[0] + '"] .nombre')].map(e => e.textContent)"""


def unico(base):
    return f"{base} {uuid.uuid4().hex[:6]}"


@pytest.fixture
def inicio_nss(tmp_path, root_ca_pem):
    """A HOME whose NSS database trusts the test root as a CA for TLS servers."""
    home = tmp_path / "home"
    nssdb = home / ".pki" / "nssdb"
    nssdb.mkdir(parents=True)
    subprocess.run(["certutil", "-d", f"sql:{nssdb}", "-N", "--empty-password"], check=True)
    subprocess.run(["certutil", "-d", f"sql:{nssdb}", "-A", "-t", "C,,", "-n", "pebble",
                    "-i", str(root_ca_pem)], check=True)
    return home


@pytest.fixture
def navegador(request, tmp_path, inicio_nss, base_url, artifacts_dir):
    """Headless Chromium with a phone-sized window and a new, empty profile."""
    perfil = tmp_path / "perfil"
    perfil.mkdir()
    opciones = webdriver.ChromeOptions()
    opciones.binary_location = CHROMIUM
    for bandera in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--window-size=412,915",
                    "--lang=es-ES", f"--user-data-dir={perfil}"):
        opciones.add_argument(bandera)
    host = urllib.parse.urlsplit(base_url).hostname
    if HOST_IP and host != "localhost":
        try:
            ipaddress.ip_address(host)
        except ValueError:
            opciones.add_argument(f"--host-resolver-rules=MAP {host} {HOST_IP}")
    opciones.add_experimental_option("prefs", {"intl.accept_languages": "es-ES,es"})
    opciones.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    entorno = dict(os.environ, HOME=str(inicio_nss))
    servicio = Service(CHROMEDRIVER, env=entorno, log_path=str(tmp_path / "chromedriver.log"))
    driver = webdriver.Chrome(service=servicio, options=opciones)
    try:
        yield driver
    finally:
        destino = pathlib.Path(artifacts_dir)
        destino.mkdir(parents=True, exist_ok=True)
        try:
            driver.save_screenshot(str(destino / f"{request.node.name}.png"))
            registro = driver.get_log("browser")
            (destino / f"{request.node.name}.console.json").write_text(
                json.dumps(registro, indent=1, ensure_ascii=False))
        finally:
            driver.quit()


def esperar(driver, condicion, mensaje, segundos=ESPERA):
    try:
        return WebDriverWait(driver, segundos, poll_frequency=0.2).until(
            lambda d: condicion(d), mensaje)
    except TimeoutException:
        estado = driver.execute_script(
            "return [document.getElementById('estado')?.textContent,"
            " document.getElementById('mensaje')?.textContent]")
        raise AssertionError(f"{mensaje} (estado, mensaje en la página: {estado})") from None


def nombres(driver, estado):
    return driver.execute_script(NOMBRES, estado)


def abrir(driver, base_url):
    driver.get(base_url.rstrip("/") + "/")
    esperar(driver, lambda d: "Lista actualizada" in d.find_element(By.ID, "estado").text,
            "la lista no se cargó")


def anadir(driver, nombre, cantidad):
    campo = driver.find_element(By.ID, "producto")
    campo.clear()
    campo.send_keys(nombre)
    cantidad_campo = driver.find_element(By.ID, "cantidad")
    cantidad_campo.clear()
    cantidad_campo.send_keys(str(cantidad))
    driver.find_element(By.ID, "anadir").click()


def esperar_controlada(driver):
    """Waits until the service worker controls the page (its shell is cached then)."""
    esperar(driver, lambda d: d.execute_script("return navigator.serviceWorker.controller !== null"),
            "el service worker no llegó a controlar la página")


def sin_red(driver, cortada):
    driver.set_network_conditions(offline=cortada, latency=0, download_throughput=-1,
                                  upload_throughput=-1)


def test_carga_por_https_con_http2_en_un_movil(navegador, base_url):
    abrir(navegador, base_url)
    assert navegador.current_url.startswith("https://")
    protocolo = navegador.execute_script(
        "return performance.getEntriesByType('navigation')[0].nextHopProtocol")
    assert protocolo == "h2"
    assert navegador.title == "Lista de la compra"
    assert navegador.find_element(By.TAG_NAME, "h1").text == "Lista de la compra"
    assert navegador.find_element(By.TAG_NAME, "html").get_attribute("lang") == "es"
    # Fits a 412 px wide screen without sideways scrolling.
    ancho, visible = navegador.execute_script(
        "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
    assert ancho <= visible
    # Every form field has a label.
    sin_etiqueta = navegador.execute_script(
        "return [...document.querySelectorAll('input')].filter(i => !i.labels.length)"
        ".map(i => i.id)")
    assert sin_etiqueta == []


def test_dos_productos_anadidos_con_el_teclado_aparecen_y_los_nombres_son_texto(
        navegador, base_url, server_rows):
    abrir(navegador, base_url)
    sencillo = unico("leche")
    marcado = unico("<b>pan</b> & leche")

    # Keyboard only: Tab to the name field, Tab to the quantity, Enter submits.
    def foco():
        return navegador.switch_to.active_element.get_attribute("id")

    for _ in range(6):
        if foco() == "producto":
            break
        ActionChains(navegador).send_keys(Keys.TAB).perform()
    assert foco() == "producto"
    ActionChains(navegador).send_keys(sencillo, Keys.TAB).perform()
    assert foco() == "cantidad"
    ActionChains(navegador).key_down(Keys.CONTROL).send_keys("a").key_up(Keys.CONTROL) \
        .send_keys("3", Keys.ENTER).perform()
    esperar(navegador, lambda d: sencillo in nombres(d, "guardado"),
            "el primer producto no apareció en la lista")

    anadir(navegador, marcado, 2)
    esperar(navegador, lambda d: marcado in nombres(d, "guardado"),
            "el producto con marcas no apareció como texto")

    assert navegador.find_elements(By.CSS_SELECTOR, "#lista b") == []
    filas = navegador.execute_script(
        """return [...document.querySelectorAll('#lista li[data-estado="guardado"]')]
             .map(li => [li.querySelector('.nombre').textContent,
                         li.querySelector('.cantidad').textContent,
                         li.querySelector('time')?.getAttribute('datetime') || ''])""")
    por_nombre = {f[0]: f for f in filas}
    assert por_nombre[sencillo][1].endswith("× 3")
    assert por_nombre[marcado][1].endswith("× 2")
    assert por_nombre[marcado][2] != ""  # the date came back and was understood
    assert nombres(navegador, "pendiente") == []
    guardados = server_rows()
    assert guardados.count(sencillo) == 1
    assert guardados.count(marcado) == 1


def test_un_fallo_al_guardar_se_muestra_y_nada_se_pierde(
        navegador, base_url, break_store, repair_store, server_rows):
    abrir(navegador, base_url)
    nombre = unico("huevos")
    break_store()
    try:
        anadir(navegador, nombre, 12)
        esperar(navegador, lambda d: d.find_element(By.ID, "mensaje").is_displayed(),
                "no se mostró ningún mensaje de error")
        mensaje = navegador.find_element(By.ID, "mensaje")
        assert nombre in mensaje.text
        assert mensaje.get_attribute("role") == "alert"
        assert nombre not in server_rows()
    finally:
        repair_store()
    # A product the server could not store stays pending and goes out on the next try.
    if nombre in nombres(navegador, "pendiente"):
        navegador.find_element(By.ID, "actualizar").click()
        esperar(navegador, lambda d: nombre in nombres(d, "guardado"),
                "el producto pendiente no se envió tras reparar el servidor")
        assert server_rows().count(nombre) == 1


def test_sin_red_abre_la_ultima_lista_y_envia_lo_pendiente_una_vez(
        navegador, base_url, server_rows, artifacts_dir):
    abrir(navegador, base_url)
    antes = unico("arroz")
    anadir(navegador, antes, 1)
    esperar(navegador, lambda d: antes in nombres(d, "guardado"), "no se guardó el producto")
    esperar_controlada(navegador)

    sin_red(navegador, True)
    try:
        navegador.refresh()
        esperar(navegador, lambda d: "Sin conexión" in d.find_element(By.ID, "estado").text,
                "la página sin red no avisa de que la lista no es actual")
        assert antes in nombres(navegador, "guardado")
        assert "antigua" in navegador.find_element(By.TAG_NAME, "body").get_attribute("class")

        pendiente = unico("aceite")
        anadir(navegador, pendiente, 2)
        esperar(navegador, lambda d: pendiente in nombres(d, "pendiente"),
                "el producto añadido sin red no aparece como pendiente")
        fila = navegador.find_element(By.CSS_SELECTOR, '#lista li[data-estado="pendiente"]')
        assert "pendiente" in fila.text
        # Still pending after the page is opened again without a network.
        navegador.refresh()
        esperar(navegador, lambda d: pendiente in nombres(d, "pendiente"),
                "el pendiente se perdió al recargar sin red")
        navegador.save_screenshot(str(pathlib.Path(artifacts_dir) / "sin-red.png"))
        assert pendiente not in server_rows()
    finally:
        sin_red(navegador, False)

    esperar(navegador, lambda d: pendiente in nombres(d, "guardado"),
            "el pendiente no se envió al volver la red")
    assert nombres(navegador, "pendiente") == []
    assert "Lista actualizada" in navegador.find_element(By.ID, "estado").text
    # Later retries (button, reload) must not send it again.
    navegador.find_element(By.ID, "actualizar").click()
    navegador.refresh()
    esperar(navegador, lambda d: "Lista actualizada" in d.find_element(By.ID, "estado").text,
            "la lista no se recargó")
    time.sleep(1)
    assert server_rows().count(pendiente) == 1
