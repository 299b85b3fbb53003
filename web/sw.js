// Service worker: keeps the app shell so the page opens without a network.
//
// Only the shell files below are cached. The API (/productos, /insertar) is
// never touched here: the page itself keeps the last list and the queue of
// products to send, and it must see every network failure and error reply.
// Shell files are fetched from the network first (revalidated, so a new
// deployment shows at once) and served from the cache only when that fails.
// Change VERSION whenever the list of shell files changes.
'use strict';

const VERSION = 'v1';
const PREFIJO = 'lista-compras-';
const CACHE = `${PREFIJO}${VERSION}`;
const ESPERA_RED_MS = 4000;

// "./" and not "./index.html": the server redirects /index.html to ./
const SHELL = ['./', 'app.js', 'estilo.css', 'manifest.webmanifest', 'icono.svg'];
const RUTAS_SHELL = new Set(SHELL.map((ruta) => new URL(ruta, self.registration.scope).pathname));

self.addEventListener('install', (evento) => {
  evento.waitUntil(
    caches.open(CACHE)
      .then((cache) => cache.addAll(SHELL.map((ruta) => new Request(ruta, { cache: 'reload' }))))
      .then(() => self.skipWaiting()));
});

self.addEventListener('activate', (evento) => {
  evento.waitUntil(
    caches.keys()
      .then((nombres) => Promise.all(nombres
        .filter((n) => n.startsWith(PREFIJO) && n !== CACHE)
        .map((n) => caches.delete(n))))
      .then(() => self.clients.claim()));
});

function conEspera(promesa, ms) {
  return new Promise((resolver, rechazar) => {
    const reloj = setTimeout(() => rechazar(new Error('tiempo agotado')), ms);
    promesa.then(
      (valor) => { clearTimeout(reloj); resolver(valor); },
      (error) => { clearTimeout(reloj); rechazar(error); });
  });
}

async function redPrimero(peticion, clave) {
  const cache = await caches.open(CACHE);
  try {
    const respuesta = await conEspera(fetch(peticion, { cache: 'no-cache' }), ESPERA_RED_MS);
    if (respuesta.ok && respuesta.type === 'basic' && !respuesta.redirected) {
      await cache.put(clave, respuesta.clone());
      return respuesta;
    }
    // An error reply from the server: a cached shell is more useful.
    return (await cache.match(clave)) || respuesta;
  } catch (error) {
    const guardada = await cache.match(clave);
    if (guardada) return guardada;
    throw error;
  }
}

self.addEventListener('fetch', (evento) => {
  const peticion = evento.request;
  if (peticion.method !== 'GET') return;
  const url = new URL(peticion.url);
  if (url.origin !== self.location.origin) return;
  if (peticion.mode === 'navigate') {
    // Opening the page itself (with any query): the cached page when offline.
    if (url.pathname !== new URL('./', self.registration.scope).pathname) return;
    evento.respondWith(redPrimero(peticion, './'));
    return;
  }
  if (!RUTAS_SHELL.has(url.pathname)) return;
  evento.respondWith(redPrimero(peticion, url.pathname));
});
