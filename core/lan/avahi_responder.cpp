// The mDNS responder on Linux: the system's Avahi daemon, reached through
// the Avahi client library with its threaded poll.
//
// Two entry groups: one for the host's address record, one for the service
// (PTR, SRV, TXT). A collision on one tells which name another device
// holds, so only that name moves on to its alternative; the service is
// re-added when the host name moves, since its SRV record names the host.
//
// When the daemon goes away after publishing (restarted by a package
// upgrade, or crashed), or a group fails after publishing, the announcement
// reports that it holds no names, drops the client with its groups and
// makes a new client that waits for the daemon (AVAHI_CLIENT_NO_FAIL). Once
// that client runs, both groups are added again under the names first
// asked for, and the names claimed are reported when both are established.
// A client may not be freed inside its own callback, so the swap runs from
// a timer on the poll thread.
//
// Locking: every Avahi object is touched either on the poll thread (inside
// callbacks, where the poll lock is held) or from our threads under
// avahi_threaded_poll_lock. `mu_` guards what the waiting thread reads
// (group states, failure) and is only ever taken inside the poll lock or
// alone, never the other way round.
#if !defined(__APPLE__)

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "base/log.hpp"
#include "lan/mdns.hpp"

namespace vellix::lan {
namespace {

constexpr std::string_view kTarget = "vellix_core::mdns";
// How many names in a row may be taken before adding gives up.
constexpr int kMaxLocalRenames = 32;
// Reconnections are at least this far apart, so a daemon that fails the
// new client at once is not asked again in a tight loop.
constexpr std::chrono::seconds kReconnectSpacing{5};

std::string take_avahi_string(char* s) {
  if (s == nullptr) throw Error("avahi: out of memory");
  std::string out(s);
  avahi_free(s);
  return out;
}

class AvahiAnnouncement final : public MdnsAnnouncement {
 public:
  AvahiAnnouncement() = default;
  AvahiAnnouncement(const AvahiAnnouncement&) = delete;
  AvahiAnnouncement& operator=(const AvahiAnnouncement&) = delete;

  // Frees in Avahi's order: stop the poll thread, free the client (which
  // frees its entry groups and withdraws their records), free the poll.
  ~AvahiAnnouncement() override {
    if (poll_running_) avahi_threaded_poll_stop(poll_);
    if (reconnect_timer_ != nullptr) api()->timeout_free(reconnect_timer_);
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  // Makes the poll and the client and starts the poll thread. Fails at once
  // when no daemon answers.
  void connect() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) throw Error("avahi: cannot make the threaded poll");
    int err = 0;
    AvahiClient* c = avahi_client_new(api(), static_cast<AvahiClientFlags>(0), &on_client, this, &err);
    client_ = c;
    if (c == nullptr) throw Error::format("avahi client: {}", avahi_strerror(err));
    if (avahi_threaded_poll_start(poll_) < 0) throw Error("avahi: cannot start the poll thread");
    poll_running_ = true;
  }

  void build(const MdnsService& service) override {
    PollLock lock(poll_);
    service_ = service;
    host_label_ = service.host;
    instance_ = service.instance;
    if (!make_groups()) {
      throw Error::format("avahi entry group: {}", avahi_strerror(avahi_client_errno(client_)));
    }
    avahi_entry_group_reset(host_group_);
    avahi_entry_group_reset(service_group_);
    check(add_host_records(), "add address");
    check(add_service_records(), "add service");
  }

  MdnsNames publish(std::chrono::milliseconds limit, NamesHandler on_names) override {
    {
      PollLock lock(poll_);
      on_names_ = std::move(on_names);
      committed_ = true;
      check(avahi_entry_group_commit(host_group_), "commit address");
      check(avahi_entry_group_commit(service_group_), "commit service");
    }
    {
      std::unique_lock g(mu_);
      bool done = cv_.wait_for(g, limit, [&] { return failure_ != 0 || established_locked(); });
      if (failure_ != 0) throw Error::format("avahi: {}", avahi_strerror(failure_));
      if (!done) throw Error("avahi: not established in time");
    }
    PollLock lock(poll_);
    {
      // A failure met between the wait above and taking the poll lock came
      // while the attempt was not yet published, so nothing would bring the
      // announcement back: fail the attempt, and the next call tries again.
      std::lock_guard g(mu_);
      if (failure_ != 0) throw Error::format("avahi: {}", avahi_strerror(failure_));
    }
    published_ = true;
    report_due_ = false;  // the names given back now are the ones reported
    return names_locked();
  }

