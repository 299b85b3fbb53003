/*
 * Turns the authority's JSON replies into the plain ACME structs. Every parser first demands a
 * JSON object, then reads members through read_string and the *_from helpers, which reject a
 * member of the wrong type but leave an absent or null member at its default. Any error becomes
 * one "acme: malformed <what>" message rather than a partial result; nested lists fail as a whole
 * when one item is bad.
 */
#include "acme/messages.hpp"

#include "acme/json.hpp"

namespace lista::acme {
namespace {

using Kind = Json::Kind;

// Reads optional string member `key` into `out`; false when it has another type.
bool read_string(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = obj.get(key);
  // An absent or null member leaves `out` untouched, so the field keeps its default, usually "".
  if (v == nullptr || v->kind == Kind::kNull) return true;
  if (v->kind != Kind::kString) return false;
  out = v->string;
  return true;
}

Result<Json, std::string> parse_object(std::string_view body, const char* what) {
  auto doc = parse_json(body);
  if (!doc) return fail(std::string("acme: unreadable ") + what + ": " + doc.error());
  if (doc->kind != Kind::kObject) return fail(std::string("acme: ") + what + " is not a JSON object");
  return doc;
}

std::string bad(const char* what) { return std::string("acme: malformed ") + what; }

bool problem_from(const Json& obj, Problem& p) {
  if (obj.kind != Kind::kObject) return false;
  // Type and detail are optional; only a non-string value makes the problem malformed.
  if (!read_string(obj, "type", p.type) || !read_string(obj, "detail", p.detail)) return false;
  // An HTTP status; anything else (a fraction, 4e32) is not one and is left out.
  if (const Json* s = obj.get("status"); s && s->kind == Kind::kNumber && s->number >= 100 && s->number <= 999 &&
                                          s->number == static_cast<double>(static_cast<int>(s->number))) {
    // The range test runs first under &&, so the int cast only ever sees values from 100 to 999;
    // 404.5 fails the whole-number check and status stays 0.
    p.status = static_cast<int>(s->number);
  }
  return true;
}

// A missing or null "error" leaves `out` empty; a present one that is not a valid problem fails
// the enclosing resource.
bool optional_problem(const Json& obj, std::optional<Problem>& out) {
  const Json* e = obj.get("error");
  if (e == nullptr || e->kind == Kind::kNull) return true;
  Problem p;
  if (!problem_from(*e, p)) return false;
  out = std::move(p);
  return true;
}

bool identifier_from(const Json& obj, Identifier& id) {
  return obj.kind == Kind::kObject && read_string(obj, "type", id.type) &&
         read_string(obj, "value", id.value);
}

bool challenge_from(const Json& obj, Challenge& c) {
  return obj.kind == Kind::kObject && read_string(obj, "type", c.type) && read_string(obj, "url", c.url) &&
         read_string(obj, "token", c.token) && read_string(obj, "status", c.status) &&
         optional_problem(obj, c.error);
}

}  // namespace

// The length check together with prefix and suffix gives an exact match: is("badNonce") accepts
// only the prefix followed directly by "badNonce" and rejects a longer type such as one ending in
// "xbadNonce".
bool Problem::is(std::string_view acme_error) const {
  static constexpr std::string_view kPrefix = "urn:ietf:params:acme:error:";
  return type.size() == kPrefix.size() + acme_error.size() && type.starts_with(kPrefix) &&
         type.ends_with(acme_error);
}

std::string Problem::text() const {
  // Without detail the type alone is returned, with no trailing ": ".
  if (detail.empty()) return type;
  return type + ": " + detail;
}

Result<Problem, std::string> parse_problem(std::string_view body) {
  auto doc = parse_object(body, "problem");
  if (!doc) return fail(doc.error());
  Problem p;
  if (!problem_from(*doc, p)) return fail(bad("problem"));
  return p;
}

Result<Directory, std::string> parse_directory(std::string_view body) {
  auto doc = parse_object(body, "directory");
  if (!doc) return fail(doc.error());
  Directory d;
  if (!read_string(*doc, "newNonce", d.new_nonce) || !read_string(*doc, "newAccount", d.new_account) ||
      !read_string(*doc, "newOrder", d.new_order)) {
    return fail(bad("directory"));
  }
  // read_string accepts missing members, so their presence is checked separately here; all three
  // URLs are required.
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty())
    return fail(std::string("acme: directory lacks newNonce, newAccount or newOrder"));
  return d;
}

Result<Account, std::string> parse_account(std::string_view body) {
  auto doc = parse_object(body, "account");
  if (!doc) return fail(doc.error());
  Account a;
  if (!read_string(*doc, "status", a.status)) return fail(bad("account"));
  return a;
}

Result<Challenge, std::string> parse_challenge(std::string_view body) {
  auto doc = parse_object(body, "challenge");
  if (!doc) return fail(doc.error());
  Challenge c;
  if (!challenge_from(*doc, c)) return fail(bad("challenge"));
  return c;
}

Result<Authorization, std::string> parse_authorization(std::string_view body) {
  auto doc = parse_object(body, "authorization");
  if (!doc) return fail(doc.error());
  Authorization a;
  if (!read_string(*doc, "status", a.status)) return fail(bad("authorization"));
  // The identifier is optional; when present it must be an object with string type and value.
  if (const Json* id = doc->get("identifier"); id && !identifier_from(*id, a.identifier))
    return fail(bad("authorization"));
  if (const Json* list = doc->get("challenges"); list) {
    if (list->kind != Kind::kArray) return fail(bad("authorization"));
    for (const Json& item : list->array) {
      Challenge c;
      // One malformed challenge rejects the whole authorization rather than being skipped.
      if (!challenge_from(item, c)) return fail(bad("authorization"));
      a.challenges.push_back(std::move(c));
    }
  }
  return a;
}

Result<Order, std::string> parse_order(std::string_view body) {
  auto doc = parse_object(body, "order");
  if (!doc) return fail(doc.error());
  Order o;
  if (!read_string(*doc, "status", o.status) || !read_string(*doc, "finalize", o.finalize) ||
      !read_string(*doc, "certificate", o.certificate) || !optional_problem(*doc, o.error)) {
    return fail(bad("order"));
  }
  if (const Json* ids = doc->get("identifiers"); ids) {
    if (ids->kind != Kind::kArray) return fail(bad("order"));
    for (const Json& item : ids->array) {
      Identifier id;
      if (!identifier_from(item, id)) return fail(bad("order"));
      o.identifiers.push_back(std::move(id));
    }
  }
  if (const Json* list = doc->get("authorizations"); list) {
    if (list->kind != Kind::kArray) return fail(bad("order"));
    for (const Json& item : list->array) {
      // Authorization entries are URLs and must be strings; any other kind fails the order.
      if (item.kind != Kind::kString) return fail(bad("order"));
      o.authorizations.push_back(item.string);
    }
  }
  return o;
}

}  // namespace lista::acme
