#include "fake_cloud/logic.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cctype>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string_view>

#include "base/time.hpp"
#include "fake_cloud/inputs.hpp"

namespace vellix::fake {
namespace {

// The fake's own copy of every finished operation text, typed out in full so
// that a change on the client side shows up as "BAD_QUERY".
#define FAKE_ACCOUNT "id userName firstName lastName email"
// Spliced into the operation texts by adjacent string literals, so changing a field here changes
// every text that selects seats, including each centre's seats.
#define FAKE_SEAT                                                                                           \
  "id number studentId username fullName className assignedAt assignedBy spellingRequest { id seatId kind " \
  "requestedName reason status createdAt decidedAt } lastPracticeAt practices websitePassword"
// Embeds FAKE_SEAT, so every operation that returns a centre also carries the full seat selection.
#define FAKE_CENTRE                                                                                      \
  "id name state phone ownerUsername createdAt device { deviceId machineLabel platform lastCheckInAt } " \
  "seats { " FAKE_SEAT " }"
#define FAKE_PACK_INFO "packId exam subject version questions years sizeBytes"

// Keyed by the operation name as first_field extracts it. graphql compares the whole query with
// the value byte for byte, so a change in spacing or field order alone gives BAD_QUERY.
// std::less<> lets lookups use string_view keys, and the static local is built once on first use.
const std::map<std::string, std::string, std::less<>>& known_texts() {
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"desktopLogin",
       "mutation($u: String!, $p: String!) { desktopLogin(userName: $u, password: $p) { token student { "
       "" FAKE_ACCOUNT " } } }"},
      {"register",
       "mutation($i: RegisterInput!) { register(input: $i) { token student { " FAKE_ACCOUNT " } } }"},
      {"desktopCentre", "query { desktopCentre { " FAKE_CENTRE " } }"},
      {"desktopCentreCreate",
       "mutation($i: CentreInput!) { desktopCentreCreate(input: $i) { " FAKE_CENTRE " } }"},
      {"desktopCentreUpdate",
       "mutation($i: CentreInput!) { desktopCentreUpdate(input: $i) { " FAKE_CENTRE " } }"},
      {"desktopCentreStop", "mutation($d: String!) { desktopCentreStop(deviceId: $d) }"},
      {"desktopCheckIn",
       "mutation($i: DesktopCheckInInput!) { desktopCheckIn(input: $i) { kind student { " FAKE_ACCOUNT
       " } centre { " FAKE_CENTRE " } packs { " FAKE_PACK_INFO
       " } results { clientSessionId serverSessionId } theoryMarks { clientSessionId questionId score reason "
       "isCorrect subjectScores { subject score } } otherResults { id at exam year subjects { name score "
       "right "
       "total } total outOf minutes correct wrong unanswered theoryPending origin } usageAckSeq usageChainOk "
       "} }"},
      {"desktopCatalogue", "query($d: String!) { desktopCatalogue(deviceId: $d) { " FAKE_PACK_INFO " } }"},
      {"desktopPack",
       "query($d: String!, $p: String!) { desktopPack(deviceId: $d, packId: $p) { packId exam subject "
       "version "
       "years questions { id question options answer explanation examType examSubject examYear questionType "
       "imageUrl isAI } } }"},
      {"desktopSeatsAssign",
       "mutation($d: String!, $r: [SeatAssignInput!]!) { desktopSeatsAssign(deviceId: $d, rows: $r) "
       "{ " FAKE_SEAT " } }"},
      {"desktopSeatWebsitePassword",
       "mutation($s: String!) { desktopSeatWebsitePassword(seatId: $s) { " FAKE_SEAT " } }"},
      {"desktopUsernameCheck",
       "query($u: String!) { desktopUsernameCheck(username: $u) { available exists fullName hasActiveSeat "
       "problem "
       "} }"},
      {"desktopSeatChangeRequest",
       "mutation($s: String!, $k: String!, $n: String, $r: String) { desktopSeatChangeRequest(seatId: $s, "
       "kind: "
       "$k, requestedName: $n, reason: $r) { id seatId kind requestedName reason status createdAt decidedAt "
       "} }"},
      {"requestPasswordReset", "mutation($e: String!) { requestPasswordReset(email: $e) { success } }"},
      {"getExamCorrections",
       "query($s: String!) { getExamCorrections(sessionId: $s) { questions { id question options "
       "correctAnswer "
       "userAnswer isCorrect explanation examSubject imageUrl questionType score reason } } }"},
  };
  return texts;
}

// The only operations that run without a bearer token. For every other operation graphql calls
// user_of and answers UNAUTHENTICATED when no user comes back.
bool is_public(std::string_view op) {
  return op == "desktopLogin" || op == "register" || op == "requestPasswordReset" ||
         op == "desktopUsernameCheck";
}

// The name of the first field of the operation: the first identifier after
// the first "{".
std::string first_field(std::string_view query) {
  // Variable declarations hold no braces, so the first "{" opens the selection set. For example,
  // "mutation($u: String!) { desktopLogin(userName: $u)" skips the space and stops at "(", giving
  // "desktopLogin". A query without "{" yields "", which no known text matches.
  auto brace = query.find('{');
  if (brace == std::string_view::npos) return "";
  std::size_t i = brace + 1;
  while (i < query.size() && std::isspace(static_cast<unsigned char>(query[i]))) ++i;
  std::size_t start = i;
  while (i < query.size() && (std::isalnum(static_cast<unsigned char>(query[i])) || query[i] == '_')) ++i;
  return std::string(query.substr(start, i - start));
}

// Timestamps written into centres, seats, check-ins and change requests all come from here.
std::string now_text() { return format_rfc3339(system_clock().now()); }

// The GraphQL error shape used for every refusal, rejection and internal error the fake produces:
// a message plus a machine-readable code under "extensions".
Json error_entry(const std::string& code, const std::string& message) {
  return Json{{"message", message}, {"extensions", {{"code", code}}}};
}

// Sets only the status and the serialized body; every other HttpOut field stays at its default.
HttpOut json_reply(int status, const Json& body) {
  HttpOut out;
  out.status = status;
  out.body = body.dump();
  return out;
}

// Absent or null optional members count as "", so the usage-chain input always has six fields.
std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Lowercase hex, two characters per byte, so the 32-byte digest becomes 64 characters. For
// example, byte 0x0a becomes "0a".
std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// A decoded result is never longer than its Base64 text, so sizing the buffer to the text length
// always suffices. The ignore list is null, so no characters are skipped, and only the standard
// padded alphabet is accepted.
std::optional<std::vector<unsigned char>> from_base64(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Shrinks the buffer to the number of bytes actually decoded.
  out.resize(len);
  return out;
}

// ---- pictures ----------------------------------------------------------------------

std::string lower(std::string_view s) {
  // Passing each char as unsigned char keeps std::tolower defined for bytes above 0x7f.
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The content type a picture is served with, from its name's extension.
std::string picture_type(std::string_view name) {
  // Only the text after the last dot counts, compared case-insensitively. "A.PNG" gives
  // "image/png", while "pic" (no dot) or "x.tiff" falls through to "application/octet-stream".
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : lower(name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "webp") return "image/webp";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  return "application/octet-stream";
}

// Big-endian, as PNG lengths, sizes and CRCs require. For example, 8 becomes the bytes 00 00 00
// 08.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// PNG chunk layout: length, type, data, then a CRC-32 over the type and data but not the length.
void put_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  boost::crc_32_type crc;
  crc.process_bytes(type.data(), type.size());
  crc.process_bytes(data.data(), data.size());
  out.append(type);
  out.append(data);
  put_u32(out, crc.checksum());
}

