#pragma once
// A fake of the Vellix cloud service for tests: a GraphQL server on
// 127.0.0.1 (or another address of Options) at a port the system picks, on a
// thread of its own.
//
//   fake::FakeCloud cloud;
//   cloud.add_account({.id = "stu-1", .userName = "ada", .password = "pw", .firstName = "Ada", .lastName =
//   "Obi"}); std::string token = cloud.issue_token("ada"); auto client =
//   cloud::new_cloud_client(cloud.endpoint(), Secret(token));
//   ... run cloud calls against it ...
//   EXPECT_EQ(cloud.requests("desktopCheckIn").size(), 1u);
//
// It takes only POSTs that say their body is application/json (415
// otherwise). It names each GraphQL operation by the first field of its query
// and compares the query with its own copy of that operation's text (a
// mismatch is the GraphQL error "BAD_QUERY"). It checks the variables against
// their declared types and the input types as a GraphQL service would, and
// refuses the first bad member by its path ("BAD_USER_INPUT", before anything
// runs; see inputs.hpp). Every operation but desktopLogin, register,
// requestPasswordReset and desktopUsernameCheck needs a bearer token it
// issued ("tok-1", "tok-2", ...) that has not expired ("UNAUTHENTICATED"
// otherwise).
//
// It keeps accounts, one centre per owner (bound to the device of its first
// check-in), seats, the pack catalogue, generated packs (questions and
// pictures served from its own /pics/), corrections, received results and
// usage entries. A check-in is answered with the signature and timestamp of
// the device record checked (and its deviceId held to the first key it was
// accepted with), the usage chain recomputed (usageChainOk), an
// acknowledgement for each result, usageAckSeq = the highest seq of the
// batch, and the kind, theory marks and other results a test queued.
//
// GET /graphql answers 405 with a Date header (the online probe). Knobs make
// any operation misbehave (see Fault) and change the probe and pictures.
//
// The same state and knobs can be set as JSON (FakeCloud::apply, and the
// program `fake_cloud` through its file and its /_control/ routes): see
// tests/fake_cloud/README.md.
//
// Thread-safety: every member may be called from any thread while the server
// runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellix::fake {

using Json = nlohmann::json;

// One request as the fake received it (control routes are not recorded).
struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::string operation;  // the GraphQL operation's first field; empty for other requests
  Json variables;         // the GraphQL variables as received (null when none)

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  Json to_json() const;
};

// How one operation misbehaves. An answer replaced by `raw_body`,
// `data_null`, `errors` (without `with_data`) or `data` is made without
// running the operation, so it changes no state.
struct Fault {
  std::optional<int> status;            // HTTP status of the reply
  std::optional<std::string> raw_body;  // this body as it is, as text/html, instead of an envelope
  bool data_null = false;               // {"data": null}
  std::optional<Json> errors;           // this `errors` array ([] is allowed)
  bool with_data = false;               // the operation's real `data` as well as `errors`
  std::optional<Json> data;             // this `data` instead of the real one (a wrong shape)
  std::chrono::milliseconds delay{0};   // wait before the status line
  std::chrono::milliseconds stall{0};   // wait after the headers, before the body

  // One error entry {"message", "extensions": {"code"}}.
  static Fault error(std::string code, std::string message);

  Json to_json() const;
  static Fault from_json(const Json& j);
};

struct Account {
  std::string id;
  std::string userName;
  std::string password;
  std::string firstName;
  std::string lastName;
  std::optional<std::string> email;

  Json to_json() const;  // with the password
  static Account from_json(const Json& j);
};

// A pack of the catalogue. desktopPack generates its questions: ids
// "{packId}-q{i}" (i from 1), four labelled options, answer "A", the last
// `theory` questions of type "theory", and the first `pictures` questions
// with a picture "{base}/pics/{packId}-{i}.png" (a small valid PNG, see
// generated_picture).
//
// `items` sets questions by hand: item k replaces members of question k + 1
// (`question`, `options`, `answer`, `explanation`, `questionType` "obj" or
// "theory", `examYear`, `imageUrl`, or `picture` {"name", "base64"}: served
// at /pics/{name}, which becomes the imageUrl); members left out keep the
// generated value. No more items than `questions`. Once the catalogue is
// set, a `picture` keeps only its name (the bytes are served from then on).
struct PackSpec {
  std::string packId;
  std::string exam = "jamb";
  std::string subject;
  std::string version = "v1";
  std::string years = "2020";
  std::int64_t questions = 3;
  std::int64_t pictures = 0;
  std::int64_t theory = 0;
  std::int64_t sizeBytes = 4096;
  Json items = Json::array();

  Json to_json() const;
  static PackSpec from_json(const Json& j);
};

// The bytes of the generated picture `name`: an 8x8 PNG that carries the
// name in a text chunk, so every picture differs.
std::string generated_picture(const std::string& name);

