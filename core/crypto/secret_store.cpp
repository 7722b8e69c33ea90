/*
 * Runs blocking calls under a time limit and builds the libsecret-backed key store on top of that.
 * run_with_deadline starts a detached worker and waits on a condition it shares with that worker;
 * on time-out it calls the cancel callback. LibsecretStore's get and set first validate the
 * account. They then pass a lambda that owns copies of the service, account and secret to bounded,
 * which shares a GCancellable with the worker. Each lambda connects to the Secret Service afresh
 * and releases GLib objects through small RAII holders. Apple builds get a store that throws on
 * every call.
 */
#include "crypto/secret_store.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef __APPLE__
#include <libsecret/secret.h>
#endif

namespace vellix::crypto {

void run_with_deadline(std::function<void()> work, std::function<void()> cancel,
                       std::chrono::milliseconds limit, std::string_view what) {
  // Held by shared_ptr because the detached thread may finish after this call has thrown and
  // returned, and it still needs a live mutex and flag.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  // work is moved into the thread, so whatever it captured lives as long as the thread does.
  std::thread([shared, work = std::move(work)] {
    std::exception_ptr e;
    try {
      work();
    } catch (...) {
      e = std::current_exception();
    }
    std::lock_guard g(shared->mu);
    shared->error = std::move(e);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();

  std::unique_lock lock(shared->mu);
  // The predicate also covers a worker that set done before the wait began, and it guards against
  // spurious wake-ups.
  if (shared->cv.wait_for(lock, limit, [&] { return shared->done; })) {
    if (shared->error) std::rethrow_exception(shared->error);
    return;
  }
  // The mutex is released while cancel runs, so a worker that ends at that moment can record its
  // result without waiting.
  lock.unlock();
  if (cancel) cancel();
  lock.lock();
  // Give a cancelled call a moment to end so that its thread does not
  // outlive us needlessly; the outcome is a time-out either way.
  shared->cv.wait_for(lock, std::chrono::seconds(2), [&] { return shared->done; });
  auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
  // Worked example: a 15000 ms limit reads "within 15 seconds", and 1500 ms reads "within 1.5
  // seconds". A result that arrived during the grace wait is dropped.
  throw Error::format("{} did not answer within {:g} seconds", what, secs);
}

#ifndef __APPLE__
namespace {

constexpr std::string_view kWho = "the secret service";

// Keeps GLib's references and errors tidy.
struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

template <class T>
struct GObjectRef {
  T* p = nullptr;
  explicit GObjectRef(T* ptr = nullptr) : p(ptr) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
};

struct ValueRef {
  SecretValue* p = nullptr;
  ~ValueRef() {
    if (p) secret_value_unref(p);
  }
};

struct AttributesRef {
  GHashTable* p = nullptr;
  ~AttributesRef() {
    if (p) g_hash_table_unref(p);
  }
};

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s;
    // Zeroing first leaves every attribute slot after the two set here with a null name, which
    // ends libsecret's attribute list.
    std::memset(&s, 0, sizeof s);
    s.name = "com.tolvane.vellix.desktop.Key";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

class LibsecretStore final : public SecretStore {
 public:
  LibsecretStore(std::string service, std::chrono::milliseconds limit)
      : service_(std::move(service)), limit_(limit) {}

  std::optional<std::string> get(std::string_view account) override {
    check_account(account);
    struct Out {
      std::optional<std::string> value;
    };
    // out is shared rather than local because the lambda may still run after a time-out, and must
    // not write into a frame that has returned.
    auto out = std::make_shared<Out>();
    bounded([service = service_, account = std::string(account), out](GCancellable* cancel) {
      GErrorHolder err;
      GObjectRef<SecretService> svc(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &err.e));
      if (!svc.p) throw Error(err.text());
      AttributesRef attrs{make_attributes(service, account)};
      // No SECRET_SEARCH_UNLOCK: unlocking could prompt.
      GList* found = secret_service_search_sync(svc.p, key_schema(), attrs.p, SECRET_SEARCH_LOAD_SECRETS,
                                                cancel, &err.e);
      // Any list returned together with an error is freed before throwing.
      if (err.e) {
        g_list_free_full(found, g_object_unref);
        throw Error(err.text());
      }
      if (!found) return;
      // Only the first matching item is read when several match.
      auto* item = static_cast<SecretItem*>(found->data);
      ValueRef value{secret_item_get_secret(item)};
      // Read before the list is freed, because freeing drops the list's reference to the item. The
      // flag then explains why no secret was loaded.
      bool locked = secret_item_get_locked(item);
      g_list_free_full(found, g_object_unref);
      if (!value.p) {
        throw Error(locked ? "the keyring holding it is locked" : "the secret service gave no secret");
      }
      gsize len = 0;
      const gchar* bytes = secret_value_get(value.p, &len);
      out->value = std::string(bytes, len);
    });
    return std::move(out->value);
  }

  void set(std::string_view account, std::string_view secret) override {
    check_account(account);
    bounded([service = service_, account = std::string(account),
             secret = std::string(secret)](GCancellable* cancel) mutable {
      GErrorHolder err;
      GObjectRef<SecretService> svc(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &err.e));
      if (!svc.p) throw Error(err.text());
      // Storing into a missing or locked keyring would make the service
      // prompt; refuse instead.
      GObjectRef<SecretCollection> coll(secret_collection_for_alias_sync(
          svc.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &err.e));
      if (err.e) throw Error(err.text());
      if (!coll.p) throw Error("there is no default keyring");
      if (secret_collection_get_locked(coll.p)) throw Error("the default keyring is locked");

      AttributesRef attrs{make_attributes(service, account)};
      ValueRef value{secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain")};
      // Zeroes the lambda's own copy of the secret once the SecretValue has been built from it.
      // The caller's text is untouched.
      std::fill(secret.begin(), secret.end(), '\0');
      std::string label = "Vellix Desktop " + account;
      if (!secret_service_store_sync(svc.p, key_schema(), attrs.p, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                     value.p, cancel, &err.e)) {
        throw Error(err.text());
      }
    });
  }

 private:
  static GHashTable* make_attributes(const std::string& service, const std::string& account) {
    // Keys are string literals and are never freed (no key destroyer). Values are g_strdup copies
    // that g_free releases when the table goes.
    GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(attrs, const_cast<gchar*>("service"), g_strdup(service.c_str()));
    g_hash_table_insert(attrs, const_cast<gchar*>("account"), g_strdup(account.c_str()));
    return attrs;
  }

  void check_account(std::string_view account) const {
    if (account.empty() || !g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr) ||
        account.find('\0') != std::string_view::npos || !g_utf8_validate(service_.c_str(), -1, nullptr)) {
      throw SecretEntryError("the entry's service or account is not usable text");
    }
  }

  template <class F>
  void bounded(F fn) {
    // Shared with the worker thread, which may outlive this call.
    std::shared_ptr<GCancellable> cancel(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); });
    // Both lambdas capture cancel, so the GCancellable stays alive until the worker and
    // run_with_deadline have both let go of it.
    run_with_deadline([cancel, fn = std::move(fn)]() mutable { fn(cancel.get()); },
                      [cancel] { g_cancellable_cancel(cancel.get()); }, limit_, kWho);
  }

  std::string service_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<SecretStore> make_system_secret_store(std::string service, std::chrono::milliseconds limit) {
  return std::make_unique<LibsecretStore>(std::move(service), limit);
}
#else
namespace {
class NoKeychain final : public SecretStore {
 public:
  std::optional<std::string> get(std::string_view) override {
    throw Error("no keychain support in this build");
  }
  void set(std::string_view, std::string_view) override { throw Error("no keychain support in this build"); }
};
}  // namespace

std::unique_ptr<SecretStore> make_system_secret_store(std::string, std::chrono::milliseconds) {
  return std::make_unique<NoKeychain>();
}
#endif

}  // namespace vellix::crypto
