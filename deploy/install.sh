#!/bin/bash
# Installs lista-compras on this host: the user "lista", the working directory
# /var/lib/lista-compras with the web front-end, the executable and the systemd
# unit (enabled). Safe to run again after an update. Starts or restarts the
# service only with --start.
#
#   sudo deploy/install.sh [--binary PATH] [--web DIR] [--start]
#
# --binary  the built executable (default: build/release/lista-compras)
# --web     the front-end folder (default: web/ of this repository)
# --start   (re)start the service once everything is in place
set -euo pipefail

ORIGEN="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BINARIO="$ORIGEN/build/release/lista-compras"
WEB="$ORIGEN/web"
ARRANCAR=no

USUARIO=lista
TRABAJO=/var/lib/lista-compras
DESTINO_BIN=/usr/local/bin/lista-compras
UNIDAD=/etc/systemd/system/lista-compras.service
DOC=/usr/local/share/doc/lista-compras

uso() {
  sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

while [ $# -gt 0 ]; do
  case "$1" in
    --binary) BINARIO="${2:?falta la ruta tras --binary}"; shift 2 ;;
    --web) WEB="${2:?falta la carpeta tras --web}"; shift 2 ;;
    --start) ARRANCAR=yes; shift ;;
    -h|--help) uso 0 ;;
    *) echo "Opción desconocida: $1" >&2; uso 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "Hay que ejecutarlo como root." >&2
  exit 1
fi
if [ ! -x "$BINARIO" ]; then
  echo "No se encuentra el ejecutable: $BINARIO (compílelo o use --binary)." >&2
  exit 1
fi
if [ ! -f "$WEB/index.html" ]; then
  echo "No se encuentra el front-end: $WEB/index.html" >&2
  exit 1
fi

# User and group, without a login shell or a home of their own.
if ! getent group "$USUARIO" >/dev/null; then
  groupadd --system "$USUARIO"
fi
if ! id -u "$USUARIO" >/dev/null 2>&1; then
  useradd --system --gid "$USUARIO" --home-dir "$TRABAJO" --no-create-home \
    --shell /usr/sbin/nologin --comment "Lista de la compra" "$USUARIO"
fi

# Working directory: database, certificate cache (private keys) and front-end.
install -d -m 0750 -o "$USUARIO" -g "$USUARIO" "$TRABAJO"
if [ -d "$TRABAJO/certs" ]; then
  chown -R "$USUARIO:$USUARIO" "$TRABAJO/certs"
  chmod 0700 "$TRABAJO/certs"
fi

# The front-end belongs to root and is only readable by the service, so the
# service cannot change the files it serves.
for f in "$WEB"/*; do
  [ -f "$f" ] || continue
  install -m 0640 -o root -g "$USUARIO" "$f" "$TRABAJO/$(basename "$f")"
done

install -m 0755 -o root -g root "$BINARIO" "$DESTINO_BIN"
install -d -m 0755 "$DOC"
install -m 0644 "$ORIGEN/deploy/README.md" "$DOC/README.md"
install -m 0644 -o root -g root "$ORIGEN/deploy/lista-compras.service" "$UNIDAD"

if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
fi
systemctl enable lista-compras.service

if [ "$ARRANCAR" = yes ]; then
  systemctl restart lista-compras.service
  systemctl --no-pager --lines=5 status lista-compras.service || true
else
  echo "Instalado. Para arrancarlo: systemctl start lista-compras"
fi
