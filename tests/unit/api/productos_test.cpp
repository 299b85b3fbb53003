// The product handlers, called directly with a Request and a Reply, in a
// fresh working directory holding a real database file.
#include "api/productos.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/datetime.hpp"
#include "common/textos.hpp"
#include "store/lista.hpp"

namespace lista::api {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The UTF-8 encoding of U+FFFD, which the reader puts in place of an invalid byte.
const std::string kFffd = "\xEF\xBF\xBD";

// A direct connection to the database file, for arranging and inspecting
// rows behind the handlers' backs.
class RawDb {
 public:
  // Opens base_de_Datos.db relative to the current directory, which the fixture has set to a fresh
  // temporary one; sqlite3_open creates the file if it is missing. The handle is stored before the
  // check so it is closed even when opening fails.
  RawDb() {
    sqlite3* db = nullptr;
    int rc = sqlite3_open("base_de_Datos.db", &db);
    db_.reset(db);
    EXPECT_EQ(rc, SQLITE_OK);
  }
  // Failures are reported through EXPECT with the SQL and SQLite's message rather than stopping
  // the test; sqlite3_free ignores a null pointer.
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  struct Row {
    std::int64_t id;
    std::string fecha;
    std::string nombre;
    std::int64_t cantidad;
  };
  std::vector<Row> rows() {
    sqlite3_stmt* raw = nullptr;
    // nombre is read as a blob, so its bytes come back exactly as stored. Ordering by id lets
    // tests index rows in insertion order.
    EXPECT_EQ(sqlite3_prepare_v2(db_.get(),
                                 "SELECT id, fecha, CAST(nombre AS BLOB), cantidad FROM productos "
                                 "ORDER BY id",
                                 -1, &raw, nullptr),
              SQLITE_OK);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
    std::vector<Row> out;
    // raw is checked because a failed prepare leaves it null.
    while (raw && sqlite3_step(raw) == SQLITE_ROW) {
      auto text = [&](int col) {
        const void* p = sqlite3_column_blob(raw, col);
        int n = sqlite3_column_bytes(raw, col);
        // A NULL or zero-length value gives a null pointer, which is read as an empty string.
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
      };
      out.push_back({sqlite3_column_int64(raw, 0), text(1), text(2), sqlite3_column_int64(raw, 3)});
    }
    return out;
  }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

// Redirects standard output (fd 1) into a temporary file while alive.
class CaptureStdout {
 public:
  // stdout is flushed first, so text buffered earlier still goes to the real output. Then fd 1 is
  // pointed at an anonymous temporary file, while the original descriptor is kept in saved_.
  CaptureStdout() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~CaptureStdout() { restore(); }
  // fd 1 is restored first, which flushes everything printed into the file, and the file is then
  // read from the start; a second call reads the same contents again.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    // saved_ < 0 marks the descriptor as already restored, so the destructor after text() does
    // nothing.
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// Each test runs with its current directory set to a new mkdtemp directory. The database file is
// therefore private to the test and is removed afterwards.
class ProductosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "lista_api_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place inside tmpl's buffer, which is why dir_ is taken from
    // tmpl only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The old directory is restored before the removal, because the tree being deleted is the
    // current directory.
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // crearTabla is the store's own schema text, so the tests build the same table the handlers
  // expect.
  static void crearTablaProductos() { RawDb().exec(std::string(crearTabla)); }

  // Builds a Request carrying only a method and a body, and runs one handler on a fresh Reply.
  static http::Reply call(void (*handler)(http::Reply&, const http::Request&), const std::string& method,
                          const std::string& body = "") {
    http::Request request;
    request.method = method;
    request.body = body;
    http::Reply reply;
    handler(reply, request);
    return reply;
  }
  static http::Reply post(const std::string& body) { return call(InsertarProducto, "POST", body); }
  static http::Reply get() { return call(GetDatos, "GET"); }