 private:
  struct PollLock {
    AvahiThreadedPoll* p;
    explicit PollLock(AvahiThreadedPoll* poll) : p(poll) { avahi_threaded_poll_lock(p); }
    ~PollLock() { avahi_threaded_poll_unlock(p); }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;
  };

  static void check(int rc, std::string_view what) {
    if (rc < 0) throw Error::format("avahi {}: {}", what, avahi_strerror(rc));
  }

  const AvahiPoll* api() const { return avahi_threaded_poll_get(poll_); }

  std::string host_fqdn() const { return host_label_ + ".local"; }

  MdnsNames names_locked() const { return MdnsNames{instance_, host_fqdn()}; }

  bool established_locked() const {
    return host_state_ == AVAHI_ENTRY_GROUP_ESTABLISHED && service_state_ == AVAHI_ENTRY_GROUP_ESTABLISHED;
  }

  // ---- poll lock held from here on ----------------------------------------

  // Makes the two groups on the current client where missing; false when
  // the client refuses.
  bool make_groups() {
    if (host_group_ == nullptr) host_group_ = avahi_entry_group_new(client_, &on_host_group, this);
    if (service_group_ == nullptr) service_group_ = avahi_entry_group_new(client_, &on_service_group, this);
    return host_group_ != nullptr && service_group_ != nullptr;
  }

  int add_host_records() {
    AvahiAddress address;
    if (avahi_address_parse(service_.address.c_str(), AVAHI_PROTO_INET, &address) == nullptr) {
      return AVAHI_ERR_INVALID_ADDRESS;
    }
    for (int i = 0; i < kMaxLocalRenames; ++i) {
      int rc = avahi_entry_group_add_address(host_group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             AVAHI_PUBLISH_NO_REVERSE, host_fqdn().c_str(), &address);
      if (rc != AVAHI_ERR_COLLISION) return rc;
      host_label_ = take_avahi_string(avahi_alternative_host_name(host_label_.c_str()));
      if (published_) report_due_ = true;
    }
    return AVAHI_ERR_COLLISION;
  }

  int add_service_records() {
    // Entries are given in wire order; the list keeps them in reverse, as
    // Avahi's own list builders do.
    AvahiStringList* txt = nullptr;
    for (const auto& entry : service_.txt) txt = avahi_string_list_add(txt, entry.c_str());
    struct Free {
      AvahiStringList* l;
      ~Free() { avahi_string_list_free(l); }
    } free_txt{txt};
    for (int i = 0; i < kMaxLocalRenames; ++i) {
      int rc = avahi_entry_group_add_service_strlst(
          service_group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
          instance_.c_str(), service_.type.c_str(), nullptr, host_fqdn().c_str(), service_.port, txt);
      if (rc != AVAHI_ERR_COLLISION) return rc;
      instance_ = take_avahi_string(avahi_alternative_service_name(instance_.c_str()));
      if (published_) report_due_ = true;
    }
    return AVAHI_ERR_COLLISION;
  }

  void set_state(bool host, AvahiEntryGroupState state) {
    std::lock_guard g(mu_);
    (host ? host_state_ : service_state_) = state;
    cv_.notify_all();
  }

  void fail(int error) {
    std::lock_guard g(mu_);
    if (failure_ == 0) failure_ = error != 0 ? error : AVAHI_ERR_FAILURE;
    cv_.notify_all();
  }

  // Something went wrong: before publish() is done it fails the attempt;
  // afterwards the announcement is off the network, reports so and comes
  // back on a new client.
  void go_wrong(int error) {
    if (!published_) {
      fail(error);
      return;
    }
    lose();
    schedule_reconnect();
  }