// A PNG up to its pixels: an 8x8 grey square with a dark diagonal, 8-bit
// greyscale, the rows stored in one uncompressed deflate block.
const std::string& png_head() {
  // Built once; generated_picture copies it and appends the chunks that make each picture distinct
  // and complete.
  static const std::string head = [] {
    constexpr std::uint32_t kSide = 8;
    std::string rows;
    // Each of the 8 rows is one filter byte plus 8 pixels, 72 bytes in all. Pixel (x, y) is dark
    // only where x equals y.
    for (std::uint32_t y = 0; y < kSide; ++y) {
      rows += '\0';  // filter: none
      for (std::uint32_t x = 0; x < kSide; ++x) rows += static_cast<char>(x == y ? 0x20 : 0xc0);
    }
    std::string header;
    put_u32(header, kSide);
    put_u32(header, kSide);
    // The remaining IHDR fields after width and height.
    header.append("\x08\x00\x00\x00\x00", 5);  // depth 8, greyscale, deflate, filters, no interlace

    // A two-byte zlib stream header, then a deflate block header with the final bit set and type
    // "stored", so no compression is needed.
    std::string zlib("\x78\x01", 2);
    zlib += '\x01';  // the last block, stored
    // A stored block carries LEN and then NLEN (its one's complement), each little-endian. The 72
    // bytes fit easily in 16 bits.
    const auto len = static_cast<std::uint16_t>(rows.size());
    const auto nlen = static_cast<std::uint16_t>(~len);
    for (std::uint16_t v : {len, nlen}) {
      zlib += static_cast<char>(v & 0xff);
      zlib += static_cast<char>(v >> 8);
    }
    zlib += rows;
    // Adler-32 as zlib defines it, with modulus 65521. It is written big-endian after the data,
    // with b in the high half.
    std::uint32_t a = 1, b = 0;  // Adler-32 of the rows
    for (unsigned char c : rows) {
      a = (a + c) % 65521;
      b = (b + a) % 65521;
    }
    put_u32(zlib, (b << 16) | a);

    // PNG signature, then IHDR and IDAT. IEND is left to generated_picture, so a tEXt chunk can go
    // in before it.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_png_chunk(png, "IHDR", header);
    put_png_chunk(png, "IDAT", zlib);
    return png;
  }();
  return head;
}

// Bytes given in JSON: a string as it is, or {"base64": "..."} decoded.
std::string picture_bytes(const std::string& where, const Json& v) {
  // A JSON string is taken as its bytes as they are. An object decodes its "base64" text, so
  // {"base64": "aGk="} gives "hi". Anything else, or Base64 that fails to decode, throws
  // std::invalid_argument with `where` at the front.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("base64") && v["base64"].is_string()) {
    auto bytes = from_base64(v["base64"].get<std::string>());
    if (!bytes) throw std::invalid_argument(where + ": \"base64\" is not valid Base64");
    return std::string(bytes->begin(), bytes->end());
  }
  throw std::invalid_argument(where + R"(: give the bytes as a string or as {"base64": "..."})");
}

// A name that stands as it is in {base}/pics/{name}: ASCII letters, digits,
// ".", "_" and "-", and not "." or "..". `where` is what names it.
void check_picture_name(const std::string& where, const std::string& name) {
  // The character set excludes "/" and "\", so a name cannot reach outside the pics directory. "."
  // and ".." pass the character test and so are refused by name. For example, "a/b.png" fails on
  // "/".
  const bool fits =
      !name.empty() && name != "." && name != ".." && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
      });
  if (!fits) {
    throw std::invalid_argument(fmt::format(
        R"({}: the picture name "{}" may hold only letters A-Z and a-z, digits, ".", "_" and "-", and may )"
        R"(not be "." or "..")",
        where, name));
  }
}

// Adds a picture one document brings; a name given twice must come with the
// same bytes both times.
void give_picture(GivenPictures& given, const std::string& where, const std::string& name,
                  std::string bytes) {
  // The first mention wins and keeps its `where` for later messages. A repeat with equal bytes
  // changes nothing.
  auto it = given.find(name);
  if (it == given.end()) {
    given.emplace(name, GivenPicture{std::move(bytes), where});
  } else if (it->second.bytes != bytes) {
    throw std::invalid_argument(
        fmt::format(R"({}: the picture "{}" differs from the one {} gives)", where, name, it->second.where));
  }
}

// Checks the questions a pack sets by hand and adds the pictures they bring
// to `given`. Throws std::invalid_argument naming the first bad member.
void item_pictures(const PackSpec& p, GivenPictures& given) {
  // Items replace questions from the first on: item k overrides question k+1 in pack(). A negative
  // question count is treated as 0, so any item is refused. With 3 questions, a fourth item
  // throws.
  const std::string pack = fmt::format("pack \"{}\"", p.packId);
  if (!p.items.is_array()) throw std::invalid_argument(pack + ": \"items\" must be a list");
  if (p.items.size() > static_cast<std::size_t>(std::max<std::int64_t>(p.questions, 0))) {
    throw std::invalid_argument(fmt::format("{}: items[{}] has no question to replace (the pack has {})",
                                            pack, p.questions, p.questions));
  }
  for (std::size_t k = 0; k < p.items.size(); ++k) {
    const Json& item = p.items[k];
    const std::string at = fmt::format("{}: items[{}]", pack, k);
    if (!item.is_object()) throw std::invalid_argument(at + " must be an object");
    // Each member must be one of the known names, with the type pack() can place in a question;
    // any other name throws.
    for (const auto& [name, v] : item.items()) {
      const std::string member = fmt::format("{}.{}", at, name);
      if (name == "question" || name == "answer" || name == "explanation" || name == "examYear") {
        if (!v.is_string()) throw std::invalid_argument(member + " must be a text");
      } else if (name == "questionType") {
        // A non-string value equals neither text, so it is refused here as well.
        if (v != "obj" && v != "theory")
          throw std::invalid_argument(member + R"( must be "obj" or "theory")");
      } else if (name == "options") {
        if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const Json& o) { return o.is_string(); }))
          throw std::invalid_argument(member + " must be a list of texts");
      } else if (name == "imageUrl") {
        if (!v.is_string() && !v.is_null()) throw std::invalid_argument(member + " must be a text or null");
      } else if (name == "picture") {
        if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("base64") ||
            !v["base64"].is_string()) {
          throw std::invalid_argument(member + R"( must be {"name": "...", "base64": "..."})");
        }
        const std::string& picture = v["name"].get_ref<const std::string&>();
        check_picture_name(member, picture);
        // Rewrapped as {"base64": ...} so picture_bytes decodes it and reports a bad encoding with
        // this member's path.
        give_picture(given, member, picture, picture_bytes(member, Json{{"base64", v["base64"]}}));
      } else {
        throw std::invalid_argument(fmt::format("{}: no member \"{}\"", at, name));
      }
    }
    // Each item may give only one source for its imageUrl.
    if (item.contains("picture") && item.contains("imageUrl"))
      throw std::invalid_argument(at + " gives both imageUrl and picture");
  }
}

// The members FAKE_ACCOUNT selects, with a null email when none is set. The password is never
// included.
Json student_of(const Account& a) {
  return Json{{"id", a.id},
              {"userName", a.userName},
              {"firstName", a.firstName},
              {"lastName", a.lastName},
              {"email", a.email ? Json(*a.email) : Json(nullptr)}};
}

// The catalogue as the cloud lists it (desktopCatalogue and a check-in's
// catalogue).
Json catalogue_entries(const std::vector<PackSpec>& catalogue) {
  // The members FAKE_PACK_INFO selects, in catalogue order. Both desktopCatalogue and check-in
  // replies use it.
  Json list = Json::array();
  for (const auto& p : catalogue) {
    list.push_back(Json{{"packId", p.packId},
                        {"exam", p.exam},
                        {"subject", p.subject},
                        {"version", p.version},
                        {"questions", p.questions},
                        {"years", p.years},
                        {"sizeBytes", p.sizeBytes}});
  }
  return list;
}

