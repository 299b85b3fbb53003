// Time to produce the list document in process: open a handle, read every
// row through the store, render the JSON, as GET /productos does (without
// TLS and the network). Prints the best and median of N runs in ms.
//   list_render DATABASE [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "api/json_writer.hpp"
#include "common/memory_policy.hpp"
#include "store/lista.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  lista::memory::configureAllocator();  // as the service
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    lista::db::Database db(argv[1]);
    auto [productos, error] = lista::ObtenerLista(db);
    db.close();
    if (error) {
      std::fprintf(stderr, "%s\n", error->text.c_str());
      return 1;
    }
    auto body = lista::api::renderDataWrapper(lista::DataWrapper{std::move(productos)});
    if (!body) return 1;
    bytes = body->size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%zu bytes; best %.1f ms, median %.1f ms\n", bytes, ms.front(), ms[ms.size() / 2]);
  return 0;
}
