// Content types by file-name extension: a built-in table for the types a web
// front-end meets, completed by the host's MIME type database
// (/etc/mime.types, read once on first use). Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lista::routing {

// The extension of a file name: its last segment from the last "." on
// (".png"), or "" when that segment has no ".".
std::string_view extension_of(std::string_view name);

// The built-in type for an extension such as ".PNG" (letter case ignored).
std::optional<std::string_view> builtin_type(std::string_view extension);

// The extension table of a mime.types file ("type ext ext ..." lines, "#"
// comments). Keys are lower case with a leading "."; text/* types without a
// charset get "; charset=utf-8". The first line naming an extension wins.
class MimeDatabase {
 public:
  static MimeDatabase parse(std::string_view text);
  // An empty database when the file cannot be read.
  static MimeDatabase load(const char* path);

  std::optional<std::string_view> find(std::string_view extension) const;
  bool empty() const { return types_.empty(); }

 private:
  std::unordered_map<std::string, std::string> types_;
};

// The type for an extension: the built-in table first, then `system`.
std::optional<std::string> type_by_extension(std::string_view extension, const MimeDatabase& system);
// The same with the host's database, loaded on the first call.
std::optional<std::string> type_by_extension(std::string_view extension);

}  // namespace lista::routing