// A String member; the typed check of the variables has made sure of it.
const std::string& need_text(const Json& vars, const char* name) {
  // On a missing member at() throws, and on a non-string get_ref throws. Both are std::exception,
  // which graphql reports as INTERNAL_SERVER_ERROR.
  return vars.at(name).get_ref<const std::string&>();
}

// The message of a BAD_USERNAME refusal and the "problem" text of desktopUsernameCheck.
constexpr char kUsernameRule[] =
    "Use 3 to 30 small letters, digits, dots, dashes or underscores, starting with a letter or digit.";

// A student username as the service takes it: 3 to 30 small ASCII letters,
// digits, ".", "_" or "-", beginning with a letter or digit.
bool username_valid(std::string_view u) {
  // "ab" is too short and "_abc" starts with "_", so both are refused, as is any capital letter.
  // "abc.d-e_1" passes.
  if (u.size() < 3 || u.size() > 30) return false;
  auto small_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!small_or_digit(u.front())) return false;
  return std::all_of(u.begin(), u.end(),
                     [&](char c) { return small_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

// Whether the request says its body is JSON: "application/json", in any
// case, with or without parameters ("; charset=utf-8").
bool json_content_type(const Recorded& request) {
  // The header name is matched case-insensitively by Recorded::header. "Application/JSON ;
  // charset=utf-8" trims to "application/json" and passes. A missing header gives false, so
  // graphql answers 415.
  auto type = request.header("Content-Type");
  if (!type) return false;
  std::string media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(0, 1);
  std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
  return media == "application/json";
}

}  // namespace

// An unassigned seat carrying every FAKE_SEAT member: nulls throughout and 0 practices.
// create_centre fills new centres with these.
Json blank_seat(const std::string& id, std::int64_t number) {
  return Json{{"id", id},
              {"number", number},
              {"studentId", nullptr},
              {"username", nullptr},
              {"fullName", nullptr},
              {"className", nullptr},
              {"assignedAt", nullptr},
              {"assignedBy", nullptr},
              {"spellingRequest", nullptr},
              {"lastPracticeAt", nullptr},
              {"practices", 0},
              {"websitePassword", nullptr}};
}

// ---- records ------------------------------------------------------------------

std::optional<std::string> Recorded::header(std::string_view name) const {
  // Header names compare case-insensitively. The first match in the recorded order wins, and later
  // duplicates are never returned.
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

Json Recorded::to_json() const {
  // Headers are written as [name, value] pairs, which keeps their order and any repeated names.
  Json h = Json::array();
  for (const auto& [k, v] : headers) h.push_back(Json::array({k, v}));
  return Json{{"method", method}, {"target", target},       {"headers", h},
              {"body", body},     {"operation", operation}, {"variables", variables}};
}

// Sets only the errors, so graphql answers with {"errors": [...]} alone and never runs the
// handler.
Fault Fault::error(std::string code, std::string message) {
  Fault f;
  f.errors = Json::array({error_entry(code, message)});
  return f;
}

// Writes only the members that are set, so from_json reads back the same Fault.
Json Fault::to_json() const {
  Json j = Json::object();
  if (status) j["status"] = *status;
  if (raw_body) j["rawBody"] = *raw_body;
  if (data_null) j["dataNull"] = true;
  if (errors) j["errors"] = *errors;
  if (with_data) j["withData"] = true;
  if (data) j["data"] = *data;
  if (delay.count()) j["delayMs"] = delay.count();
  if (stall.count()) j["stallMs"] = stall.count();
  return j;
}

// Absent keys keep their defaults. A value of the wrong type throws, which inside apply_locked
// rolls the whole document back.
Fault Fault::from_json(const Json& j) {
  Fault f;
  if (j.contains("status")) f.status = j.at("status").get<int>();
  if (j.contains("rawBody")) f.raw_body = j.at("rawBody").get<std::string>();
  f.data_null = j.value("dataNull", false);
  if (j.contains("errors")) f.errors = j.at("errors");
  f.with_data = j.value("withData", false);
  if (j.contains("data")) f.data = j.at("data");
  f.delay = std::chrono::milliseconds(j.value("delayMs", 0));
  f.stall = std::chrono::milliseconds(j.value("stallMs", 0));
  return f;
}

// Unlike student_of, includes the password, so state documents round-trip through from_json.
Json Account::to_json() const {
  Json j = student_of(*this);
  j["password"] = password;
  return j;
}

// Only userName is required. The id defaults to "stu-" plus the name ("ann" gives "stu-ann"), and
// a non-string email is ignored.
Account Account::from_json(const Json& j) {
  Account a;
  a.userName = j.at("userName").get<std::string>();
  a.id = j.value("id", "stu-" + a.userName);
  a.password = j.value("password", "");
  a.firstName = j.value("firstName", "");
  a.lastName = j.value("lastName", "");
  if (j.contains("email") && j.at("email").is_string()) a.email = j.at("email").get<std::string>();
  return a;
}

// "items" is written only when there are any.
Json PackSpec::to_json() const {
  Json j{{"packId", packId},     {"exam", exam},     {"subject", subject},
         {"version", version},   {"years", years},   {"questions", questions},
         {"pictures", pictures}, {"theory", theory}, {"sizeBytes", sizeBytes}};
  if (!items.empty()) j["items"] = items;
  return j;
}

// Absent keys keep the member defaults that PackSpec starts with.
PackSpec PackSpec::from_json(const Json& j) {
  PackSpec p;
  p.packId = j.at("packId").get<std::string>();
  p.exam = j.value("exam", p.exam);
  p.subject = j.value("subject", p.subject);
  p.version = j.value("version", p.version);
  p.years = j.value("years", p.years);
  p.questions = j.value("questions", p.questions);
  p.pictures = j.value("pictures", p.pictures);
  p.theory = j.value("theory", p.theory);
  p.sizeBytes = j.value("sizeBytes", p.sizeBytes);
  if (j.contains("items")) p.items = j.at("items");
  return p;
}

// The tEXt chunk (keyword "Comment", a NUL, then the name) makes each name's bytes different while
// every picture shows the same 8x8 image.
std::string generated_picture(const std::string& name) {
  std::string png = png_head();
  put_png_chunk(png, "tEXt", std::string("Comment") + '\0' + name);
  put_png_chunk(png, "IEND", "");
  return png;
}

// ---- the logic ----------------------------------------------------------------------

Logic::Logic() = default;

// Read by pack() under the same lock to build picture URLs.
void Logic::set_base_url(std::string base_url) {
  std::lock_guard g(mu_);
  base_url_ = std::move(base_url);
}

std::string Logic::base_url() const {
  std::lock_guard g(mu_);
  return base_url_;
}

// Control routes are sent off before mu_ is taken, because control() locks mu_ itself. The query
// string is dropped only for routing; the full target is recorded.
HttpOut Logic::handle(const HttpIn& in) {
  std::string path = in.target.substr(0, in.target.find('?'));
  if (path.starts_with("/_control/")) return control(in);

  std::lock_guard g(mu_);
  // The operation and variables stay empty unless graphql fills them in.
  Recorded rec{in.method, in.target, in.headers, in.body, "", nullptr};
  HttpOut out;
  if (path == "/graphql" && in.method == "POST") {
    out = graphql(in, rec);
  } else if (path == "/graphql") {
    // Any method other than POST on "/graphql" counts as a probe. Its status and Date header come
    // from d_.probe, and "bad" sends an unparseable Date.
    out.status = d_.probe.status;
    out.content_type = "text/plain";
    out.body = "use POST";
    out.date = d_.probe.date == ProbeDate::ok;
    if (d_.probe.date == ProbeDate::bad) out.bad_date = "the day after tomorrow";
  } else if (in.method == "GET" && path.starts_with("/pics/")) {
    // Drops the six characters of "/pics/".
    out = picture(path.substr(6));
  } else {
    out.status = 404;
    out.content_type = "text/plain";
    out.body = "not found";
  }
  // Probes are held under kProbeHold and GraphQL replies under their operation name. An empty name
  // (no operation, a picture, a 404) is never held.
  const std::string held =
      path == "/graphql" && in.method != "POST" ? std::string(kProbeHold) : rec.operation;
  // The reply keeps its own pointer to the flag, so a later release or reset that sets it and then
  // erases the entry still frees this reply.
  if (auto h = d_.holds.find(held); !held.empty() && h != d_.holds.end()) out.hold = h->second;
  // Recorded last, so the entry includes the operation graphql found. Every non-control request is
  // recorded, including 404s and pictures.
  d_.recorded.push_back(std::move(rec));
  return out;
}

// Runs with mu_ held from handle. Redirects are checked first, so a redirected name answers even
// when it has no bytes, and it still counts a hit. A 404 counts no hit.
HttpOut Logic::picture(const std::string& name) {
  if (auto r = d_.picture_redirects.find(name); r != d_.picture_redirects.end()) {
    ++d_.picture_hits[name];
    HttpOut out;
    out.status = r->second.status;
    out.content_type = "text/plain";
    out.body = "moved";
    out.location = r->second.location;
    return out;
  }
  auto it = d_.pictures.find(name);
  if (it == d_.pictures.end()) {
    HttpOut out;
    out.status = 404;
    out.content_type = "text/plain";
    out.body = "no such picture";
    return out;
  }
  ++d_.picture_hits[name];
  HttpOut out;
  out.content_type = picture_type(name);
  out.body = it->second;
  out.cut = d_.cut_pictures;
  out.delay = d_.picture_delay;
  // Counted as under way until the reply is written (or the client left).
  std::shared_ptr<PicturesAtOnce> count = d_.pictures_at_once;
  {
    std::lock_guard g(count->mu);
    // `now` counts pictures in flight and `most` keeps the peak. Three overlapping fetches leave
    // most at 3 even after all finish.
    count->most = std::max(count->most, ++count->now);
  }
  // A null pointer with a deleter: the deleter runs once the last copy of under_way is dropped,
  // which is when the count goes down.
  out.under_way = std::shared_ptr<void>(nullptr, [count](void*) {
    std::lock_guard g(count->mu);
    --count->now;
  });
  return out;
}

// Checks run in this order: content type, body shape, known operation, exact text, variables
// object, typed variables, fault, authentication, handler. A fault therefore still needs the right
// query text, and it is played even without a valid token.
HttpOut Logic::graphql(const HttpIn& in, Recorded& rec) {
  if (!json_content_type(rec)) {
    return json_reply(
        415,
        Json{{"errors", Json::array({error_entry("BAD_REQUEST", "Send the request as application/json.")})}});
  }
  // Parsing with exceptions off returns a discarded value for invalid JSON instead of throwing.
  Json body = Json::parse(in.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("query") || !body["query"].is_string()) {
    return json_reply(400,
                      Json{{"errors", Json::array({error_entry("BAD_REQUEST", "not a GraphQL request")})}});
  }
  const std::string query = body["query"].get<std::string>();
  // The variables are recorded exactly as sent, so a null stays null in the record. Only the
  // working copy becomes {}.
  Json vars = body.contains("variables") ? body["variables"] : Json(nullptr);
  const std::string op = first_field(query);
  rec.operation = op;
  rec.variables = vars;
  if (vars.is_null()) vars = Json::object();  // no variables

  const auto& texts = known_texts();
  auto known = texts.find(op);
  // Unknown operations, wrong texts and badly typed variables answer with status 200 and an errors
  // list, the way GraphQL servers report them.
  if (known == texts.end()) {
    return json_reply(
        200, Json{{"errors", Json::array({error_entry("UNKNOWN_OPERATION", "no operation " + op)})}});
  }
  if (query != known->second) {
    return json_reply(
        200, Json{{"errors", Json::array({error_entry("BAD_QUERY", "query text of " + op + " differs")})}});
  }
  if (!vars.is_object()) {
    return json_reply(
        400, Json{{"errors", Json::array({error_entry("BAD_REQUEST", "variables must be an object")})}});
  }
  // Typed before anything runs, as the service's schema does.
  if (auto bad = check_variables(known->second, vars)) {
    return json_reply(200, Json{{"errors", Json::array({error_entry("BAD_USER_INPUT", *bad)})}});
  }

  std::optional<Fault> fault;
  if (auto f = d_.faults.find(op); f != d_.faults.end()) fault = f->second;

  HttpOut out;
  if (fault) {
    out.delay = fault->delay;
    out.stall = fault->stall;
    if (fault->status) out.status = *fault->status;
  }
  // True when the fault's body takes the place of the handler's. The order is raw_body, then
  // data_null, then data, then errors alone. Errors with with_data still run the handler and swap
  // only the errors. Delay, stall and status apply in every fault case.
  const bool replaced =
      fault && (fault->raw_body || fault->data_null || fault->data || (fault->errors && !fault->with_data));
  // Sent as a non-JSON page.
  if (fault && fault->raw_body) {
    out.content_type = "text/html";
    out.body = *fault->raw_body;
    return out;
  }
  if (fault && fault->data_null) {
    out.body = Json{{"data", nullptr}}.dump();
    return out;
  }
  // Scripted data, with the fault's errors alongside when it has any.
  if (fault && fault->data) {
    Json env{{"data", *fault->data}};
    if (fault->errors) env["errors"] = *fault->errors;
    out.body = env.dump();
    return out;
  }
  if (replaced) {
    out.body = Json{{"errors", *fault->errors}}.dump();
    return out;
  }

  Json envelope = Json::object();
  std::string user;
  // The user is looked up only for operations that need a token. A missing, unknown or expired
  // token answers with data null.
  if (!is_public(op)) {
    user = user_of(in);
    if (user.empty()) {
      envelope["errors"] = Json::array({error_entry("UNAUTHENTICATED", "Please sign in again.")});
      envelope["data"] = nullptr;
      out.body = envelope.dump();
      return out;
    }
  }
  // Handlers keep no undo: anything they changed in d_ before throwing stays. A handler's value is
  // wrapped under the operation name, so desktopCentre with no centre gives {"desktopCentre":
  // null}.
  try {
    Json value = run(op, vars, user);
    envelope["data"] = Json{{op, std::move(value)}};
  } catch (const Refusal& r) {
    envelope["errors"] = Json::array({error_entry(r.code, r.message)});
    envelope["data"] = nullptr;
  } catch (const std::exception& e) {
    // The variables were checked: this is a fault of the fake itself.
    envelope["errors"] = Json::array({error_entry("INTERNAL_SERVER_ERROR", e.what())});
    envelope["data"] = nullptr;
  }
  // With with_data, the handler's data is kept and its errors, including any from a Refusal, are
  // replaced by the fault's.
  if (fault && fault->errors) envelope["errors"] = *fault->errors;  // with_data: both
  out.body = envelope.dump();
  return out;
}

std::string Logic::user_of(const HttpIn& in) const {
  Recorded probe{in.method, in.target, in.headers, "", "", nullptr};
  auto auth = probe.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return "";
  std::string token = auth->substr(7);
  auto it = d_.tokens.find(token);
  if (it == d_.tokens.end() || d_.expired.count(token)) return "";
  return it->second;
}

// One counter shared by every prefix, so "stu-1", "centre-2" and "web-3" never repeat until Data
// is replaced.
std::string Logic::next(const std::string& prefix) { return prefix + "-" + std::to_string(d_.next_id++); }

// A counter separate from next(). A user may hold any number of live tokens.
std::string Logic::new_token(const std::string& user) {
  std::string token = "tok-" + std::to_string(d_.next_token++);
  d_.tokens[token] = user;
  return token;
}

Json& Logic::centre_of(const std::string& user) {
  auto it = d_.centres.find(user);
  if (it == d_.centres.end()) throw Refusal{"NO_CENTRE", "This account has no centre."};
  return it->second;
}

// A linear search that returns a reference into d_, so callers' writes to the seat are kept.
Json& Logic::seat_of(const std::string& user, const std::string& seat_id) {
  for (auto& seat : centre_of(user)["seats"]) {
    if (seat.value("id", "") == seat_id) return seat;
  }
  throw Refusal{"NO_SEAT", "No seat " + seat_id + " in this centre."};
}

// One branch for each of the 15 names in known_texts. A name added there without a branch here
// ends in the UNKNOWN_OPERATION refusal at the bottom.
Json Logic::run(const std::string& op, const Json& vars, const std::string& user) {
  if (op == "desktopLogin") return login(vars);
  if (op == "register") return register_account(vars);
  if (op == "desktopCentre") {
    auto it = d_.centres.find(user);
    return it == d_.centres.end() ? Json(nullptr) : it->second;
  }
  if (op == "desktopCentreCreate") return create_centre(user, vars);
  if (op == "desktopCentreUpdate") return update_centre(user, vars);
  // Detaches the centre's computer only when the given device id is that computer. It returns true
  // either way, but a user without a centre is refused.
  if (op == "desktopCentreStop") {
    const std::string& device = need_text(vars, "d");
    Json& centre = centre_of(user);
    if (centre["device"].is_object() && centre["device"].value("deviceId", "") == device) {
      centre["device"] = nullptr;
    }
    return true;
  }
  if (op == "desktopCheckIn") return check_in(user, vars);
  if (op == "desktopCatalogue") {
    // The device id must be present as text but is otherwise unused; every caller gets the same
    // catalogue.
    need_text(vars, "d");
    return catalogue_entries(d_.catalogue);
  }
  if (op == "desktopPack") return pack(vars);
  if (op == "desktopSeatsAssign") return assign_seats(user, vars);
  if (op == "desktopSeatWebsitePassword") return website_password(user, vars);
  if (op == "desktopUsernameCheck") return username_check(vars);
  if (op == "desktopSeatChangeRequest") return change_request(user, vars);
  if (op == "requestPasswordReset") {
    need_text(vars, "e");
    return Json{{"success", true}};
  }
  if (op == "getExamCorrections") {
    auto it = d_.corrections.find(need_text(vars, "s"));
    if (it == d_.corrections.end()) throw Refusal{"NOT_FOUND", "No corrections for that exam."};
    return it->second;
  }
  throw Refusal{"UNKNOWN_OPERATION", "no operation " + op};
}

// An unknown user and a wrong password get the same refusal. The token is bound to the userName,
// which keys both accounts and centres.
Json Logic::login(const Json& vars) {
  const std::string& u = need_text(vars, "u");
  const std::string& p = need_text(vars, "p");
  auto it = d_.accounts.find(u);
  if (it == d_.accounts.end() || it->second.password != p) {
    throw Refusal{"BAD_LOGIN", "Wrong user name or password."};
  }
  return Json{{"token", new_token(u)}, {"student", student_of(it->second)}};
}

// The id comes from next("stu"), not the "stu-" plus name default that Account::from_json uses. A
// taken userName is refused before any counter moves.
Json Logic::register_account(const Json& vars) {
  const Json& in = vars.at("i");
  Account a;
  a.userName = need_text(in, "userName");
  if (d_.accounts.count(a.userName)) throw Refusal{"USERNAME_TAKEN", "That user name is taken."};
  a.id = next("stu");
  a.password = need_text(in, "password");
  a.firstName = need_text(in, "firstName");
  a.lastName = need_text(in, "lastName");
  a.email = need_text(in, "email");
  d_.accounts[a.userName] = a;
  return Json{{"token", new_token(a.userName)}, {"student", student_of(a)}};
}

// One centre per user. Seats are numbered from 1 to new_centre_seats with ids like
// "centre-4-seat-1", and a count of 0 or less gives no seats. The centre starts with no computer
// until a check-in claims it.
Json Logic::create_centre(const std::string& user, const Json& vars) {
  const Json& in = vars.at("i");
  if (d_.centres.count(user)) throw Refusal{"CENTRE_EXISTS", "This account already has a centre."};
  const std::string id = next("centre");
  Json seats = Json::array();
  for (int k = 1; k <= d_.new_centre_seats; ++k)
    seats.push_back(blank_seat(id + "-seat-" + std::to_string(k), k));
  Json centre{{"id", id},
              {"name", need_text(in, "name")},
              {"state", need_text(in, "state")},
              {"phone", need_text(in, "phone")},
              {"ownerUsername", user},
              {"createdAt", now_text()},
              {"device", nullptr},
              {"seats", seats}};
  d_.centres[user] = centre;
  return centre;
}

// Only name, state and phone change; the seats and device stay as they are.
Json Logic::update_centre(const std::string& user, const Json& vars) {
  const Json& in = vars.at("i");
  Json& centre = centre_of(user);
  centre["name"] = need_text(in, "name");
  centre["state"] = need_text(in, "state");
  centre["phone"] = need_text(in, "phone");
  return centre;
}

Json Logic::check_in(const std::string& user, const Json& vars) {
  const Json& in = vars.at("i");

  // The device record: signed by the key it carries, just now, and that key
  // is the one this device id first signed with.
  const Json& device = in["device"];
  // The signature must be a detached Ed25519 signature over "deviceId|timestamp" by the key sent
  // alongside. Lengths are checked before verifying, since verification reads fixed-size buffers.
  const std::string& device_id = need_text(device, "deviceId");
  const std::string& timestamp = need_text(device, "timestamp");
  auto key = from_base64(need_text(device, "publicKey"));
  auto sig = from_base64(need_text(device, "signature"));
  const std::string message = device_id + "|" + timestamp;
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES || !sig || sig->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key->data()) != 0) {
    throw Refusal{"BAD_DEVICE", "The device signature does not verify."};
  }
  // The timestamp must be within 5 minutes of the server clock in either direction.
  auto skew = std::chrono::abs(system_clock().now() - parse_rfc3339(timestamp).value());
  if (skew > std::chrono::minutes(5)) throw Refusal{"BAD_DEVICE", "The device timestamp is not recent."};
  // A device id seen for the first time is created here and pinned to the key that first signs for
  // it. Any later key for that id is refused.
  Device& dev = d_.devices[device_id];
  const std::string signer(key->begin(), key->end());
  if (dev.public_key.empty()) dev.public_key = signer;
  if (dev.public_key != signer) {
    throw Refusal{"BAD_DEVICE", "This device id belongs to another device key."};
  }

  // A centre without a computer takes this one.
  auto centre_it = d_.centres.find(user);
  bool centre_computer = false;
  if (centre_it != d_.centres.end()) {
    Json& centre = centre_it->second;
    if (centre["device"].is_null()) {
      centre["device"] = Json{{"deviceId", device_id},
                              {"machineLabel", device["machineLabel"]},
                              {"platform", device["platform"]},
                              {"lastCheckInAt", nullptr}};
    }
    if (centre["device"].value("deviceId", "") == device_id) {
      centre["device"]["lastCheckInAt"] = now_text();
      centre_computer = true;
    }
  }

  // The usage chain, recomputed entry by entry.
  bool chain_ok = true;
  // Stays 0 when no usage is sent, so usageAckSeq defaults to 0.
  std::int64_t highest = 0;
  std::optional<std::pair<std::int64_t, std::string>> before;  // the batch's previous entry
  for (const Json& e : in["usage"]) {
    d_.usage.push_back(e);
    const std::int64_t seq = e["seq"].get<std::int64_t>();
    highest = std::max(highest, seq);
    const std::string& prev = need_text(e, "prevHash");
    const std::string& hash = need_text(e, "hash");
    const std::string input =
        fmt::format("{}|{}|{}|{}|{}|{}", seq, need_text(e, "at"), need_text(e, "kind"),
                    text_or_empty(e.value("seatId", Json())), text_or_empty(e.value("data", Json())), prev);
    if (sha256_hex(input) != hash) chain_ok = false;
    if (seq == 1) {
      if (!prev.empty()) chain_ok = false;
    } else if (before) {
      if (before->first != seq - 1 || before->second != prev) chain_ok = false;
    } else if (auto known = dev.hashes.find(seq - 1); known != dev.hashes.end() && known->second != prev) {
      chain_ok = false;
    }
    // seq 1 starts a new chain, so hashes from an old chain are forgotten.
    if (seq == 1) dev.hashes.clear();  // a new chain
    dev.hashes[seq] = hash;
    before = std::make_pair(seq, hash);
  }

  Json acks = Json::array();
  // Every result is stored even while acks are withheld. A client session id keeps one server id
  // across check-ins: "a" acked as "srv-7" is acked as "srv-7" again if resent.
  for (const Json& r : in["results"]) {
    d_.results.push_back(r);
    if (d_.withhold_acks) continue;
    const std::string& client_id = need_text(r, "clientSessionId");
    auto [it, fresh] = d_.server_ids.try_emplace(client_id, "");
    if (fresh) it->second = next("srv");
    acks.push_back(Json{{"clientSessionId", client_id}, {"serverSessionId", it->second}});
  }
  // Acked on every check-in while the list is set, whether or not those sessions were ever sent.
  for (const std::string& client_id : d_.extra_acks) {
    auto [it, fresh] = d_.server_ids.try_emplace(client_id, "");
    if (fresh) it->second = next("srv");
    acks.push_back(Json{{"clientSessionId", client_id}, {"serverSessionId", it->second}});
  }

  Json packs = catalogue_entries(d_.catalogue);

  // A scripted kind overrides the centre or personal choice. The student is null when the token's
  // user has no account.
  Json reply{{"kind", d_.kind.value_or(centre_computer ? "centre" : "personal")},
             {"student", d_.accounts.count(user) ? student_of(d_.accounts[user]) : Json(nullptr)},
             {"centre", centre_it != d_.centres.end() ? centre_it->second : Json(nullptr)},
             {"packs", packs},
             {"results", acks},
             {"theoryMarks", d_.theory_marks},
             {"otherResults", d_.other_results},
             {"usageAckSeq", d_.usage_ack_seq.value_or(highest)},
             {"usageChainOk", chain_ok}};
  // Theory marks and other results are delivered once, then cleared until queued again.
  d_.theory_marks = Json::array();
  d_.other_results = Json::array();
  return reply;
}

