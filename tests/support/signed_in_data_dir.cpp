/*
 * Seeds a data directory as a signed-in computer would leave it. The constructor adds the account
 * to the fake cloud, then uses with_app to store the fake's endpoint and the mode, log in through
 * desktop_login and keep the session with save_session. with_app opens the store on a runtime of
 * its own, builds an App from the device seed and the data key, runs the callback, and shuts the
 * store down afterwards.
 */
#include "support/signed_in_data_dir.hpp"

#include "cloud/operations.hpp"
#include "crypto/machine_identity.hpp"
#include "crypto/seal.hpp"
#include "db/settings.hpp"
#include "sync/cloud_session.hpp"

namespace vellix::testing {

fake::Account signed_in_account() {
  return fake::Account{
      .id = "stu-ada", .userName = "ada", .password = "pw", .firstName = "Ada", .lastName = "Obi"};
}

SignedInDataDir::SignedInDataDir(fake::FakeCloud& cloud, Options options) {
  cloud.add_account(options.account);
  const std::string endpoint = cloud.endpoint();
  with_app([&](Runtime& rt, const std::shared_ptr<App>& app) {
    rt.block_on(db::set_setting(app->db, db::setting::kApiEndpoint, endpoint));
    rt.block_on(db::set_setting(app->db, db::setting::kMode, options.mode));
    // The password is wrapped in Secret before it is captured into the login coroutine.
    rt.block_on([app, user = options.account.userName,
                 password = Secret(options.account.password)]() -> awaitable<void> {
      cloud::CloudClient client = co_await cloud_client(app);
      records::Auth auth = co_await cloud::desktop_login(std::move(client), user, password);
      co_await sync::save_session(app, app->reset_count(), std::move(auth.token), std::move(auth.student));
    });
  });
}

void SignedInDataDir::with_app(const std::function<void(Runtime&, const std::shared_ptr<App>&)>& f) const {
  Runtime rt(1, 2);
  db::Db db = db::Db::open((path() / "vellix.db").string(), rt.blocking_executor());
  crypto::SigningKey device = crypto::SigningKey::from_seed(device_key);
  crypto::SystemMachineIdentity machine;
  // The device id comes from the seeded device key's public key and this machine's identifier, so
  // it depends on both.
  std::string device_id = crypto::device_id(device.public_key(), crypto::machine_identifier(machine));
  auto app = std::make_shared<App>(App::Parts{
      .db = db,
      .device_id = std::move(device_id),
      .data_dir = path(),
      .pictures_dir = path() / "pictures",
      .version = VELLIX_VERSION,
      .device_key = std::move(device),
      .data_key = data_key,
  });
  try {
    f(rt, app);
  } catch (...) {
    // The store is shut down before the callback's exception is rethrown, so a failed seeding
    // still closes it.
    db.shutdown();
    throw;
  }
  db.shutdown();
}

}  // namespace vellix::testing
