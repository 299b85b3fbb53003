/*
 * Implements Headers as a linear scan over a vector of name/value pairs, comparing names with an
 * ASCII-only case fold. Every lookup and removal is linear in the field count. Insertion order is
 * kept by each operation, including set and erase.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace lista::http {

namespace {
constexpr std::size_t kTypicalFields = 8;  // one allocation for most requests and replies
// Only A to Z are folded; other bytes, including non-ASCII ones, must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return iequals(f.first, name); });
  if (it == fields_.end()) {
    // Reserving on the first field saves regrowth for up to eight fields.
    if (fields_.empty()) fields_.reserve(kTypicalFields);
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The first matching field keeps its place and spelling and takes the new value. Later
  // duplicates are removed, so setting "content-length" over two Content-Length fields leaves one
  // Content-Length where the first stood.
  it->second.assign(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  if (fields_.empty()) fields_.reserve(kTypicalFields);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  // The views point into the stored values and may dangle once this Headers is changed or
  // destroyed.
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

}  // namespace lista::http
