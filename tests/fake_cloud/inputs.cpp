/*
 * Checks a GraphQL request's variables the way the cloud's schema would, and reports the first
 * wrong member by its path. declared_variables reads the operation text's "($name: Type, ...)"
 * list into Members. check_members refuses unknown keys, then checks each declared member in order
 * through check_value. check_value strips "!", recurses into "[...]" lists, tests scalars and
 * looks up input objects in input_types. Mistakes in the fake's own tables or operation texts
 * throw std::logic_error, while bad client input comes back as a message.
 */
#include "fake_cloud/inputs.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include "base/time.hpp"

namespace vellix::fake {
namespace {

// A check the type alone does not make.
enum class Rule {
  // Each rule is attached to one member in input_types and enforced by check_members alongside the
  // type check.
  none,
  no_null,      // may be left out, but not sent as null
  device_time,  // RFC 3339, +00:00, 0, 3, 6 or 9 fraction digits
  // Applied after the item type check, so ["a"] is refused as not empty but [5] as a wrong item.
  empty_list,
};

// Describes both input-type members and declared variables. Its views point into string literals
// or into the operation text, which must outlive them.
struct Member {
  std::string_view name;
  std::string_view type;  // GraphQL type: "String!", "[UsageUpload!]!", ...
  Rule rule = Rule::none;
};

// The service's input types, member by member.
const std::map<std::string_view, std::vector<Member>, std::less<>>& input_types() {
  // Built once on first use. Member order is the order in which check_members reports missing or
  // bad members. Every non-scalar type named here must itself be a key, or check_value throws.
  static const std::map<std::string_view, std::vector<Member>, std::less<>> types = {
      {"DesktopCheckInInput",
       {{"device", "DesktopDeviceInput!"},
        {"usage", "[UsageUpload!]!"},
        {"results", "[ResultUpload!]!"},
        // Always empty, so its item type never comes into play.
        {"packs", "[String!]!", Rule::empty_list}}},
      {"DesktopDeviceInput",
       {{"deviceId", "String!"},
        {"publicKey", "String!"},
        {"machineLabel", "String!"},
        {"platform", "String!"},
        {"appVersion", "String!"},
        {"timestamp", "String!", Rule::device_time},
        {"signature", "String!"}}},
      {"UsageUpload",
       {{"seq", "Int!"},
        {"at", "String!"},
        {"kind", "String!"},
        {"seatId", "String"},
        {"data", "String"},
        {"prevHash", "String!"},
        {"hash", "String!"}}},
      {"ResultUpload",
       {{"clientSessionId", "String!"},
        {"seatId", "String"},
        {"exam", "String!"},
        {"subjects", "[String!]!"},
        {"year", "String"},
        {"examMode", "String"},
        {"startedAt", "String!"},
        {"submittedAt", "String!"},
        {"timeSpentMin", "Int!"},
        {"questionIds", "[String!]!"},
        {"answers", "[AnswerUpload!]!"},
        {"scores", "[ScoreUpload!]!"}}},
      {"AnswerUpload", {{"questionId", "String!"}, {"answer", "String!"}}},
      {"ScoreUpload", {{"subject", "String!"}, {"score", "Float!"}}},
      {"RegisterInput",
       {{"firstName", "String!"},
        {"lastName", "String!"},
        {"userName", "String!"},
        {"email", "String!"},
        {"password", "String!"},
        {"phoneNumber", "String!"},
        {"schoolName", "String!"},
        {"schoolLocation", "String!"},
        {"isSchoolOwner", "Boolean!"},
        {"heardAboutUs", "String!"}}},
      {"CentreInput", {{"name", "String!"}, {"state", "String!"}, {"phone", "String!"}}},
      {"SeatAssignInput",
       {{"seatId", "String!"},
        {"fullName", "String!"},
        {"username", "String!"},
        {"className", "String", Rule::no_null}}},
  };
  return types;
}

// What a JSON value is, in words; values themselves are never repeated (a
// password could be among them).
std::string_view kind_of(const Json& v) {
  // All three number kinds read as "a number", so a message never tells an integer from a float.
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

// Only spaces and newlines are stripped, so a tab stays part of the text; the view shrinks without
// copying.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The operation's variable definitions: "($u: String!, $p: String!)" before
// the first "{" (none for "query { ...").
std::vector<Member> declared_variables(std::string_view text) {
  // For "mutation($u: String!, $p: String!) { ...", head ends before "{", rest becomes "$u:
  // String!, $p: String!", and the loop yields {u, String!} and {p, String!}. "()" yields nothing.
  std::vector<Member> out;
  const std::string_view head = text.substr(0, text.find('{'));
  const auto open = head.find('(');
  if (open == std::string_view::npos) return out;
  const auto close = head.find(')', open);
  // A missing ")" is a fault in the fake's own operation text, not in the request, hence
  // logic_error rather than a Bad.
  if (close == std::string_view::npos) throw std::logic_error("unclosed variable definitions");
  std::string_view rest = head.substr(open + 1, close - open - 1);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view one = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto colon = one.find(':');
    if (!one.starts_with('$') || colon == std::string_view::npos) {
      throw std::logic_error(fmt::format("bad variable definition \"{}\"", one));
    }
    // Drops the "$" and trims both parts, so "$u : String!" gives the name "u" and the type
    // "String!".
    out.push_back({trim(one.substr(1, colon - 1)), trim(one.substr(colon + 1))});
  }
  return out;
}

bool device_time(std::string_view s) {
  if (!parse_rfc3339(s) || !s.ends_with("+00:00")) return false;
  // A time that reads has "YYYY-MM-DDTHH:MM:SS" first; the offset is last.
  const std::size_t fraction = s[19] == '.' ? s.size() - 19 - 1 - 6 : 0;
  return fraction == 0 || fraction == 3 || fraction == 6 || fraction == 9;
}

struct Bad {
  std::string path;
  std::string what;
};
using Found = std::optional<Bad>;

std::string member_path(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

Found check_value(const Json& v, std::string_view type, const std::string& path);

// The members of an object (or of the variables when `owner` is empty).
Found check_members(const Json& v, const std::vector<Member>& members, std::string_view owner,
                    const std::string& path) {
  // Unknown keys are refused before any declared member is looked at, so an extra key is reported
  // even when a required one is also missing.
  for (const auto& [name, value] : v.items()) {
    bool known = false;
    for (const Member& m : members) known = known || m.name == name;
    if (!known) {
      return Bad{member_path(path, name),
                 owner.empty() ? std::string("the operation declares no such variable")
                               : fmt::format("field \"{}\" is not defined by type \"{}\"", name, owner)};
    }
  }
  for (const Member& m : members) {
    const std::string at = member_path(path, m.name);
    auto it = v.find(m.name);
    if (it == v.end()) {
      if (m.type.ends_with('!')) return Bad{at, fmt::format("required type \"{}\" was not provided", m.type)};
      continue;
    }
    // Checked before the type check, because the nullable type alone would let null through.
    if (m.rule == Rule::no_null && it->is_null()) return Bad{at, "may be left out, but not null"};
    if (Found bad = check_value(*it, m.type, at)) return bad;
    // A null that the nullable type allowed skips the rules below, which expect a string or a
    // list.
    if (it->is_null()) continue;
    // get_ref cannot throw here, since device_time is only attached to a String! member that
    // check_value has just accepted.
    if (m.rule == Rule::device_time && !device_time(it->get_ref<const std::string&>())) {
      return Bad{at, "expected an RFC 3339 time with the offset +00:00 and 0, 3, 6 or 9 fraction digits"};
    }
    if (m.rule == Rule::empty_list && !it->empty()) return Bad{at, "expected an empty list"};
  }
  return std::nullopt;
}

Found check_int(const Json& v, const std::string& path) {
  if (!v.is_number()) return Bad{path, fmt::format("expected Int, found {}", kind_of(v))};
  const Bad beyond{path, "expected Int, found a number beyond 32 bits"};
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // nlohmann stores non-negative integers as unsigned and negative ones as signed, so each needs
  // its own range test against the 32-bit bounds.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > std::uint64_t(kMax) ? Found(beyond) : Found();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n < kMin || n > kMax ? Found(beyond) : Found();
  }
  // 3.0 is a whole number to a GraphQL service; 3.5 is not.
  const double x = v.get<double>();
  // 3.0 passes as whole, 3.5 is refused, and 2147483648.0 is whole but beyond kMax.
  if (std::floor(x) != x) return Bad{path, "expected Int, found a number that is not whole"};
  return x < double(kMin) || x > double(kMax) ? Found(beyond) : Found();
}

Found check_value(const Json& v, std::string_view type, const std::string& path) {
  if (type.ends_with('!')) {
    if (v.is_null()) return Bad{path, fmt::format("expected non-null type \"{}\", found null", type)};
    // Only one "!" is removed, so "[UsageUpload!]!" becomes "[UsageUpload!]" and the inner "!"
    // applies to each item.
    type.remove_suffix(1);
  }
  if (v.is_null()) return std::nullopt;
  const auto found = [&] { return Bad{path, fmt::format("expected {}, found {}", type, kind_of(v))}; };
  if (type.starts_with('[')) {
    if (!type.ends_with(']')) throw std::logic_error(fmt::format("bad list type {}", type));
    if (!v.is_array()) return found();
    // Strips the brackets, so "[UsageUpload!]" checks each item as "UsageUpload!" under paths like
    // "usage[0]".
    const std::string_view item = type.substr(1, type.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (Found bad = check_value(v[i], item, fmt::format("{}[{}]", path, i))) return bad;
    }
    return std::nullopt;
  }
  if (type == "String") return v.is_string() ? Found() : found();
  if (type == "Boolean") return v.is_boolean() ? Found() : found();
  // Any JSON number counts, integers included.
  if (type == "Float") return v.is_number() ? Found() : found();
  if (type == "Int") return check_int(v, path);
  auto input = input_types().find(type);
  // An unknown type name means the table above is incomplete, which is the fake's fault, not the
  // client's.
  if (input == input_types().end()) throw std::logic_error(fmt::format("no input type {}", type));
  if (!v.is_object()) return found();
  return check_members(v, input->second, type, path);
}

}  // namespace

std::optional<std::string> check_variables(std::string_view operation_text, const Json& variables) {
  Found bad = check_members(variables, declared_variables(operation_text), "", "");
  if (!bad) return std::nullopt;
  // The variable is the path up to the first "." or "[": "i.device.timestamp" and "i[2]" both give
  // "i".
  const std::string variable = bad->path.substr(0, bad->path.find_first_of(".["));
  return fmt::format("Variable \"${}\" got invalid value at \"{}\": {}", variable, bad->path, bad->what);
}

}  // namespace vellix::fake
