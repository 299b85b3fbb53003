// Lista de la compra: the page's whole behaviour.
//
// The list shown is the last one the server sent, kept in localStorage so the
// page still shows something without a network. New products go first into a
// queue in localStorage ("pendiente") and a single sender (one per browser,
// through the Web Locks API when present) sends them in order; a product
// leaves the queue only once the server has answered 200 for it, or has
// refused it for good (4xx). Names are always written with textContent.
//
// navigator.onLine and the online/offline events are only hints: a browser
// may call itself offline while the server answers (a local network without
// a default route, some VPNs) or never announce that the network is back. A
// request that fails for lack of network is therefore tried again on its own
// after a short pause that grows to a few seconds, whatever the browser says.
'use strict';

(() => {
  const CLAVE_LISTA = 'lista-compras.ultima';
  const CLAVE_COLA = 'lista-compras.pendientes';
  const CERROJO_ENVIO = 'lista-compras.envio';
  const REINTENTO_MS = 30000;
  // Pauses before trying again after a request failed for lack of network.
  const REINTENTO_RED_MIN_MS = 1000;
  const REINTENTO_RED_MAX_MS = 8000;
  const ESPERA_LISTA_MS = 10000;
  // Longer than the server's own wait on a locked database (5 s): giving up
  // too early on a POST that did reach the server would send it twice.
  const ESPERA_ENVIO_MS = 30000;
  const LARGO_MAXIMO_MENSAJE = 300;

  const formatoFecha = new Intl.DateTimeFormat(undefined, {
    dateStyle: 'medium',
    timeStyle: 'short',
  });

  const $ = (id) => document.getElementById(id);
  const ui = {
    formulario: $('formulario'),
    producto: $('producto'),
    productoError: $('producto-error'),
    cantidad: $('cantidad'),
    cantidadError: $('cantidad-error'),
    mensaje: $('mensaje'),
    estado: $('estado'),
    lista: $('lista'),
    vacia: $('vacia'),
    actualizar: $('actualizar'),
  };

  // ---- Storage: localStorage, or memory when the browser refuses it. ----

  const memoria = new Map();

  function leerJSON(clave, defecto) {
    let texto = null;
    try {
      texto = window.localStorage.getItem(clave);
    } catch (_) {
      texto = memoria.has(clave) ? memoria.get(clave) : null;
    }
    if (texto === null) return defecto;
    try {
      return JSON.parse(texto);
    } catch (_) {
      return defecto;
    }
  }

  function escribirJSON(clave, valor) {
    const texto = JSON.stringify(valor);
    try {
      window.localStorage.setItem(clave, texto);
    } catch (_) {
      memoria.set(clave, texto);
    }
  }

  function leerCola() {
    const cola = leerJSON(CLAVE_COLA, []);
    if (!Array.isArray(cola)) return [];
    return cola.filter(
      (p) => p && typeof p.clave === 'string' && typeof p.producto === 'string' &&
        Number.isSafeInteger(p.cantidad));
  }

  function guardarCola(cola) {
    escribirJSON(CLAVE_COLA, cola);
  }

  function quitarDeCola(clave) {
    guardarCola(leerCola().filter((p) => p.clave !== clave));
  }

  function leerUltimaLista() {
    const guardada = leerJSON(CLAVE_LISTA, null);
    if (!guardada || typeof guardada.guardada !== 'string') return null;
    return { guardada: guardada.guardada, productos: normalizarProductos(guardada.productos) };
  }

  // ---- Helpers. ----

  function normalizarProductos(productos) {
    if (!Array.isArray(productos)) return [];
    return productos
      .filter((p) => p && typeof p === 'object')
      .map((p) => ({
        id: typeof p.id === 'number' ? p.id : null,
        fecha: typeof p.fecha === 'string' ? p.fecha : '',
        nombre: typeof p.nombre === 'string' ? p.nombre : String(p.nombre ?? ''),
        cantidad: typeof p.cantidad === 'number' ? p.cantidad : null,
      }));
  }

  // The server writes up to nine fraction digits; Date wants at most three.
  function leerFecha(texto) {
    const m = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:\d{2})$/.exec(
      texto || '');
    if (!m) return null;
    const fraccion = ((m[2] || '') + '000').slice(0, 3);
    const fecha = new Date(`${m[1]}.${fraccion}${m[3]}`);
    return Number.isNaN(fecha.getTime()) ? null : fecha;
  }

  function formatear(fecha) {
    return fecha ? formatoFecha.format(fecha) : '';
  }

  // The server stores lone surrogates as U+FFFD; compare names the same way.
  function comoLoGuarda(nombre) {
    return nombre.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g,
      '\uFFFD');
  }

  function nuevaClave() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') {
      return window.crypto.randomUUID();
    }
    return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  }

  // Any answer from the server, even an error, shows the network works.
  let pausaRed = REINTENTO_RED_MIN_MS;

  async function pedir(ruta, opciones, esperaMs) {
    const control = new AbortController();
    const reloj = setTimeout(() => control.abort(), esperaMs);
    try {
      const respuesta = await fetch(ruta, {
        ...opciones,
        cache: 'no-store',
        credentials: 'same-origin',
        signal: control.signal,
      });
      pausaRed = REINTENTO_RED_MIN_MS;
      return respuesta;
    } finally {
      clearTimeout(reloj);
    }
  }

  // First line of a plain-text error body, or a generic text.
  async function textoDeError(respuesta) {
    const generico = `El servidor respondió con el código ${respuesta.status}.`;
    const tipo = respuesta.headers.get('Content-Type') || '';
    if (!tipo.startsWith('text/plain')) return generico;
    let cuerpo = '';
    try {
      cuerpo = await respuesta.text();
    } catch (_) {
      return generico;
    }
    const linea = cuerpo.split(/\r?\n/, 1)[0].trim();
    if (!linea) return generico;
    return linea.length > LARGO_MAXIMO_MENSAJE ? `${linea.slice(0, LARGO_MAXIMO_MENSAJE)}…` : linea;
  }

  // ---- State and drawing. ----

  let ultimaLista = leerUltimaLista();
  let listaActual = false; // loaded from the server during this visit
  let motivoAntigua = null; // 'red' or 'servidor' when the last load failed
  let cargas = 0; // number of the latest list request

  function mostrarMensaje(texto) {
    if (ui.mensaje.textContent !== texto) ui.mensaje.textContent = texto;
    ui.mensaje.hidden = false;
  }

  function borrarMensaje() {
    ui.mensaje.textContent = '';
    ui.mensaje.hidden = true;
  }

  function textoEstado(pendientes) {
    const cuando = ultimaLista ? formatear(new Date(ultimaLista.guardada)) : '';
    let texto;
    if (listaActual) {
      texto = `Lista actualizada el ${cuando}.`;
    } else if (ultimaLista) {
      if (motivoAntigua === 'red') texto = `Sin conexión: lista guardada el ${cuando}.`;
      else if (motivoAntigua === 'servidor') texto = `Sin actualizar: lista guardada el ${cuando}.`;
      else texto = `Lista guardada el ${cuando}. Actualizando…`;
    } else if (motivoAntigua === 'red') {
      texto = 'Sin conexión: todavía no hay ninguna lista guardada.';
    } else if (motivoAntigua === 'servidor') {
      texto = 'No se pudo cargar la lista.';
    } else {
      texto = 'Cargando la lista…';
    }
    if (pendientes === 1) texto += ' 1 producto pendiente de enviar.';
    else if (pendientes > 1) texto += ` ${pendientes} productos pendientes de enviar.`;
    return texto;
  }

  function elemento(etiqueta, clase, texto) {
    const e = document.createElement(etiqueta);
    if (clase) e.className = clase;
    if (texto !== undefined) e.textContent = texto;
    return e;
  }

  function filaProducto(p) {
    const li = elemento('li', 'producto');
    li.dataset.estado = 'guardado';
    if (p.id !== null) li.dataset.id = String(p.id);
    li.append(elemento('span', 'nombre', p.nombre));
    const cantidad = elemento('span', 'cantidad');
    cantidad.append(elemento('span', 'solo-lector', 'cantidad: '), `× ${p.cantidad ?? '?'}`);
    li.append(cantidad);
    const fecha = leerFecha(p.fecha);
    const hora = elemento('time', 'fecha', fecha ? formatear(fecha) : p.fecha);
    if (fecha) hora.dateTime = p.fecha;
    li.append(hora);
    return li;
  }

  function filaPendiente(p) {
    const li = elemento('li', 'producto pendiente');
    li.dataset.estado = 'pendiente';
    li.dataset.clave = p.clave;
    li.append(elemento('span', 'nombre', p.producto));
    const cantidad = elemento('span', 'cantidad');
    cantidad.append(elemento('span', 'solo-lector', 'cantidad: '), `× ${p.cantidad}`);
    li.append(cantidad);
    li.append(elemento('span', 'marca', 'pendiente'));
    const quitar = elemento('button', 'quitar', 'Quitar');
    quitar.type = 'button';
    quitar.setAttribute('aria-label', `Quitar «${p.producto}» de los pendientes`);
    quitar.addEventListener('click', () => {
      quitarDeCola(p.clave);
      pintar();
      ui.producto.focus();
    });
    li.append(quitar);
    return li;
  }

  function pintar() {
    const pendientes = leerCola();
    const productos = ultimaLista ? ultimaLista.productos : [];
    const filas = productos.map(filaProducto).concat(pendientes.map(filaPendiente));
    ui.lista.replaceChildren(...filas);
    ui.vacia.hidden = filas.length > 0 || !ultimaLista;
    ui.estado.textContent = textoEstado(pendientes.length);
    document.body.classList.toggle('antigua', !listaActual && motivoAntigua !== null);
  }

  // ---- Talking to the server. ----

  async function cargarLista() {
    const numero = ++cargas;
    let respuesta;
    try {
      respuesta = await pedir('/productos', { headers: { Accept: 'application/json' } },
        ESPERA_LISTA_MS);
    } catch (_) {
      if (numero === cargas) {
        listaActual = false;
        motivoAntigua = 'red';
        pintar();
        reintentarSinRed();
      }
      return false;
    }
    if (respuesta.status !== 200) {
      const texto = await textoDeError(respuesta);
      if (numero === cargas) {
        listaActual = false;
        motivoAntigua = 'servidor';
        mostrarMensaje(`No se pudo cargar la lista: ${texto}`);
        pintar();
      }
      return false;
    }
    let datos;
    try {
      datos = await respuesta.json();
    } catch (_) {
      datos = undefined;
    }
    if (numero !== cargas) return false;
    if (!datos || typeof datos !== 'object' || !('productos' in datos)) {
      listaActual = false;
      motivoAntigua = 'servidor';
      mostrarMensaje('No se pudo cargar la lista: la respuesta del servidor no es válida.');
      pintar();
      return false;
    }
    ultimaLista = {
      guardada: new Date().toISOString(),
      productos: normalizarProductos(datos.productos),
    };
    escribirJSON(CLAVE_LISTA, ultimaLista);
    listaActual = true;
    motivoAntigua = null;
    pintar();
    return true;
  }

  // Sends one queued product. Result: 'ok', 'red' (try again later),
  // 'reintentar' (server trouble, try again later) or 'rechazado' (never).
  async function enviarUno(p) {
    let respuesta;
    try {
      respuesta = await pedir('/insertar', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ producto: p.producto, cantidad: p.cantidad }),
      }, ESPERA_ENVIO_MS);
    } catch (_) {
      return { resultado: 'red' };
    }
    if (respuesta.status === 200) return { resultado: 'ok' };
    const texto = await textoDeError(respuesta);
    const pasajero = respuesta.status >= 500 || respuesta.status === 408 || respuesta.status === 429;
    return { resultado: pasajero ? 'reintentar' : 'rechazado', texto };
  }

  function mayorId() {
    if (!ultimaLista) return -Infinity;
    return ultimaLista.productos.reduce((m, p) => (p.id !== null && p.id > m ? p.id : m), -Infinity);
  }

  // Products the server acknowledged but that the fresh list does not show.
  function noEncontrados(enviados, idAntes) {
    const nuevos = ultimaLista.productos.filter((p) => p.id !== null && p.id > idAntes);
    return enviados.filter((e) => {
      const nombre = comoLoGuarda(e.producto);
      const i = nuevos.findIndex((p) => p.nombre === nombre && p.cantidad === e.cantidad);
      if (i < 0) return true;
      nuevos.splice(i, 1);
      return false;
    });
  }

  async function vaciarCola() {
    const idAntes = mayorId();
    const enviados = [];
    let fallo = false;
    for (;;) {
      const cola = leerCola();
      if (cola.length === 0) break;
      const p = cola[0];
      const { resultado, texto } = await enviarUno(p);
      if (resultado === 'ok') {
        quitarDeCola(p.clave);
        enviados.push(p);
        continue;
      }
      fallo = true;
      if (resultado === 'rechazado') {
        quitarDeCola(p.clave);
        mostrarMensaje(`No se pudo añadir «${p.producto}»: ${texto}`);
        pintar();
        continue;
      }
      if (resultado === 'reintentar') {
        mostrarMensaje(`No se pudo añadir «${p.producto}»: ${texto} Se volverá a intentar.`);
      } else {
        listaActual = false;
        motivoAntigua = 'red';
        reintentarSinRed();
      }
      pintar();
      break;
    }
    if (enviados.length === 0) return;
    if (!fallo) borrarMensaje();
    if (!(await cargarLista())) {
      mostrarMensaje(enviados.length === 1 ? `«${enviados[0].producto}» se envió, pero no se pudo actualizar la lista.` :
        `Se enviaron ${enviados.length} productos, pero no se pudo actualizar la lista.`);
      return;
    }
    const perdidos = noEncontrados(enviados, idAntes);
    if (perdidos.length > 0) {
      const nombres = perdidos.map((p) => `«${p.producto}»`).join(', ');
      mostrarMensaje(`El servidor aceptó ${nombres}, pero no aparece en la lista: ` +
        'puede que no se haya guardado.');
    }
  }

  let envio = null; // the running sender of this page
  let otraVuelta = false;

  // Starts the sender unless it is already running; a call made while it runs
  // makes it look at the queue once more before it stops.
  function enviarPendientes() {
    if (envio) {
      otraVuelta = true;
      return envio;
    }
    envio = (async () => {
      try {
        do {
          otraVuelta = false;
          if (navigator.locks && typeof navigator.locks.request === 'function') {
            await navigator.locks.request(CERROJO_ENVIO, vaciarCola);
          } else {
            await vaciarCola();
          }
        } while (otraVuelta && leerCola().length > 0);
      } finally {
        envio = null;
      }
    })();
    return envio;
  }

  // ---- Retrying after a network failure. ----

  let relojRed = null;

  // Sends what is queued, or else reloads a list that is not current.
  function ponerAlDia() {
    if (leerCola().length > 0) return enviarPendientes();
    if (!listaActual) return cargarLista();
    return Promise.resolve();
  }

  // One pending retry at most; each failure in a row doubles the pause.
  function reintentarSinRed() {
    if (relojRed !== null) return;
    const pausa = pausaRed;
    pausaRed = Math.min(pausaRed * 2, REINTENTO_RED_MAX_MS);
    relojRed = setTimeout(() => {
      relojRed = null;
      ponerAlDia();
    }, pausa);
  }

  // The browser says the network is back: send and reload at once.
  function reintentarYa() {
    if (relojRed !== null) {
      clearTimeout(relojRed);
      relojRed = null;
    }
    pausaRed = REINTENTO_RED_MIN_MS;
    if (leerCola().length > 0) enviarPendientes();
    cargarLista();
  }

  // ---- The form. ----

  function marcarCampo(campo, caja, texto) {
    campo.setAttribute('aria-invalid', texto ? 'true' : 'false');
    caja.textContent = texto || '';
    caja.hidden = !texto;
  }

  function leerFormulario() {
    const nombre = ui.producto.value.trim();
    const textoCantidad = ui.cantidad.value.trim();
    let errorNombre = '';
    let errorCantidad = '';
    if (!nombre) errorNombre = 'Escribe el nombre del producto.';
    let cantidad = null;
    if (!textoCantidad) {
      errorCantidad = ui.cantidad.validity.badInput ? 'La cantidad debe ser un número entero.' :
        'Escribe la cantidad.';
    } else if (!/^[+-]?\d+$/.test(textoCantidad)) {
      errorCantidad = 'La cantidad debe ser un número entero.';
    } else {
      cantidad = Number(textoCantidad);
      if (!Number.isSafeInteger(cantidad)) errorCantidad = 'La cantidad es demasiado grande.';
      else if (cantidad < 1) errorCantidad = 'La cantidad debe ser 1 o más.';
    }
    marcarCampo(ui.producto, ui.productoError, errorNombre);
    marcarCampo(ui.cantidad, ui.cantidadError, errorCantidad);
    if (errorNombre) ui.producto.focus();
    else if (errorCantidad) ui.cantidad.focus();
    if (errorNombre || errorCantidad) return null;
    return { producto: nombre, cantidad };
  }

  ui.formulario.addEventListener('submit', (evento) => {
    evento.preventDefault();
    const datos = leerFormulario();
    if (!datos) return;
    borrarMensaje();
    const cola = leerCola();
    cola.push({ clave: nuevaClave(), creado: new Date().toISOString(), ...datos });
    guardarCola(cola);
    ui.producto.value = '';
    ui.cantidad.value = '1';
    ui.producto.focus();
    pintar();
    enviarPendientes();
  });

  ui.actualizar.addEventListener('click', async () => {
    if (leerCola().length > 0) await enviarPendientes();
    await cargarLista();
  });

  // ---- Retries and other tabs. ----

  window.addEventListener('online', reintentarYa);
  // Shown as stale at once; the check below puts it right if the server still answers.
  window.addEventListener('offline', () => {
    listaActual = false;
    motivoAntigua = 'red';
    pintar();
    reintentarSinRed();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') ponerAlDia();
  });
  window.addEventListener('storage', (evento) => {
    if (evento.key === CLAVE_LISTA) ultimaLista = leerUltimaLista();
    if (evento.key === CLAVE_LISTA || evento.key === CLAVE_COLA) pintar();
  });
  setInterval(() => {
    if (leerCola().length > 0) enviarPendientes();
  }, REINTENTO_MS);

  // ---- Start. ----

  pintar();
  cargarLista();
  if (leerCola().length > 0) enviarPendientes();

  if ('serviceWorker' in navigator) {
    let ruta = 'sw.js';
    // The page enforces Trusted Types; this policy admits only the worker's own script.
    if (window.trustedTypes && typeof window.trustedTypes.createPolicy === 'function') {
      const politica = window.trustedTypes.createPolicy('lista-compras', {
        createScriptURL: (u) => {
          if (u !== 'sw.js') throw new TypeError('dirección de script no permitida');
          return u;
        },
      });
      ruta = politica.createScriptURL('sw.js');
    }
    navigator.serviceWorker.register(ruta).catch(() => {
      // Without the worker the page still works while online.
    });
  }
})();
