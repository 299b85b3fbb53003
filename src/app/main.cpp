// The service's entry point: start-up, then the servers, which never return.
#include "app/iniciar_servidor.hpp"
#include "store/arranque.hpp"

int main() { return lista::arrancar(lista::iniciarServidor); }