// The device id must be present but is unused. The year is the first four characters of years, so
// "2015-2020" gives "2015".
Json Logic::pack(const Json& vars) {
  need_text(vars, "d");
  const std::string& id = need_text(vars, "p");
  auto spec = std::find_if(d_.catalogue.begin(), d_.catalogue.end(),
                           [&](const PackSpec& p) { return p.packId == id; });
  if (spec == d_.catalogue.end()) throw Refusal{"NO_PACK", "No pack " + id + "."};
  const std::string year = spec->years.substr(0, std::min<std::size_t>(4, spec->years.size()));
  Json questions = Json::array();
  for (std::int64_t i = 1; i <= spec->questions; ++i) {
    // The last `theory` questions are theory questions: with 5 questions and 2 theory, q4 and q5.
    const bool theory = i > spec->questions - spec->theory;
    Json q{{"id", fmt::format("{}-q{}", spec->packId, i)},
           {"question", fmt::format("Question {} of {}", i, spec->subject)},
           {"options", theory ? Json::array() : Json::array({"A. One", "B. Two", "C. Three", "D. Four"})},
           {"answer", theory ? Json("A model answer.") : Json("A")},
           {"explanation", fmt::format("Because of rule {}.", i)},
           {"examType", spec->exam},
           {"examSubject", spec->subject},
           {"examYear", year},
           {"questionType", theory ? "theory" : "obj"},
           {"imageUrl", nullptr},
           {"isAI", spec->exam == "ai"}};
    // The first `pictures` questions get "<packId>-<i>.png". That picture is generated only when
    // no bytes exist under the name, so given bytes take precedence.
    if (i <= spec->pictures) {
      const std::string name = fmt::format("{}-{}.png", spec->packId, i);
      if (!d_.pictures.count(name)) d_.pictures[name] = generated_picture(name);
      q["imageUrl"] = base_url_ + "/pics/" + name;
    }
    // Item k overrides question k+1 member by member, and its picture becomes an imageUrl under
    // this fake's base URL.
    if (static_cast<std::size_t>(i) <= spec->items.size()) {
      // Checked when the catalogue was set.
      for (const auto& [member, v] : spec->items[static_cast<std::size_t>(i - 1)].items()) {
        if (member == "picture") {
          q["imageUrl"] = base_url_ + "/pics/" + v["name"].get<std::string>();
        } else {
          q[member] = v;
        }
      }
    }
    questions.push_back(std::move(q));
  }
  // The override changes only the reply's packId, not the catalogue entry.
  return Json{{"packId", d_.pack_id_override.value_or(spec->packId)},
              {"exam", spec->exam},
              {"subject", spec->subject},
              {"version", spec->version},
              {"years", spec->years},
              {"questions", questions}};
}

