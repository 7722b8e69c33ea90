/*
 * Checks how the device and data keys are loaded or created. Stored Base64 text is decoded, and
 * the keys live either in dev-keys.json, chosen when VELLIX_FILE_KEYS is exactly "1", or in a
 * secret store otherwise. FakeSecretStore stands in for the keychain: it records items and counts
 * writes, and it throws on demand, so tests can assert that the store stays untouched or see which
 * error text reaches the caller. chain_of flattens a thrown Error into its chain of texts, so each
 * failure path is compared as one string.
 */
#include "crypto/keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "crypto/key_of.hpp"
#include "support/temp_dir.hpp"

namespace vellix::crypto {
namespace {

using testing::key_of;

namespace fs = std::filesystem;
using nlohmann::json;

// entry_error is checked before get_error and set_error, so it wins when several are set; one test
// turns each failure on and off in turn.
class FakeSecretStore final : public SecretStore {
 public:
  // std::less<> makes the map transparent, so find accepts the string_view account directly.
  std::map<std::string, std::string, std::less<>> items;
  std::optional<std::string> get_error, set_error;
  bool entry_error = false;
  // Counts only writes that succeeded, letting tests prove that reading stored keys back wrote
  // nothing.
  int sets = 0;

  std::optional<std::string> get(std::string_view account) override {
    if (entry_error) throw SecretEntryError("no such service");
    if (get_error) throw Error(*get_error);
    auto it = items.find(account);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string_view account, std::string_view secret) override {
    if (entry_error) throw SecretEntryError("no such service");
    if (set_error) throw Error(*set_error);
    ++sets;
    items[std::string(account)] = std::string(secret);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Masks to permission and special bits so results compare directly with 0600; a failed stat leaves
// st zeroed and yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorting gives a fixed order, so "dev-keys.json" always comes before
  // "dev-keys.json.damaged-...".
  std::sort(out.begin(), out.end());
  return out;
}

// The error's texts from the outside in.
std::string chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  // A distinct text, so a call that throws nothing shows up as a mismatch instead of matching an
  // expected chain.
  return "(no error)";
}

// Exactly "1", the only value KeychainChoiceTest shows selecting the keys file.
const MapEnvironment kFileKeys({{"VELLIX_FILE_KEYS", "1"}});

TEST(KeyDecodingTest, TrimsDecodesAndChecksTheLength) {
  const std::string good = base64_encode(key_of(3));
  // A 32-byte key is 10 groups of 3 bytes plus 2 bytes, which makes 11 Base64 blocks of 4
  // characters, the last ending in one '='; that is why dropping one character is the "padding
  // missing" case.
  ASSERT_EQ(good.size(), 44u);
  EXPECT_EQ(decode_stored_key(good), key_of(3));
  EXPECT_EQ(decode_stored_key("  " + good + "\n"), key_of(3));
  EXPECT_EQ(decode_stored_key("\t" + good + "\r\n"), key_of(3));

  struct Case {
    std::string text, chain;
  };
  const std::vector<std::uint8_t> b31(31, 7), b33(33, 7);
  // Text that decodes to the wrong size (31 or 33 bytes, or empty) fails the length check with no
  // decode prefix, while malformed text fails inside decoding; the inner space shows that trimming
  // applies only at the ends.
  const Case bad[] = {
      {base64_encode(b31), "stored key has the wrong length"},
      {base64_encode(b33), "stored key has the wrong length"},
      {"", "stored key has the wrong length"},
      {good.substr(0, 43), "decode stored key: not padded standard Base64 text"},  // padding missing
      {"not base64 at all!", "decode stored key: not padded standard Base64 text"},
      {good.substr(0, 20) + " " + good.substr(20), "decode stored key: not padded standard Base64 text"},
  };
  for (const auto& c : bad) EXPECT_EQ(chain_of([&] { decode_stored_key(c.text); }), c.chain) << c.text;
}

class KeysFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  FakeSecretStore keychain;  // must stay untouched with file keys
  fs::path file = dir.path() / "dev-keys.json";

