#pragma once
// The fake cloud's behaviour, apart from the network: one HTTP request in,
// one planned reply out. The server (server.hpp) carries the bytes.
//
// Thread-safety: every member locks the one mutex of the state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_cloud/fake_cloud.hpp"

namespace vellix::fake {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpIn {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

struct HttpOut {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  bool date = true;                     // send a Date header with the time of sending
  std::optional<std::string> bad_date;  // send this text as the Date header instead
  std::chrono::milliseconds delay{0};   // before the status line
  std::chrono::milliseconds stall{0};   // after the headers
  bool cut = false;                     // send half the body, then close
  // When set: the reply waits (after `delay`) until this becomes true.
  std::shared_ptr<const std::atomic<bool>> hold;
  std::optional<std::string> location;  // sent as the Location header
  std::shared_ptr<void> under_way;      // held until the reply is written or the connection ends
};

// The pictures one document (or one catalogue) brings, by name, with what
// gave each one.
struct GivenPicture {
  std::string bytes;
  std::string where;
};
using GivenPictures = std::map<std::string, GivenPicture>;

class Logic {
 public:
  Logic();

  // Set once the server has bound its port; picture URLs start with it.
  void set_base_url(std::string base_url);
  std::string base_url() const;

  HttpOut handle(const HttpIn& in);

  // The members of FakeCloud with the same names.
  void add_account(Account account);
  std::string issue_token(const std::string& user_name);
  void expire_tokens();
  void set_catalogue(std::vector<PackSpec> packs);
  void set_centre(const std::string& owner, Json centre);
  std::optional<Json> centre(const std::string& owner) const;
  void set_new_centre_seats(int seats);
  void set_corrections(const std::string& session_id, Json corrections);
  void add_picture(const std::string& name, std::string bytes);
  void set_check_in_kind(std::optional<std::string> kind);
  void queue_theory_marks(Json marks);
  void queue_other_results(Json results);
  void withhold_acks(bool on);
  void set_usage_ack_seq(std::optional<std::int64_t> seq);
  void ack_extra_results(std::vector<std::string> session_ids);
  void set_pack_id_override(std::optional<std::string> pack_id);
  void set_fault(const std::string& operation, Fault fault);
  void clear_fault(const std::string& operation);
  void hold(const std::string& operation);
  void release(const std::string& operation);
  void set_probe(Probe probe);
  void cut_pictures(bool on);
  void set_picture_delay(std::chrono::milliseconds delay);
  void redirect_picture(const std::string& name, std::optional<PictureRedirect> to);
  void apply(const Json& doc);
  void reset();
  std::vector<Recorded> requests() const;
  void clear_requests();
  Json received_results() const;
  Json received_usage() const;
  int picture_hits(const std::string& name) const;
  int most_pictures_at_once() const;
  Json state() const;

 private:
  // A refusal as a GraphQL error entry.
  struct Refusal {
    std::string code;
    std::string message;
  };

  // The pictures being answered now, and the most there were at once.
  struct PicturesAtOnce {
    std::mutex mu;
    int now = 0;
    int most = 0;
  };

  struct Device {
    std::string public_key;                      // the key of its first signed check-in (raw bytes)
    std::map<std::int64_t, std::string> hashes;  // seq -> hash of every entry received
  };

  struct Data {
    std::map<std::string, Account> accounts;    // by userName
    std::map<std::string, std::string> tokens;  // token -> userName
    std::set<std::string> expired;              // tokens that no longer work
    int next_token = 1;
    int next_id = 1;
    std::vector<PackSpec> catalogue;
    std::map<std::string, Json> centres;  // owner -> CentreDto
    int new_centre_seats = 3;
    std::map<std::string, Json> corrections;
    std::map<std::string, std::string> pictures;  // name -> bytes
    std::map<std::string, int> picture_hits;
    std::optional<std::string> kind;
    Json theory_marks = Json::array();
    Json other_results = Json::array();
    bool withhold_acks = false;
    std::optional<std::int64_t> usage_ack_seq;
    std::vector<std::string> extra_acks;  // acknowledged at every check-in, sent or not
    std::optional<std::string> pack_id_override;
    std::map<std::string, Fault> faults;
    // Operations whose replies wait, each with the flag that lets them go.
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> holds;
    Probe probe;
    bool cut_pictures = false;
    std::chrono::milliseconds picture_delay{0};
    std::map<std::string, PictureRedirect> picture_redirects;  // by picture name
    std::map<std::string, Device> devices;                     // by deviceId
    std::map<std::string, std::string> server_ids;             // clientSessionId -> serverSessionId
    Json results = Json::array();
    Json usage = Json::array();
    std::vector<Recorded> recorded;
    std::shared_ptr<PicturesAtOnce> pictures_at_once = std::make_shared<PicturesAtOnce>();
  };

  HttpOut graphql(const HttpIn& in, Recorded& rec);
  HttpOut control(const HttpIn& in);
  HttpOut picture(const std::string& name);

  // The operation's `data` value, or a Refusal thrown.
  Json run(const std::string& op, const Json& vars, const std::string& user);
  std::string user_of(const HttpIn& in) const;  // empty when the token does not work

  Json login(const Json& vars);
  Json register_account(const Json& vars);
  Json create_centre(const std::string& user, const Json& vars);
  Json update_centre(const std::string& user, const Json& vars);
  Json check_in(const std::string& user, const Json& vars);
  Json pack(const Json& vars);
  Json assign_seats(const std::string& user, const Json& vars);
  Json website_password(const std::string& user, const Json& vars);
  Json username_check(const Json& vars);
  Json change_request(const std::string& user, const Json& vars);

  Json& centre_of(const std::string& user);
  Json& seat_of(const std::string& user, const std::string& seat_id);
  std::string new_token(const std::string& user);
  std::string next(const std::string& prefix);
  void install_catalogue(std::vector<PackSpec> packs, GivenPictures& given);
  void apply_locked(const Json& doc);
  void apply_members(const Json& doc);
  Json state_locked() const;

  mutable std::mutex mu_;
  std::string base_url_;
  Data d_;
};

}  // namespace vellix::fake