// A centre without a computer accepts any device id; one with a computer accepts only that
// computer's id.
Json Logic::assign_seats(const std::string& user, const Json& vars) {
  const std::string& device = need_text(vars, "d");
  const Json& rows = vars.at("r");
  Json& centre = centre_of(user);
  if (centre["device"].is_object() && centre["device"].value("deviceId", "") != device) {
    throw Refusal{"NOT_CENTRE_COMPUTER", "This computer is not the centre's computer."};
  }
  // As the service does, the whole request is checked before any seat
  // changes: every seat this centre's, every username of the rule and in
  // one row only.
  std::set<std::string> usernames;
  // The first pass checks every row, so any refusal leaves every seat as it was.
  for (const Json& row : rows) {
    seat_of(user, need_text(row, "seatId"));
    const std::string& username = need_text(row, "username");
    if (!username_valid(username)) throw Refusal{"BAD_USERNAME", std::string(kUsernameRule)};
    if (!usernames.insert(username).second) {
      throw Refusal{"DUPLICATE_USERNAME", "The username " + username + " is in two rows."};
    }
  }
  Json out = Json::array();
  for (const Json& row : rows) {
    Json& seat = seat_of(user, need_text(row, "seatId"));
    const std::string username = need_text(row, "username");
    auto account = d_.accounts.find(username);
    seat["username"] = username;
    seat["fullName"] = need_text(row, "fullName");
    seat["className"] = row.contains("className") ? row["className"] : Json(nullptr);
    // The account's id when the username is registered, otherwise "stu-" plus the username.
    seat["studentId"] = account != d_.accounts.end() ? account->second.id : "stu-" + username;
    seat["assignedAt"] = now_text();
    seat["assignedBy"] = user;
    // The website password appears only on the returned copy; the stored seat keeps its own value.
    Json shown = seat;
    shown["websitePassword"] = next("web");
    out.push_back(std::move(shown));
  }
  return out;
}

