// The mDNS responder on Linux: the system's Avahi daemon, reached through
// the Avahi client library with its threaded poll.
//
// Two entry groups: one for the host's address record, one for the service
// (PTR, SRV, TXT). A collision on one tells which name another device
// holds, so only that name moves on to its alternative; the service is
// re-added when the host name moves, since its SRV record names the host.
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

#include <condition_variable>
#include <mutex>

#include "base/error.hpp"
#include "base/log.hpp"
#include "lan/mdns.hpp"

namespace vellix::lan {
namespace {

constexpr std::string_view kTarget = "vellix_core::mdns";
// How many names in a row may be taken before adding gives up.
constexpr int kMaxLocalRenames = 32;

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
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  // Makes the poll and the client and starts the poll thread. Fails at once
  // when no daemon answers.
  void connect() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) throw Error("avahi: cannot make the threaded poll");
    int err = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), &on_client,
                               this, &err);
    if (client_ == nullptr) throw Error::format("avahi client: {}", avahi_strerror(err));
    if (avahi_threaded_poll_start(poll_) < 0) throw Error("avahi: cannot start the poll thread");
    poll_running_ = true;
  }

  void build(const MdnsService& service) override {
    PollLock lock(poll_);
    service_ = service;
    host_label_ = service.host;
    instance_ = service.instance;
    if (host_group_ == nullptr) host_group_ = avahi_entry_group_new(client_, &on_host_group, this);
    if (service_group_ == nullptr) service_group_ = avahi_entry_group_new(client_, &on_service_group, this);
    if (host_group_ == nullptr || service_group_ == nullptr) {
      throw Error::format("avahi entry group: {}", avahi_strerror(avahi_client_errno(client_)));
    }
    avahi_entry_group_reset(host_group_);
    avahi_entry_group_reset(service_group_);
    check(add_host_records(), "add address");
    check(add_service_records(), "add service");
  }

  MdnsNames publish(std::chrono::milliseconds limit, RenameHandler on_renamed) override {
    {
      PollLock lock(poll_);
      on_renamed_ = std::move(on_renamed);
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
    published_ = true;
    renamed_ = false;  // the names given back now are the ones reported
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

  std::string host_fqdn() const { return host_label_ + ".local"; }

  MdnsNames names_locked() const { return MdnsNames{instance_, host_fqdn()}; }

  bool established_locked() const {
    return host_state_ == AVAHI_ENTRY_GROUP_ESTABLISHED && service_state_ == AVAHI_ENTRY_GROUP_ESTABLISHED;
  }

  // ---- poll lock held from here on ----------------------------------------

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
      if (published_) renamed_ = true;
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
      if (published_) renamed_ = true;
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

  // Re-adds and commits the records after a collision (`moved`: under new
  // names) or after the daemon dropped them; a failure ends the
  // announcement.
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
      if (moved && published_) renamed_ = true;
    } catch (const std::exception& e) {
      log::warn(kTarget, "mDNS announcement lost: {}", e.what());
      fail(AVAHI_ERR_FAILURE);
    }
  }

  void on_group(bool host, AvahiEntryGroup* group, AvahiEntryGroupState state) {
    set_state(host, state);
    // Nothing may unwind through the library's C frames.
    try {
      on_group_state(host, group, state);
    } catch (const std::exception& e) {
      log::warn(kTarget, "mDNS announcement: {}", e.what());
      fail(AVAHI_ERR_FAILURE);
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
        if (both && published_ && renamed_ && on_renamed_) {
          renamed_ = false;
          on_renamed_(names_locked());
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
        fail(err);
        break;
      }
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  static void on_host_group(AvahiEntryGroup* g, AvahiEntryGroupState s, void* self) {
    static_cast<AvahiAnnouncement*>(self)->on_group(true, g, s);
  }
  static void on_service_group(AvahiEntryGroup* g, AvahiEntryGroupState s, void* self) {
    static_cast<AvahiAnnouncement*>(self)->on_group(false, g, s);
  }

  static void on_client(AvahiClient* c, AvahiClientState state, void* p) {
    auto* self = static_cast<AvahiAnnouncement*>(p);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // The daemon drops every group while it (re)claims its own host
        // name; put ours back once it runs again.
        if (self->committed_ && self->host_group_ != nullptr &&
            avahi_entry_group_is_empty(self->host_group_)) {
          self->readd(true, false);
        }
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        if (self->host_group_ != nullptr) avahi_entry_group_reset(self->host_group_);
        if (self->service_group_ != nullptr) avahi_entry_group_reset(self->service_group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        if (self->published_)
          log::warn(kTarget, "mDNS responder gone: {}", avahi_strerror(avahi_client_errno(c)));
        self->fail(avahi_client_errno(c));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool poll_running_ = false;
  AvahiEntryGroup* host_group_ = nullptr;
  AvahiEntryGroup* service_group_ = nullptr;

  // Under the poll lock.
  MdnsService service_;
  std::string host_label_;
  std::string instance_;
  bool committed_ = false;
  bool published_ = false;
  bool renamed_ = false;  // names moved since the last report
  RenameHandler on_renamed_;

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