  // Reports, once per loss, that no names are held; they are reported again
  // when both groups are established.
  void lose() {
    if (lost_) return;
    lost_ = true;
    report_due_ = true;
    if (on_names_) on_names_(std::nullopt);
  }

  void schedule_reconnect() {
    auto now = std::chrono::steady_clock::now();
    auto at = last_reconnect_ ? std::max(now, *last_reconnect_ + kReconnectSpacing) : now;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
    timeval tv;
    avahi_elapse_time(&tv, static_cast<unsigned>(ms), 0);
    if (reconnect_timer_ == nullptr) {
      reconnect_timer_ = api()->timeout_new(api(), &tv, &on_reconnect_timer, this);
      if (reconnect_timer_ == nullptr)
        log::warn(kTarget, "mDNS: cannot schedule reconnecting to the responder");
    } else {
      api()->timeout_update(reconnect_timer_, &tv);
    }
  }

  // Drops the client with its groups and makes one that waits for the
  // daemon; it adds the groups again once it runs (on_client).
  void reconnect() {
    api()->timeout_update(reconnect_timer_, nullptr);
    last_reconnect_ = std::chrono::steady_clock::now();
    AvahiClient* old = client_;
    client_ = nullptr;
    host_group_ = nullptr;
    service_group_ = nullptr;
    if (old != nullptr) avahi_client_free(old);
    {
      std::lock_guard g(mu_);
      host_state_ = AVAHI_ENTRY_GROUP_UNCOMMITED;
      service_state_ = AVAHI_ENTRY_GROUP_UNCOMMITED;
    }
    int err = 0;
    AvahiClient* c = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &on_client, this, &err);
    if (c == nullptr) {
      // Whatever a callback made on the way went with the client.
      client_ = nullptr;
      host_group_ = nullptr;
      service_group_ = nullptr;
      if (reconnect_failures_++ == 0) {
        log::warn(kTarget, "mDNS: cannot reach the responder ({}); trying again", avahi_strerror(err));
      }
      schedule_reconnect();
      return;
    }
    client_ = c;
    reconnect_failures_ = 0;
  }

  // A new client runs: both groups again, under the names first asked for.
  void restore() {
    host_label_ = service_.host;
    instance_ = service_.instance;
    if (!make_groups()) {
      log::warn(kTarget, "mDNS entry group: {}", avahi_strerror(avahi_client_errno(client_)));
      go_wrong(AVAHI_ERR_FAILURE);
      return;
    }
    readd(true, true);
  }

  // Re-adds and commits the records after a collision (`moved`: under new
  // names) or after the daemon dropped them.
  void readd(bool host_too, bool moved) {
    try {
      if (host_too) {
        avahi_entry_group_reset(host_group_);
        check(add_host_records(), "add address");
      }
      avahi_entry_group_reset(service_group_);
      check(add_service_records(), "add service");
      if (host_too) check(avahi_entry_group_commit(host_group_), "commit address");
      check(avahi_entry_group_commit(service_group_), "commit service");
      if (moved && published_) report_due_ = true;
    } catch (const std::exception& e) {
      log::warn(kTarget, "mDNS announcement lost: {}", e.what());
      go_wrong(AVAHI_ERR_FAILURE);
    }
  }

  void on_group(bool host, AvahiEntryGroup* group, AvahiEntryGroupState state) {
    set_state(host, state);
    // Nothing may unwind through the library's C frames.
    try {
      on_group_state(host, group, state);
    } catch (const std::exception& e) {
      log::warn(kTarget, "mDNS announcement: {}", e.what());
      go_wrong(AVAHI_ERR_FAILURE);
    }
  }