// What hold() calls the online probe (GET on the endpoint).
inline constexpr char kProbeHold[] = "probe";

// The answer to GET on the endpoint.
enum class ProbeDate { ok, none, bad };
struct Probe {
  int status = 405;
  ProbeDate date = ProbeDate::ok;
};

// A picture address that answers with a redirect.
struct PictureRedirect {
  std::string location;  // the Location header, as given (relative or absolute, any scheme)
  int status = 302;
};

// A seat of a centre as the cloud gives it: `number`, no owner, no
// practice yet.
Json blank_seat(const std::string& id, std::int64_t number);

struct TlsFiles {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path private_key;  // PEM
};

// A self-signed certificate for 127.0.0.1 made with the `openssl` command in
// `dir` (valid for a day). Throws when openssl fails.
TlsFiles make_test_certificate(const std::filesystem::path& dir);

class FakeCloud {
 public:
  struct Options {
    std::optional<TlsFiles> tls;  // serve https with this certificate
    // The IPv4 address to listen on (and to name in URLs). Anything but a
    // loopback address only inside a network namespace the test made.
    std::string bind_address = "127.0.0.1";
  };

  FakeCloud();
  explicit FakeCloud(Options options);
  ~FakeCloud();  // stops the server; requests in flight are cut off
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://{bind address}:{port}" (https in TLS mode)
  std::string endpoint() const;  // base_url() + "/graphql"

  // ---- state ------------------------------------------------------------------
  void add_account(Account account);  // replaces one of the same userName
  // A fresh token for the account, as desktopLogin would give.
  std::string issue_token(const std::string& user_name);
  // Every token issued so far stops working.
  void expire_tokens();
  // Throws std::invalid_argument for a bad item (nothing changes then).
  void set_catalogue(std::vector<PackSpec> packs);
  // The centre of `owner` in CentreDto form; null removes it.
  void set_centre(const std::string& owner, Json centre);
  std::optional<Json> centre(const std::string& owner) const;
  // Seats a new centre gets (default 3).
  void set_new_centre_seats(int seats);
  void set_corrections(const std::string& session_id, Json corrections);
  void add_picture(const std::string& name, std::string bytes);

  // ---- the next check-in's reply ------------------------------------------------
  void set_check_in_kind(
      std::optional<std::string> kind);    // none: "centre" for the centre's computer, else "personal"
  void queue_theory_marks(Json marks);     // a list, sent once
  void queue_other_results(Json results);  // a list, sent once
  void withhold_acks(bool on);             // no result acknowledgements
  void set_usage_ack_seq(std::optional<std::int64_t> seq);        // none: the highest seq of the batch
  // Every check-in from now on also acknowledges these sessions, sent or not
  // (an empty list stops it).
  void ack_extra_results(std::vector<std::string> session_ids);
  void set_pack_id_override(std::optional<std::string> pack_id);  // desktopPack answers another packId

  // ---- knobs ---------------------------------------------------------------------
  void set_fault(const std::string& operation, Fault fault);
  void clear_fault(const std::string& operation);
  // From now on the replies of `operation` (a GraphQL operation's name, or
  // kProbeHold for GET /graphql) wait, each one after running and recording
  // its request (and after a fault's delay), until release(operation) lets
  // every one of them go; the wait holds up no other request. reset() lets
  // every held reply go; the fake's end cuts them off with the rest.
  void hold(const std::string& operation);
  void release(const std::string& operation);
  void set_probe(Probe probe);
  void cut_pictures(bool on);  // pictures end after half their bytes
  // Every picture (not a redirect or a 404) is answered this long after its
  // request, as over a real connection; the wait holds up no other request.
  void set_picture_delay(std::chrono::milliseconds delay);
  // GET /pics/{name} answers `to`'s status with its Location (hits counted
  // under `name`); none removes the redirect.
  void redirect_picture(const std::string& name, std::optional<PictureRedirect> to);
  void redirect_picture(const std::string& name, std::string location, int status = 302) {
    redirect_picture(name, PictureRedirect{std::move(location), status});
  }

  // The state and knobs of a JSON document (members as in the README); what
  // the document leaves out stays as it is. A document with a bad member
  // throws and changes nothing.
  void apply(const Json& doc);
  // Back to the state of a new fake (the port stays).
  void reset();

  // ---- what happened -----------------------------------------------------------------
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(std::string_view operation) const;
  void clear_requests();
  Json received_results() const;  // every ResultUpload received, in order
  Json received_usage() const;    // every usage entry received, in order
  int picture_hits(const std::string& name) const;
  // The most pictures (not redirects or 404s) under way at once since the
  // start or the last reset: from the request until the reply was written.
  int most_pictures_at_once() const;
  // {centres, results, usage, pictureHits}.
  Json state() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellix::fake
