/* The reference for the insert benchmark: a plain loop that opens a
 * connection with the service's settings, inserts one row in autocommit and
 * closes it, until the deadline. Prints the number of rows it stored.
 *   insert_loop DATABASE SECONDS */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  double end = now() + atof(argv[2]);
  long stored = 0, failed = 0;
  while (now() < end) {
    sqlite3* db = NULL;
    int rc = sqlite3_open_v2(argv[1], &db, 0x10046, NULL);
    if (rc == SQLITE_OK) rc = sqlite3_extended_result_codes(db, 1);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "pragma BUSY_TIMEOUT(5000)", NULL, NULL, NULL);
    sqlite3_stmt* st = NULL;
    if (rc == SQLITE_OK)
      rc = sqlite3_prepare_v2(db, "INSERT INTO productos (fecha,nombre,cantidad) VALUES (?, ?, ?);", -1, &st, NULL);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(st, 1, "2025-03-09 17:05:03.25+01:00", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, "pan", -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, 1);
      rc = sqlite3_step(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (rc == SQLITE_DONE) stored++; else failed++;
  }
  printf("%ld %ld\n", stored, failed);
  return 0;
}