  Keys start() { return load_or_create_keys(dir.path(), kFileKeys, keychain); }
};

TEST_F(KeysFileTest, FirstStartCreatesAPrivateFileAndTheNextReadsTheSameKeys) {
  auto first = start();
  auto doc = json::parse(read_file(file));
  ASSERT_TRUE(doc.is_object());
  // Exactly two members, the device key and the data key.
  EXPECT_EQ(doc.size(), 2u);
  ASSERT_TRUE(doc["device-key"].is_string());
  ASSERT_TRUE(doc["data-key"].is_string());
  EXPECT_EQ(doc["device-key"].get<std::string>().size(), 44u);
  EXPECT_EQ(decode_stored_key(doc["data-key"].get<std::string>()), first.data_key);
  EXPECT_EQ(SigningKey::from_seed(decode_stored_key(doc["device-key"].get<std::string>())).public_key(),
            first.device_key.public_key());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"dev-keys.json"});  // no temporary left

  auto second = start();
  EXPECT_EQ(second.device_key.public_key(), first.device_key.public_key());
  EXPECT_EQ(second.data_key, first.data_key);
  EXPECT_NE(first.data_key, Key32{});
  EXPECT_TRUE(keychain.items.empty());
  EXPECT_EQ(keychain.sets, 0);
}

TEST_F(KeysFileTest, OtherMembersAreKeptAndAWideOpenFileBecomesPrivate) {
  const std::string device = base64_encode(key_of(9));
  // The device key has whitespace around it and there is an extra "note" member; the loader reads
  // the device key, adds the missing data key and keeps the rest.
  write_file(file, json{{"device-key", "  " + device + "\n"}, {"note", {1, 2}}}.dump());
  ::chmod(file.c_str(), 0644);

  auto keys = start();
  EXPECT_EQ(keys.device_key.public_key(), SigningKey::from_seed(key_of(9)).public_key());
  auto doc = json::parse(read_file(file));
  EXPECT_EQ(doc["note"], json({1, 2}));
  EXPECT_EQ(doc["device-key"], "  " + device + "\n");  // read, not rewritten
  EXPECT_EQ(decode_stored_key(doc["data-key"].get<std::string>()), keys.data_key);
  // The file was set to 0644 before loading and is 0600 afterwards.
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(KeysFileTest, AMemberThatIsNotTextIsReplacedByANewKey) {
  // Members that are not strings count as absent, so new keys are made and written back as
  // strings.
  write_file(file, R"({"device-key": 7, "data-key": null})");
  auto keys = start();
  auto doc = json::parse(read_file(file));
  ASSERT_TRUE(doc["device-key"].is_string());
  EXPECT_EQ(decode_stored_key(doc["data-key"].get<std::string>()), keys.data_key);
}

TEST_F(KeysFileTest, AFileThatIsNotAJsonObjectIsKeptAsideAndNewKeysAreMade) {
  // Three damaged forms: truncated JSON, an empty file and a JSON array. Each is renamed aside
  // with a "damaged-" suffix, and a fresh file holding two keys takes its place.
  for (std::string damaged : {"{\"device-key\": \"AAAA", "", "[1, 2]"}) {
    // Each round starts with an empty directory, so exactly two names are expected.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    write_file(file, damaged);
    fs::permissions(file, fs::perms(0644));  // a file others could read
    log::Capture cap;
    auto keys = start();
    auto doc = json::parse(read_file(file));
    EXPECT_EQ(doc.size(), 2u) << damaged;
    EXPECT_EQ(decode_stored_key(doc["data-key"].get<std::string>()), keys.data_key);

    auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "dev-keys.json");
    EXPECT_EQ(names[1].rfind("dev-keys.json.damaged-", 0), 0u) << names[1];
    EXPECT_EQ(read_file(dir.path() / names[1]), damaged);
    EXPECT_EQ(mode_of(dir.path() / names[1]), 0600u) << "it may still hold keys";
    EXPECT_TRUE(cap.contains("does not hold a JSON object")) << damaged;
  }
}

