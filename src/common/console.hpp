// Console output: informational lines on standard output and the log facility
// on standard error. Each line is written with one write(2), so lines from
// different threads never interleave and reach a pipe or file at once.
// Safe to call from any thread. Failed writes are ignored.
#pragma once

#include <string_view>

namespace lista::console {

// Writes text followed by one line feed to standard output.
void printLine(std::string_view text);

// Writes text as it is (no line feed added) to standard output.
void print(std::string_view text);

// The log facility: "YYYY/MM/DD HH:MM:SS " in local time, the text and one
// line feed (unless the text already ends with one), on standard error.
void logLine(std::string_view text);

// logLine, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace lista::console