// Works on a copy, so each call shows a fresh "web-N" while the stored seat stays unchanged.
Json Logic::website_password(const std::string& user, const Json& vars) {
  Json seat = seat_of(user, need_text(vars, "s"));
  seat["websitePassword"] = next("web");
  return seat;
}

// Looks at accounts and every centre's seats. "exists" does not depend on the name rule, while
// "available" needs an unused name that also follows it.
Json Logic::username_check(const Json& vars) {
  const std::string& u = need_text(vars, "u");
  auto account = d_.accounts.find(u);
  const bool exists = account != d_.accounts.end();
  bool seated = false;
  for (const auto& [owner, centre] : d_.centres) {
    for (const Json& seat : centre.value("seats", Json::array()))
      seated = seated || seat.value("username", Json()) == u;
  }
  const bool valid = username_valid(u);
  Json full = exists ? Json(account->second.firstName + " " + account->second.lastName) : Json(nullptr);
  return Json{{"available", !exists && valid},
              {"exists", exists},
              {"fullName", full},
              {"hasActiveSeat", seated},
              {"problem", valid ? Json(nullptr) : Json(kUsernameRule)}};
}

// Replaces any earlier request on the seat. The name and reason are null when not sent.
Json Logic::change_request(const std::string& user, const Json& vars) {
  const std::string seat_id = need_text(vars, "s");
  Json& seat = seat_of(user, seat_id);
  Json request{{"id", next("cr")},
               {"seatId", seat_id},
               {"kind", need_text(vars, "k")},
               {"requestedName", vars.value("n", Json())},
               {"reason", vars.value("r", Json())},
               {"status", "pending"},
               {"createdAt", now_text()},
               {"decidedAt", nullptr}};
  seat["spellingRequest"] = request;
  return request;
}

