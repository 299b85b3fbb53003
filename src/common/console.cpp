/*
 * Writes console and log lines through writeAll, which loops until the whole buffer is written,
 * retrying after EINTR and after partial writes. printLine and logLine first build the complete
 * line in one string so that it goes out as a single buffer.
 */
#include "common/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace lista::console {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write to the console is ignored
    }
    // A partial write leaves the rest of the buffer for the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void printLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  writeAll(STDOUT_FILENO, line);
}

void print(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  // strftime returns 0 if the prefix does not fit, and the line is then written without one.
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view text) {
  logLine(text);
  // std::_Exit ends the process at once, running neither atexit handlers nor static destructors.
  std::_Exit(1);
}

}  // namespace lista::console