  // Plain-text replies carry the message plus a newline, a UTF-8 text content type and nosniff,
  // and no Allow header even for 405.
  static void expectPlainText(const http::Reply& reply, int status, std::string_view text) {
    EXPECT_EQ(reply.status(), status);
    EXPECT_EQ(reply.body(), std::string(text) + "\n");
    const std::string* type = reply.headers().find("Content-Type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, "text/plain; charset=utf-8");
    const std::string* nosniff = reply.headers().find("X-Content-Type-Options");
    ASSERT_NE(nosniff, nullptr);
    EXPECT_EQ(*nosniff, "nosniff");
    EXPECT_FALSE(reply.headers().contains("Allow"));
  }

  // An accepted insert sends the fixed 21-byte body with an explicit 200 and no headers at all.
  static void expectAccepted(const http::Reply& reply) {
    EXPECT_EQ(reply.status(), 200);
    EXPECT_TRUE(reply.status_set());
    EXPECT_EQ(reply.body(), R"({"estado":"correcto"})");
    EXPECT_EQ(reply.body().size(), 21u);
    EXPECT_TRUE(reply.headers().empty()) << "content type is left to sniffing";
  }

  fs::path old_;
  fs::path dir_;
};

// Methods are compared exactly, so lower case, a trailing space, HEAD and the empty method all get
// 405. A refusal prints nothing and does not even create the database file, so the method is
// checked before the store is opened.
TEST_F(ProductosTest, WrongMethodIs405AndTouchesNothing) {
  struct Case {
    void (*handler)(http::Reply&, const http::Request&);
    std::string method;
  };
  const std::vector<Case> cases = {
      {GetDatos, "OPTIONS"},
      {GetDatos, "get"},
      {GetDatos, "HEAD"},
      {GetDatos, "POST"},
      {GetDatos, "GET "},
      {GetDatos, ""},
      {InsertarProducto, "GET"},
      {InsertarProducto, "PUT"},
      {InsertarProducto, "post"},
      {InsertarProducto, "HEAD"},
      {InsertarProducto, "OPTIONS"},
  };
  CaptureStdout out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    http::Reply reply = call(c.handler, c.method, R"({"producto":"pan","cantidad":2})");
    expectPlainText(reply, 405, textos::kMetodoNoPermitido);
    EXPECT_EQ(reply.body(), "M\xC3\xA9todo no permitido\n");
    // The message's UTF-8 bytes plus the newline come to 21.
    EXPECT_EQ(reply.body().size(), 21u);
  }
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(fs::exists("base_de_Datos.db")) << "a refused request opened the database";
}

// An empty table lists as null rather than []. A success reply is application/json without
// nosniff, and nothing is printed.
TEST_F(ProductosTest, EmptyTableListsNull) {
  crearTablaProductos();
  CaptureStdout out;
  http::Reply reply = get();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(reply.body(), "{\"productos\":null}\n");
  ASSERT_NE(reply.headers().find("Content-Type"), nullptr);
  EXPECT_EQ(*reply.headers().find("Content-Type"), "application/json");
  EXPECT_FALSE(reply.headers().contains("X-Content-Type-Options"));
}

// A missing table and an unreadable date fail the listing in the same way: one line on stdout and
// a 500 with no partial list, even when a sound row comes before the bad one.
TEST_F(ProductosTest, StoreFailureWhileListingIs500) {
  struct Case {
    std::string why;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"missing table", [] {}},
      {"unreadable date among sound rows",
       [] {
         crearTablaProductos();
         RawDb db;
         db.exec("INSERT INTO productos (fecha,nombre,cantidad) VALUES ('" + formatStored(DateTime::now()) +
                 "','pan',1)");
         db.exec("INSERT INTO productos (fecha,nombre,cantidad) VALUES ('ayer','leche',1)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The cases share one directory, so the missing-table case must run before the case that
    // creates the table.
    c.arrange();
    CaptureStdout out;
    http::Reply reply = get();
    EXPECT_EQ(out.text(), "Error al abrir la base de datos.\n");
    expectPlainText(reply, 500, textos::kErrorAbrirBase);
    EXPECT_EQ(reply.body().find("productos"), std::string::npos);
  }
}

// A stored offset of +24:00 reads back but has no JSON form. The reply is a 500 carrying the
// render error instead of the list, and, unlike a store failure, nothing is printed.
TEST_F(ProductosTest, DateWithoutJsonFormIs500AndSendsNoList) {
  crearTablaProductos();
  RawDb db;
  db.exec("INSERT INTO productos (fecha,nombre,cantidad) VALUES ('" + formatStored(DateTime::now()) +
          "','pan',1)");
  db.exec("INSERT INTO productos (fecha,nombre,cantidad) VALUES ('2025-01-01 00:00:00+24:00','x',1)");
  CaptureStdout out;
  http::Reply reply = get();
  EXPECT_EQ(out.text(), "") << "a render failure is not a store failure";
  EXPECT_EQ(reply.status(), 500);
  ASSERT_FALSE(reply.body().empty());
  EXPECT_EQ(reply.body().find("pan"), std::string::npos) << reply.body();
  const std::string reason = "timezone hour outside of range [0,23]\n";
  ASSERT_GE(reply.body().size(), reason.size());
  EXPECT_EQ(reply.body().substr(reply.body().size() - reason.size()), reason);
  // The body minus its newline is passed as the expected text, so this call checks only the
  // headers and the trailing newline.
  expectPlainText(reply, 500, reply.body().substr(0, reply.body().size() - 1));
}

// A five-digit stored year also fails the listing with a plain-text 500 and no list.
TEST_F(ProductosTest, StoredYear10000Is500) {
  crearTablaProductos();
  RawDb().exec("INSERT INTO productos (fecha,nombre,cantidad) VALUES ('10000-01-01 00:00:00+00:00','x',1)");
  CaptureStdout out;
  http::Reply reply = get();
  EXPECT_EQ(reply.status(), 500);
  ASSERT_NE(reply.headers().find("Content-Type"), nullptr);
  EXPECT_EQ(*reply.headers().find("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body().find("productos"), std::string::npos) << reply.body();
}

TEST_F(ProductosTest, InsertStoresTheRowAndListsIt) {
  crearTablaProductos();
  const DateTime before = DateTime::now();
  CaptureStdout out;
  // The stored name keeps & and < as they are; escaping happens only when the list is written.
  http::Reply reply = post(R"({"producto":"pan & <leche>","cantidad":2})");
  EXPECT_EQ(out.text(), "");
  expectAccepted(reply);

  auto rows = RawDb().rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].nombre, "pan & <leche>");
  EXPECT_EQ(rows[0].cantidad, 2);

  // The stamp is the current local time, with the local zone's offset.
  auto db = abrirBaseDatos();
  ASSERT_TRUE(db);
  // The row is read back through the store's own functions so its date can be bounded by the
  // DateTime::now() taken before and after.
  auto [lista, error] = ObtenerLista(*db);
  db->close();
  ASSERT_FALSE(error) << error->text;
  ASSERT_TRUE(lista && lista->size() == 1);
  const DateTime after = DateTime::now();
  const DateTime& fecha = (*lista)[0].Fecha;
  EXPECT_GE(fecha.seconds, before.seconds);
  EXPECT_LE(fecha.seconds, after.seconds);
  EXPECT_EQ(fecha.offset, after.offset);

  http::Reply listed = get();
  EXPECT_EQ(listed.status(), 200);
  // The expected text is built with formatJson on the stored date, so it holds whatever fraction
  // digits the stamp has.
  auto json = formatJson(fecha);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(listed.body(), "{\"productos\":[{\"id\":1,\"fecha\":\"" + *json +
                               "\",\"nombre\":\"pan \\u0026 \\u003cleche\\u003e\","
                               "\"cantidad\":2}]}\n");
}

// The cases run in order against one table, so each accepted body adds one row and rows.back() is
// that body's row. A refused body must leave the count unchanged and get a 24-byte 400 reply. A
// raw byte that is not valid UTF-8 is stored as U+FFFD.
TEST_F(ProductosTest, InsertBodies) {
  crearTablaProductos();
  struct Case {
    std::string body;
    bool accepted;
    std::string nombre;
    std::int64_t cantidad;
  };
  const std::vector<Case> cases = {
      {R"({"Producto":"pan","Cantidad":2})", true, "pan", 2},
      {R"({"nombre":"pan","cantidad":2})", true, "", 2},
      {"null", true, "", 0},
      {"{}", true, "", 0},
      {R"({"producto":"huevos","cantidad":-12})", true, "huevos", -12},
      {R"({"cantidad":9223372036854775807})", true, "", 9223372036854775807},
      {R"({"cantidad":1,"cantidad":3})", true, "", 3},
      {R"({"cantidad":3,"cantidad":null})", true, "", 3},
      {R"({"producto":"pan","cantidad":2} trailing {{{)", true, "pan", 2},
      {"{\"producto\":\"caf\xE9\"}", true, "caf" + kFffd, 0},
      {"", false, "", 0},
      {"     ", false, "", 0},
      {R"({"producto":"pan","cantidad":"2"})", false, "", 0},
      {R"({"producto":"pan","cantidad":2.5})", false, "", 0},
      {R"({"producto":"pan","cantidad":2e0})", false, "", 0},
      {R"({"cantidad":9223372036854775808})", false, "", 0},
      {R"({"producto":7})", false, "", 0},
      {"[]", false, "", 0},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::Reply reply = post(c.body);
    auto rows = RawDb().rows();
    if (c.accepted) {
      expectAccepted(reply);
      ++stored;
      ASSERT_EQ(rows.size(), stored);
      EXPECT_EQ(rows.back().nombre, c.nombre);
      EXPECT_EQ(rows.back().cantidad, c.cantidad);
    } else {
      expectPlainText(reply, 400, textos::kCuerpoNoValido);
      EXPECT_EQ(reply.body().size(), 24u);
      EXPECT_EQ(rows.size(), stored) << "a refused body stored a row";
    }
  }
}

TEST_F(ProductosTest, BodyOverOneMebibyteIs413) {
  crearTablaProductos();
  const std::size_t limit = 1024 * 1024;
  // bodyOf(n) is exactly n bytes: a 13-byte prefix, n - 15 letters, and the closing quote and
  // brace. This is why the stored name is limit - 15 long.
  auto bodyOf = [](std::size_t size) {
    std::string prefix = R"({"producto":")";
    std::string body = prefix + std::string(size - prefix.size() - 2, 'a') + "\"}";
    return body;
  };

  // A request already flagged body_too_large gets 413 whatever its body; an unflagged body one
  // byte over the limit gets 413 as well, while one of exactly the limit is stored.
  http::Request flagged;
  flagged.method = "POST";
  flagged.body = R"({"producto":"pan"})";
  flagged.body_too_large = true;
  http::Reply reply;
  InsertarProducto(reply, flagged);
  expectPlainText(reply, 413, textos::kCuerpoDemasiadoGrande);

  expectPlainText(post(bodyOf(limit + 1)), 413, textos::kCuerpoDemasiadoGrande);
  EXPECT_TRUE(RawDb().rows().empty());

  expectAccepted(post(bodyOf(limit)));
  auto rows = RawDb().rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].nombre.size(), limit - 15);
}

// An exclusive transaction on another connection blocks both handlers. Each waits at least 4.5 s
// before failing with its own 500 message. Only the lister prints a line, and the insert leaves no
// row.
TEST_F(ProductosTest, LockedDatabaseFailsAfterTheBusyWait) {
  crearTablaProductos();
  RawDb holder;
  holder.exec("BEGIN EXCLUSIVE");

  http::Reply inserted;
  http::Reply listed;
  std::string printed;
  const auto start = std::chrono::steady_clock::now();
  {
    CaptureStdout out;
    // The listing runs on another thread so both handlers wait at the same time; the capture is of
    // fd 1, so that thread's output is captured too.
    std::thread lister([&] { listed = get(); });
    inserted = post(R"({"producto":"pan","cantidad":2})");
    lister.join();
    printed = out.text();
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  holder.exec("COMMIT");

  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(15));
  expectPlainText(inserted, 500, textos::kNoSeGuardo);
  expectPlainText(listed, 500, textos::kErrorAbrirBase);
  EXPECT_EQ(printed, "Error al abrir la base de datos.\n");
  EXPECT_TRUE(RawDb().rows().empty());
}

// 16 threads insert 10 rows each while the main thread keeps listing. Every insert must succeed,
// so contending writers must wait rather than fail.
TEST_F(ProductosTest, ConcurrentInsertsAllSucceed) {
  crearTablaProductos();
  constexpr int kThreads = 16;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  std::vector<int> accepted(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &accepted] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = R"({"producto":"p)" + std::to_string(t * kEach + i) + R"(","cantidad":)" +
                           std::to_string(i) + "}";
        http::Reply reply = post(body);
        if (reply.status() == 200 && reply.body() == textos::kEstadoCorrecto) ++accepted[t];
      }
    });
  }
  // Listings run alongside and must not fail either.
  for (int i = 0; i < 20; ++i) {
    http::Reply listed = get();
    EXPECT_EQ(listed.status(), 200) << listed.body();
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(accepted[t], kEach) << "thread " << t;

  auto rows = RawDb().rows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<bool> seen(kThreads * kEach, false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // With no failed insert, ids run from 1 to 160 without gaps.
    EXPECT_EQ(rows[i].id, static_cast<std::int64_t>(i + 1));
    // substr(1) drops the p prefix; each number 0 to 159 must appear exactly once.
    int n = std::stoi(rows[i].nombre.substr(1));
    ASSERT_TRUE(n >= 0 && n < kThreads * kEach);
    EXPECT_FALSE(seen[n]) << rows[i].nombre;
    seen[n] = true;
  }
}

}  // namespace
}  // namespace lista::api