// ---- control routes ------------------------------------------------------------

HttpOut Logic::control(const HttpIn& in) {
  // Takes mu_ itself, which is why handle sends control routes here before locking.
  std::string path = in.target.substr(0, in.target.find('?'));
  std::lock_guard g(mu_);
  if (path == "/_control/set" && in.method == "POST") {
    Json doc = Json::parse(in.body, nullptr, false);
    // A bad document answers 400 with its message, and apply_locked has already restored the
    // earlier state.
    if (doc.is_discarded() || !doc.is_object())
      return json_reply(400, Json{{"error", "the body is not a JSON object"}});
    try {
      apply_locked(doc);
    } catch (const std::exception& e) {
      return json_reply(400, Json{{"error", e.what()}});
    }
    return json_reply(200, Json{{"ok", true}});
  }
  if (path == "/_control/reset" && in.method == "POST") {
    d_ = Data{};
    return json_reply(200, Json{{"ok", true}});
  }
  if (path == "/_control/requests" && in.method == "GET") {
    Json list = Json::array();
    for (const auto& r : d_.recorded) list.push_back(r.to_json());
    return json_reply(200, list);
  }
  if (path == "/_control/requests" && in.method == "DELETE") {
    d_.recorded.clear();
    return json_reply(200, Json{{"ok", true}});
  }
  if (path == "/_control/state" && in.method == "GET") return json_reply(200, state_locked());
  return json_reply(404, Json{{"error", "no such control route"}});
}

// The locking entry point for C++ callers; apply_locked expects mu_ to be held already.
void Logic::apply(const Json& doc) {
  std::lock_guard g(mu_);
  apply_locked(doc);
}

// Copies all of Data first and puts it back on any exception, so a document applies fully or not
// at all. A non-bool value under "holds" throws inside the try and so rolls back too.
void Logic::apply_locked(const Json& doc) {
  // All of the document or nothing: a bad member puts back the state before.
  Data before = d_;
  std::vector<std::pair<std::string, bool>> holds;
  try {
    apply_members(doc);
    if (doc.contains("holds")) {
      for (const auto& [op, on] : doc["holds"].items()) holds.emplace_back(op, on.get<bool>());
    }
  } catch (...) {
    d_ = std::move(before);
    throw;
  }
  // Last, once nothing can be refused: a release lets replies go at once.
  for (const auto& [op, on] : holds) {
    if (on) {
      d_.holds.try_emplace(op, std::make_shared<std::atomic<bool>>(false));
    } else if (auto h = d_.holds.find(op); h != d_.holds.end()) {
      *h->second = true;
      d_.holds.erase(h);
    }
  }
}

// Every pack is checked before anything changes, so a bad item leaves the old catalogue in place.
// The whole catalogue is replaced, not merged.
void Logic::install_catalogue(std::vector<PackSpec> packs, GivenPictures& given) {
  for (const PackSpec& p : packs) item_pictures(p, given);
  // Decoded now; desktopPack needs only the name.
  for (PackSpec& p : packs) {
    for (Json& item : p.items) {
      if (item.contains("picture")) item["picture"].erase("base64");
    }
  }
  d_.catalogue = std::move(packs);
  // Only the pictures in `given` are written here. During apply_members that is just the items'
  // pictures, since the "pictures" member is read later.
  for (const auto& [name, picture] : given) d_.pictures[name] = picture.bytes;
}

// Members are read in a fixed order. Maps merge by key; null removes centres, faults and picture
// redirects. The catalogue and extraAcks are replaced, while theory marks and other results are
// appended.
void Logic::apply_members(const Json& doc) {
  if (doc.contains("accounts")) {
    for (const Json& a : doc["accounts"]) {
      Account acc = Account::from_json(a);
      d_.accounts[acc.userName] = acc;
    }
  }
  if (doc.contains("tokens")) {
    for (const auto& [token, user] : doc["tokens"].items()) d_.tokens[token] = user.get<std::string>();
  }
  // Expires every token known at this point, including those given under "tokens" in the same
  // document.
  if (doc.value("expireTokens", false)) {
    for (const auto& [token, user] : d_.tokens) d_.expired.insert(token);
  }
  // Filled by the catalogue's items, then checked by the "pictures" member, so the same name with
  // different bytes throws and rolls the document back.
  GivenPictures given;  // by the catalogue's items, checked against `pictures`
  if (doc.contains("catalogue")) {
    std::vector<PackSpec> packs;
    for (const Json& p : doc["catalogue"]) packs.push_back(PackSpec::from_json(p));
    install_catalogue(std::move(packs), given);
  }
  if (doc.contains("centres")) {
    for (const auto& [owner, c] : doc["centres"].items()) {
      if (c.is_null()) {
        d_.centres.erase(owner);
      } else {
        d_.centres[owner] = c;
      }
    }
  }
  if (doc.contains("newCentreSeats")) d_.new_centre_seats = doc["newCentreSeats"].get<int>();
  if (doc.contains("corrections")) {
    for (const auto& [sid, c] : doc["corrections"].items()) d_.corrections[sid] = c;
  }
  if (doc.contains("pictures")) {
    for (const auto& [name, v] : doc["pictures"].items()) {
      const std::string where = fmt::format("pictures \"{}\"", name);
      check_picture_name("pictures", name);
      std::string bytes = picture_bytes(where, v);
      give_picture(given, where, name, bytes);
      d_.pictures[name] = std::move(bytes);
    }
  }
  if (doc.contains("checkIn")) {
    const Json& c = doc["checkIn"];
    if (c.contains("kind"))
      d_.kind = c["kind"].is_null() ? std::nullopt : std::optional(c["kind"].get<std::string>());
    if (c.contains("theoryMarks")) {
      for (const Json& m : c["theoryMarks"]) d_.theory_marks.push_back(m);
    }
    if (c.contains("otherResults")) {
      for (const Json& r : c["otherResults"]) d_.other_results.push_back(r);
    }
    if (c.contains("withholdAcks")) d_.withhold_acks = c["withholdAcks"].get<bool>();
    if (c.contains("usageAckSeq")) {
      d_.usage_ack_seq =
          c["usageAckSeq"].is_null() ? std::nullopt : std::optional(c["usageAckSeq"].get<std::int64_t>());
    }
    if (c.contains("extraAcks")) d_.extra_acks = c["extraAcks"].get<std::vector<std::string>>();
  }
  if (doc.contains("packIdOverride")) {
    d_.pack_id_override = doc["packIdOverride"].is_null()
                              ? std::nullopt
                              : std::optional(doc["packIdOverride"].get<std::string>());
  }
  if (doc.contains("faults")) {
    for (const auto& [op, f] : doc["faults"].items()) {
      if (f.is_null()) {
        d_.faults.erase(op);
      } else {
        d_.faults[op] = Fault::from_json(f);
      }
    }
  }
  if (doc.contains("probe")) {
    const Json& p = doc["probe"];
    // Both probe settings are reset when the member is present: status 405 and date "ok" unless
    // given. Any date text other than "none" or "bad" means "ok".
    d_.probe.status = p.value("status", 405);
    const std::string date = p.value("date", "ok");
    d_.probe.date = date == "none" ? ProbeDate::none : date == "bad" ? ProbeDate::bad : ProbeDate::ok;
  }
  if (doc.contains("cutPictures")) d_.cut_pictures = doc["cutPictures"].get<bool>();
  if (doc.contains("pictureDelayMs")) {
    const std::int64_t ms = doc["pictureDelayMs"].get<std::int64_t>();
    // A negative delay is refused.
    if (ms < 0) throw std::invalid_argument("pictureDelayMs: not a number of milliseconds");
    d_.picture_delay = std::chrono::milliseconds(ms);
  }
  if (doc.contains("pictureRedirects")) {
    for (const auto& [name, r] : doc["pictureRedirects"].items()) {
      if (r.is_null()) {
        d_.picture_redirects.erase(name);
      } else {
        // "location" is required and the status defaults to 302.
        d_.picture_redirects[name] = PictureRedirect{r.at("location").get<std::string>(), r.value("status", 302)};
      }
    }
  }
}

