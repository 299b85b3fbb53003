// Fuzzes the read-back of stored date-time texts: the shortcut for the
// service's own form must agree with the general rules, and any text that
// parses must write back, in the stored form, to a text that parses to the
// same instant and offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/datetime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = lista::parseStored(text);
  if (parsed != lista::parseStoredByRules(text)) std::abort();
  if (!parsed) return 0;

  if (parsed->nanos < 0 || parsed->nanos > 999'999'999) std::abort();
  (void)lista::formatConsole(*parsed);
  (void)lista::formatJson(*parsed);

  const auto again = lista::parseStored(lista::formatStored(*parsed));
  if (!again || again->seconds != parsed->seconds || again->nanos != parsed->nanos ||
      again->offset != parsed->offset) {
    std::abort();
  }
  return 0;
}
