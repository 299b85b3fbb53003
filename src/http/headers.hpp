// Headers: an ordered list of header fields. Names compare without regard to
// ASCII case; the spelling of the first set/add is kept for HTTP/1.1 and
// lower-cased on HTTP/2 by the session. Not thread-safe (one request owns it).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lista::http {

bool iequals(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string_view value);
  // Appends a field, keeping those already present.
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // The first value of that name, or nullptr.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string_view> values(std::string_view name) const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace lista::http
