#!/usr/bin/python3
"""A stand-in for the service's API, for working on the front-end without it.

Serves the files of web/ and answers GET /productos and POST /insertar with
the same documents as the real service, keeping the products in memory.
Extra paths drive it from a test:

  POST /__mock/romper   the next inserts answer 500 "No se pudo guardar el producto."
  POST /__mock/reparar  inserts work again
  GET  /__mock/filas    the stored names as a JSON array

Usage: /usr/bin/python3 tests/browser/mock_api.py [PORT] [WEB_DIR]
"""
import datetime
import http.server
import json
import pathlib
import sys
import threading

LIMITE_CUERPO = 1 << 20


class Almacen:
    def __init__(self):
        self.cerrojo = threading.Lock()
        self.filas = []
        self.roto = False

    def insertar(self, nombre, cantidad):
        with self.cerrojo:
            if self.roto:
                return False
            fecha = datetime.datetime.now().astimezone().isoformat()
            self.filas.append({"id": len(self.filas) + 1, "fecha": fecha, "nombre": nombre,
                               "cantidad": cantidad})
            return True

    def lista(self):
        with self.cerrojo:
            return list(self.filas) or None


def leer_peticion(cuerpo):
    """The insert body as (name, quantity), or None when it is not acceptable."""
    try:
        valor = json.loads(cuerpo.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError):
        return None
    if valor is None:
        return "", 0
    if not isinstance(valor, dict):
        return None
    nombre, cantidad = "", 0
    for clave, v in valor.items():
        if clave.lower() == "producto" and v is not None:
            if not isinstance(v, str):
                return None
            nombre = v
        elif clave.lower() == "cantidad" and v is not None:
            if isinstance(v, bool) or not isinstance(v, int) or not -(2**63) <= v < 2**63:
                return None
            cantidad = v
    return nombre, cantidad


def crear_manejador(almacen, web, registro=False):
    class Manejador(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kw):
            super().__init__(*args, directory=str(web), **kw)

        def log_message(self, formato, *args):
            if registro:
                print(formato % args, file=sys.stderr, flush=True)

        def enviar(self, estado, cuerpo, tipo):
            datos = cuerpo.encode("utf-8")
            self.send_response(estado)
            self.send_header("Content-Type", tipo)
            self.send_header("Content-Length", str(len(datos)))
            if tipo.startswith("text/plain"):
                self.send_header("X-Content-Type-Options", "nosniff")
            self.end_headers()
            self.wfile.write(datos)

        def error_texto(self, estado, texto):
            self.enviar(estado, texto + "\n", "text/plain; charset=utf-8")

        def do_GET(self):
            ruta = self.path.split("?", 1)[0]
            if ruta == "/productos":
                cuerpo = json.dumps({"productos": almacen.lista()}, ensure_ascii=False,
                                    separators=(",", ":"))
                self.enviar(200, cuerpo + "\n", "application/json")
            elif ruta == "/insertar":
                self.error_texto(405, "Método no permitido")
            elif ruta == "/__mock/filas":
                nombres = [f["nombre"] for f in almacen.lista() or []]
                self.enviar(200, json.dumps(nombres), "application/json")
            else:
                super().do_GET()

        def do_POST(self):
            ruta = self.path.split("?", 1)[0]
            if ruta == "/__mock/romper" or ruta == "/__mock/reparar":
                almacen.roto = ruta == "/__mock/romper"
                self.enviar(200, "", "text/plain; charset=utf-8")
                return
            if ruta != "/insertar":
                self.error_texto(405, "Método no permitido")
                return
            largo = int(self.headers.get("Content-Length") or 0)
            if largo > LIMITE_CUERPO:
                self.error_texto(413, "Cuerpo demasiado grande.")
                return
            datos = leer_peticion(self.rfile.read(largo))
            if datos is None:
                self.error_texto(400, "Cuerpo JSON no válido.")
            elif not almacen.insertar(*datos):
                self.error_texto(500, "No se pudo guardar el producto.")
            else:
                self.enviar(200, '{"estado":"correcto"}', "text/plain; charset=utf-8")

    return Manejador


def servidor(puerto, web, registro=False):
    almacen = Almacen()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", puerto),
                                          crear_manejador(almacen, web, registro))
    srv.almacen = almacen
    return srv


if __name__ == "__main__":
    puerto = int(sys.argv[1]) if len(sys.argv) > 1 else 8080
    raiz = pathlib.Path(__file__).resolve().parents[2] / "web"
    web = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else raiz
    srv = servidor(puerto, web, registro=True)
    print(f"http://127.0.0.1:{puerto}/", flush=True)
    srv.serve_forever()