// ---- C++ knobs ---------------------------------------------------------------------

void Logic::add_account(Account account) {
  // Replaces any account with the same userName.
  std::lock_guard g(mu_);
  d_.accounts[account.userName] = std::move(account);
}

// Issues a token for any name, whether or not an account exists.
std::string Logic::issue_token(const std::string& user_name) {
  std::lock_guard g(mu_);
  return new_token(user_name);
}

// Only tokens issued so far are expired; tokens issued later work.
void Logic::expire_tokens() {
  std::lock_guard g(mu_);
  for (const auto& [token, user] : d_.tokens) d_.expired.insert(token);
}

// Pictures come only from the items. item_pictures throws before the catalogue changes, so no
// rollback is needed.
void Logic::set_catalogue(std::vector<PackSpec> packs) {
  std::lock_guard g(mu_);
  GivenPictures given;
  install_catalogue(std::move(packs), given);
}

// A null centre removes the owner's centre.
void Logic::set_centre(const std::string& owner, Json centre) {
  std::lock_guard g(mu_);
  if (centre.is_null()) {
    d_.centres.erase(owner);
  } else {
    d_.centres[owner] = std::move(centre);
  }
}

// Returns a copy taken under the lock.
std::optional<Json> Logic::centre(const std::string& owner) const {
  std::lock_guard g(mu_);
  auto it = d_.centres.find(owner);
  if (it == d_.centres.end()) return std::nullopt;
  return it->second;
}

void Logic::set_new_centre_seats(int seats) {
  std::lock_guard g(mu_);
  d_.new_centre_seats = seats;
}

void Logic::set_corrections(const std::string& session_id, Json corrections) {
  std::lock_guard g(mu_);
  d_.corrections[session_id] = std::move(corrections);
}

// Replaces any bytes already stored under the name.
void Logic::add_picture(const std::string& name, std::string bytes) {
  std::lock_guard g(mu_);
  d_.pictures[name] = std::move(bytes);
}

void Logic::set_check_in_kind(std::optional<std::string> kind) {
  std::lock_guard g(mu_);
  d_.kind = std::move(kind);
}

// Appended to what is already queued and delivered, then cleared, by the next check-in.
void Logic::queue_theory_marks(Json marks) {
  std::lock_guard g(mu_);
  for (Json& m : marks) d_.theory_marks.push_back(std::move(m));
}

void Logic::queue_other_results(Json results) {
  std::lock_guard g(mu_);
  for (Json& r : results) d_.other_results.push_back(std::move(r));
}

void Logic::withhold_acks(bool on) {
  std::lock_guard g(mu_);
  d_.withhold_acks = on;
}

// Replaces the whole list; an empty list stops the extra acks.
void Logic::ack_extra_results(std::vector<std::string> session_ids) {
  std::lock_guard g(mu_);
  d_.extra_acks = std::move(session_ids);
}

void Logic::set_usage_ack_seq(std::optional<std::int64_t> seq) {
  std::lock_guard g(mu_);
  d_.usage_ack_seq = seq;
}

void Logic::set_pack_id_override(std::optional<std::string> pack_id) {
  std::lock_guard g(mu_);
  d_.pack_id_override = std::move(pack_id);
}

void Logic::set_fault(const std::string& operation, Fault fault) {
  std::lock_guard g(mu_);
  d_.faults[operation] = std::move(fault);
}

void Logic::clear_fault(const std::string& operation) {
  std::lock_guard g(mu_);
  d_.faults.erase(operation);
}

// Holding an operation that is already held keeps its existing flag, so replies already waiting
// stay tied to it.
void Logic::hold(const std::string& operation) {
  std::lock_guard g(mu_);
  d_.holds.try_emplace(operation, std::make_shared<std::atomic<bool>>(false));
}

// The flag is set before the entry is erased, so replies already holding the pointer go on at
// once.
void Logic::release(const std::string& operation) {
  std::lock_guard g(mu_);
  if (auto h = d_.holds.find(operation); h != d_.holds.end()) {
    *h->second = true;
    d_.holds.erase(h);
  }
}

void Logic::set_probe(Probe probe) {
  std::lock_guard g(mu_);
  d_.probe = probe;
}

void Logic::cut_pictures(bool on) {
  std::lock_guard g(mu_);
  d_.cut_pictures = on;
}

void Logic::set_picture_delay(std::chrono::milliseconds delay) {
  std::lock_guard g(mu_);
  d_.picture_delay = delay;
}

void Logic::redirect_picture(const std::string& name, std::optional<PictureRedirect> to) {
  std::lock_guard g(mu_);
  if (to) {
    d_.picture_redirects[name] = std::move(*to);
  } else {
    d_.picture_redirects.erase(name);
  }
}

void Logic::reset() {
  std::lock_guard g(mu_);
  // Every hold is opened before Data is replaced, so no reply keeps waiting on a flag nothing can
  // reach any more.
  for (auto& [operation, open] : d_.holds) *open = true;
  d_ = Data{};
}

// A copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<Recorded> Logic::requests() const {
  std::lock_guard g(mu_);
  return d_.recorded;
}

void Logic::clear_requests() {
  std::lock_guard g(mu_);
  d_.recorded.clear();
}

Json Logic::received_results() const {
  std::lock_guard g(mu_);
  return d_.results;
}

Json Logic::received_usage() const {
  std::lock_guard g(mu_);
  return d_.usage;
}

int Logic::picture_hits(const std::string& name) const {
  std::lock_guard g(mu_);
  auto it = d_.picture_hits.find(name);
  return it == d_.picture_hits.end() ? 0 : it->second;
}

// Locks mu_ and then the counter's mutex, the same order picture() uses. The peak never falls,
// even after a reset.
int Logic::most_pictures_at_once() const {
  std::lock_guard g(mu_);
  std::lock_guard count(d_.pictures_at_once->mu);
  return d_.pictures_at_once->most;
}

Json Logic::state() const {
  std::lock_guard g(mu_);
  return state_locked();
}

// Centres are copied into an object keyed by owner, next to everything received and the picture
// hit counts.
Json Logic::state_locked() const {
  Json centres = Json::object();
  for (const auto& [owner, c] : d_.centres) centres[owner] = c;
  return Json{
      {"centres", centres}, {"results", d_.results}, {"usage", d_.usage}, {"pictureHits", d_.picture_hits}};
}

}  // namespace vellix::fake
