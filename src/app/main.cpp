// The service's entry point: start-up, then the servers, which never return.
#include "app/iniciar_servidor.hpp"
#include "common/memory_policy.hpp"
#include "store/arranque.hpp"

int main() {
  lista::memory::configureAllocator();
  return lista::arrancar(lista::iniciarServidor);
}