TEST_F(KeysFileTest, UnreadableOrUndecodableKeysStopStartAndChangeNothing) {
  // A stored key that does not decode is an error, not a reason to replace it.
  const std::string text = R"({"device-key":"not a key"})";
  write_file(file, text);
  EXPECT_EQ(chain_of([&] { start(); }),
            "open the keychain: decode stored key: not padded standard Base64 text");
  // The failed start leaves the file byte for byte as it was.
  EXPECT_EQ(read_file(file), text);

  write_file(file, json{{"device-key", base64_encode(std::vector<std::uint8_t>(31, 1))}}.dump());
  // 31 bytes decode fine but fail the length check.
  EXPECT_EQ(chain_of([&] { start(); }), "open the keychain: stored key has the wrong length");

  // A keys file that cannot be read.
  fs::remove(file);
  // A directory at the file's path makes reading fail, and the chain ends with the path and the
  // system's error text.
  fs::create_directory(file);
  EXPECT_EQ(chain_of([&] { start(); }), "open the keychain: " + file.string() + ": Is a directory");

  // A data directory that cannot be made.
  testing::TempDir other;
  write_file(other.path() / "blocker", "x");
  // The data directory would sit under a regular file, so it cannot be created and the chain ends
  // with "Not a directory".
  EXPECT_EQ(chain_of([&] { load_or_create_keys(other.path() / "blocker" / "data", kFileKeys, keychain); }),
            "open the keychain: " + (other.path() / "blocker" / "data").string() + ": Not a directory");
}

TEST(KeychainChoiceTest, OnlyExactlyOneSelectsTheKeysFile) {
  // Every value other than exactly "1", including "true", "0", the empty string and " 1", uses the
  // keychain: two items are written and no file appears.
  for (const char* value : {"true", "0", "", " 1", "yes"}) {
    testing::TempDir dir;
    FakeSecretStore keychain;
    auto keys = load_or_create_keys(dir.path(), MapEnvironment({{"VELLIX_FILE_KEYS", value}}), keychain);
    EXPECT_EQ(keychain.items.size(), 2u) << value;
    EXPECT_FALSE(fs::exists(dir.path() / "dev-keys.json")) << value;
    EXPECT_EQ(decode_stored_key(keychain.items["data-key"]), keys.data_key);
  }
  testing::TempDir dir;
  FakeSecretStore keychain;
  // With the variable unset, the keychain is chosen as well.
  load_or_create_keys(dir.path(), MapEnvironment(), keychain);
  EXPECT_EQ(keychain.items.size(), 2u);
}

TEST(KeychainChoiceTest, StoredKeysAreReadBackWithoutWriting) {
  testing::TempDir dir;
  FakeSecretStore keychain;
  keychain.items["device-key"] = base64_encode(key_of(1));
  // A trailing newline on a keychain item is trimmed just as it is for file keys.
  keychain.items["data-key"] = base64_encode(key_of(2)) + "\n";
  auto keys = load_or_create_keys(dir.path(), MapEnvironment(), keychain);
  EXPECT_EQ(keys.data_key, key_of(2));
  EXPECT_EQ(keys.device_key.public_key(), SigningKey::from_seed(key_of(1)).public_key());
  EXPECT_EQ(keychain.sets, 0);
}

TEST(KeychainChoiceTest, KeychainFailuresNameTheKeyAndTheStoresError) {
  testing::TempDir dir;
  const MapEnvironment env;
  FakeSecretStore keychain;
  // Each keychain error is wrapped in a text naming the key and the direction ("read device-key
  // from", "write device-key to"), and then in "open the keychain".
  keychain.get_error = "Could not connect: No such file or directory";
  EXPECT_EQ(
      chain_of([&] { load_or_create_keys(dir.path(), env, keychain); }),
      "open the keychain: read device-key from the keychain: Could not connect: No such file or directory");

  keychain.get_error.reset();
  // With get succeeding but finding nothing, creating the keys reaches set, and the error names
  // the write.
  keychain.set_error = "the default keyring is locked";
  EXPECT_EQ(chain_of([&] { load_or_create_keys(dir.path(), env, keychain); }),
            "open the keychain: write device-key to the keychain: the default keyring is locked");

  keychain.set_error.reset();
  keychain.items["device-key"] = base64_encode(key_of(1));
  // The device key decodes, but the data key does not, and the decoding error stops the load.
  keychain.items["data-key"] = "garbage";
  EXPECT_EQ(chain_of([&] { load_or_create_keys(dir.path(), env, keychain); }),
            "open the keychain: decode stored key: not padded standard Base64 text");

  keychain.entry_error = true;
  EXPECT_EQ(chain_of([&] { load_or_create_keys(dir.path(), env, keychain); }),
            "open the keychain: open keychain entry: no such service");
  EXPECT_EQ(chain_of([&] {
              // Called directly, store_key yields only the entry error; the "open the keychain"
              // text comes from load_or_create_keys.
              store_key(KeyStore{std::nullopt, &keychain}, "data-key", key_of(1));
            }),
            "open keychain entry: no such service");
}

}  // namespace
}  // namespace vellix::crypto
