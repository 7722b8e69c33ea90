/*
 * Builds a driver data directory with fixed, known keys: data key bytes 1, 2, 3… and device key
 * bytes 100, 101…. It writes them as a JSON keys file readable only by the owner, then opens the
 * store once so it exists before any driver starts. Each `with_store` or `exec` call opens the
 * store on a short-lived runtime of its own and shuts it down before returning, so the store is
 * never held open alongside a driver.
 */
#include "support/ctl_data_dir.hpp"

#include <fstream>
#include <utility>

namespace vellix::testing {

namespace fs = std::filesystem;

CtlDataDir::CtlDataDir() {
  for (std::size_t i = 0; i < data_key.size(); ++i) {
    data_key[i] = static_cast<std::uint8_t>(i + 1);
    device_key[i] = static_cast<std::uint8_t>(100 + i);
  }
  fs::create_directories(path());
  const fs::path keys_file = path() / crypto::kKeysFileName;
  {
    std::ofstream keys(keys_file);
    keys << R"({"device-key":")" << crypto::encode_key(device_key) << R"(","data-key":")"
         << crypto::encode_key(data_key) << R"("})";
  }
  fs::permissions(keys_file, fs::perms::owner_read | fs::perms::owner_write);
  // An empty callback: opening and shutting down the store is enough to create it.
  with_store([](Runtime&, db::Db&) {});
}

void CtlDataDir::with_store(const std::function<void(Runtime&, db::Db&)>& f) const {
  Runtime rt(1, 2);
  db::Db db = db::Db::open((path() / "vellix.db").string(), rt.blocking_executor());
  f(rt, db);
  db.shutdown();
}

void CtlDataDir::exec(std::string sql) const {
  with_store([&sql](Runtime& rt, db::Db& db) {
    rt.block_on(db.write([sql = std::move(sql)](SQLite::Database& c) { c.exec(sql); }));
  });
}

}  // namespace vellix::testing