  void on_group_state(bool host, AvahiEntryGroup* group, AvahiEntryGroupState state) {
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED: {
        bool both = false;
        {
          std::lock_guard g(mu_);
          both = established_locked();
        }
        if (both && published_ && report_due_) {
          report_due_ = false;
          lost_ = false;
          if (on_names_) on_names_(names_locked());
        }
        break;
      }
      case AVAHI_ENTRY_GROUP_COLLISION:
        if (host) {
          host_label_ = take_avahi_string(avahi_alternative_host_name(host_label_.c_str()));
        } else {
          instance_ = take_avahi_string(avahi_alternative_service_name(instance_.c_str()));
        }
        log::info(kTarget, "mDNS name taken on the network; trying {} as {}", instance_, host_fqdn());
        readd(host, true);
        break;
      case AVAHI_ENTRY_GROUP_FAILURE: {
        int err = avahi_client_errno(avahi_entry_group_get_client(group));
        if (published_) log::warn(kTarget, "mDNS announcement failed: {}", avahi_strerror(err));
        go_wrong(err);
        break;
      }
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  void on_client_state(AvahiClient* c, AvahiClientState state) {
    // A client being made reports before avahi_client_new has given it.
    if (client_ != nullptr && c != client_) return;
    client_ = c;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (published_ && host_group_ == nullptr) {
          restore();
        } else if (committed_ && host_group_ != nullptr && avahi_entry_group_is_empty(host_group_)) {
          // The daemon drops every group while it (re)claims its own host
          // name; put ours back once it runs again.
          readd(true, false);
        }
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        if (host_group_ != nullptr) avahi_entry_group_reset(host_group_);
        if (service_group_ != nullptr) avahi_entry_group_reset(service_group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        if (published_) log::warn(kTarget, "mDNS responder gone: {}", avahi_strerror(avahi_client_errno(c)));
        go_wrong(avahi_client_errno(c));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void on_host_group(AvahiEntryGroup* g, AvahiEntryGroupState s, void* self) {
    static_cast<AvahiAnnouncement*>(self)->on_group(true, g, s);
  }
  static void on_service_group(AvahiEntryGroup* g, AvahiEntryGroupState s, void* self) {
    static_cast<AvahiAnnouncement*>(self)->on_group(false, g, s);
  }
  static void on_client(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<AvahiAnnouncement*>(self)->on_client_state(c, state);
  }
  static void on_reconnect_timer(AvahiTimeout*, void* self) {
    static_cast<AvahiAnnouncement*>(self)->reconnect();
  }

  AvahiThreadedPoll* poll_ = nullptr;
  bool poll_running_ = false;

  // Under the poll lock.
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* host_group_ = nullptr;
  AvahiEntryGroup* service_group_ = nullptr;
  AvahiTimeout* reconnect_timer_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> last_reconnect_;
  int reconnect_failures_ = 0;  // in a row
  MdnsService service_;
  std::string host_label_;
  std::string instance_;
  bool committed_ = false;
  bool published_ = false;
  bool lost_ = false;        // off the network, reported as holding no names
  bool report_due_ = false;  // names moved, or came back, since the last report
  NamesHandler on_names_;

  // Under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  AvahiEntryGroupState host_state_ = AVAHI_ENTRY_GROUP_UNCOMMITED;
  AvahiEntryGroupState service_state_ = AVAHI_ENTRY_GROUP_UNCOMMITED;
  int failure_ = 0;
};

class AvahiResponder final : public MdnsResponder {
 public:
  std::unique_ptr<MdnsAnnouncement> start() override {
    auto a = std::make_unique<AvahiAnnouncement>();
    a->connect();
    return a;
  }
};

}  // namespace

std::shared_ptr<MdnsResponder> system_mdns_responder() { return std::make_shared<AvahiResponder>(); }

}  // namespace vellix::lan

#else

#include "base/error.hpp"
#include "lan/mdns.hpp"

namespace vellix::lan {
namespace {
class NoResponder final : public MdnsResponder {
 public:
  std::unique_ptr<MdnsAnnouncement> start() override { throw Error("no mDNS responder on this platform"); }
};
}  // namespace

std::shared_ptr<MdnsResponder> system_mdns_responder() { return std::make_shared<NoResponder>(); }

}  // namespace vellix::lan

#endif
