/*
 * Loads or makes the computer's two 32-byte keys, either from the system key store or from a JSON
 * keys file, keeping temporary key text in wiped memory. load_or_create_keys picks the store and
 * calls load_key, then store_key for a missing key; both route to the keychain or to the file
 * helpers. The file path reads the whole file into wiping strings, parses it into a JSON type
 * whose allocations are wiped, and on store rewrites the object through a private temporary file
 * renamed over the target. A file that is not a JSON object is moved aside first.
 */
#include "crypto/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace vellix::crypto {
namespace fs = std::filesystem;

namespace {

// An allocator that wipes every block before giving it back, so the key
// texts held by the keys file's JSON object, its member names and values,
// the parser's token buffer and the written text leave nothing behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  // Stateless: every instance compares equal, so containers may free memory through any copy of
  // the allocator.
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  // Wipes all n * sizeof(T) bytes of the block before handing it back, whatever part of it was
  // used.
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(std::span(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipedText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using KeysJson = nlohmann::basic_json<std::map, std::vector, WipedText, bool, std::int64_t, std::uint64_t, double,
                                      WipingAllocator>;

constexpr std::string_view kLog = "vellix_core::crypto";

Error file_error(const fs::path& p, int err) {
  return Error::format("{}: {}", p.string(), std::strerror(err));
}

// Whether the file exists; none is an error other than "not there".
bool file_exists(const fs::path& file) {
  // ENOTDIR also counts as missing (a path component is a plain file); other failures, such as a
  // denied search, throw.
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw file_error(file, errno);
}

// Reads in 4096-byte chunks, retrying EINTR; the stack buffer is wiped by WipeBuffer's destructor
// on every exit, throws included.
WipedText read_whole_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw file_error(file, errno);
  UniqueFd closer(fd);
  WipedText text;
  char buf[4096];
  struct WipeBuffer {
    char* p;
    ~WipeBuffer() { wipe(std::span(reinterpret_cast<std::uint8_t*>(p), sizeof buf)); }
  } wipe_buf{buf};
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw file_error(file, errno);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Replaces `file` with `text` so that a crash leaves either the old or the
// new file whole: a temporary file (mode 0600) in the same directory is
// written, flushed to disk and renamed over the target; the directory is
// then flushed too.
void replace_file_privately(const fs::path& file, std::string_view text) {
  // mkostemp replaces the XXXXXX with unique characters in place, so it needs a writable,
  // NUL-terminated copy of the name.
  std::string tmpl = file.string() + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  // The error names the directory, because no temporary name exists yet.
  if (fd < 0) throw file_error(file.parent_path(), errno);
  const fs::path tmp(name.data());
  UniqueFd closer(fd);
  // Every failure after creation removes the temporary file, so a failed write leaves no stray
  // copy beside the target.
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return file_error(tmp, err);
  };
  // Forces 0600 on the temporary file before any key text is written to it.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) throw fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushing before the rename keeps the rename from exposing a file whose data is not yet on
  // disk.
  if (::fsync(fd) != 0) throw fail(errno);
  // Released first so that UniqueFd does not close the descriptor a second time; a failing close
  // counts as a failed write.
  if (::close(closer.release()) != 0) throw fail(errno);
  // The temporary file lies in the target's directory, so the rename stays on one file system and
  // swaps the file whole.
  if (::rename(tmp.c_str(), file.c_str()) != 0) throw fail(errno);
  // A bare file name has an empty parent, which stands for the current directory.
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Flushing the directory makes the rename itself durable; a failure here is ignored, as the new
  // file is already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Moves a keys file that holds no JSON object out of the way, so that the
// keys it may still hold can be recovered by hand.
void keep_damaged_file(const fs::path& file) {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  fs::path aside;
  // Tries names until one is free, e.g. with secs = 100: "dev-keys.json.damaged-100", then
  // "-100-1", "-100-2".
  for (int n = 0;; ++n) {
    aside = file.string() + ".damaged-" + std::to_string(secs) + (n ? "-" + std::to_string(n) : "");
    if (!file_exists(aside)) break;
  }
  // It may still hold keys: private like the live file, before it moves.
  if (::chmod(file.c_str(), S_IRUSR | S_IWUSR) != 0) throw file_error(file, errno);
  // A failing rename throws, so store_to_file never writes over the damaged file.
  if (::rename(file.c_str(), aside.c_str()) != 0) throw file_error(file, errno);
  log::warn(
      kLog,
      "keys file {} does not hold a JSON object; kept it as {} and made new keys (values sealed under the "
      "old keys no longer open)",
      file.string(), aside.string());
}

std::optional<KeysJson> parse_object(const WipedText& text) {
  // Parsing without exceptions: malformed text gives a discarded value, and valid JSON that is not
  // an object (an array, say) also gives none.
  KeysJson doc = KeysJson::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

std::optional<Key32> load_from_file(const fs::path& file, std::string_view name) {
  if (!file_exists(file)) return std::nullopt;
  auto doc = parse_object(read_whole_file(file));
  if (!doc) return std::nullopt;
  // Member names are WipedText, so the lookup key is built in the same type.
  auto it = doc->find(WipedText(name));
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  // get_ref reads the stored text in place instead of copying it into unwiped memory.
  const auto& stored = it->get_ref<const WipedText&>();
  return decode_stored_key(std::string_view(stored.data(), stored.size()));
}

// Takes the encoded key by value so that it can wipe that copy itself once it has been put into
// the JSON object.
void store_to_file(const fs::path& file, std::string_view name, std::string encoded) {
  KeysJson doc = KeysJson::object();
  if (file_exists(file)) {
    auto parsed = parse_object(read_whole_file(file));
    if (parsed) {
      doc = std::move(*parsed);
    } else {
      // The damaged file is moved aside and the new object starts empty, holding only this key.
      keep_damaged_file(file);
    }
  }
  // Assigning replaces any earlier value under the same name and leaves the other members as they
  // were.
  doc[WipedText(name)] = WipedText(encoded.data(), encoded.size());
  wipe(std::span(reinterpret_cast<std::uint8_t*>(encoded.data()), encoded.size()));
  if (!file.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw Error::format("{}: {}", file.parent_path().string(), ec.message());
  }
  // The text is dumped into a WipedText, so the written copy is wiped as well once it is freed.
  const WipedText text = doc.dump();
  replace_file_privately(file, std::string_view(text.data(), text.size()));
}

}  // namespace

// Only the exact text "1" turns the keys file on; "true" or "01" do not.
bool use_keys_file(const Environment& env) { return env.get("VELLIX_FILE_KEYS") == std::string("1"); }

std::string encode_key(const Key32& key) { return base64_encode(key); }

// Trims white space, then insists on 32 decoded bytes: a padded 44-character text gives 32 bytes,
// a 24-character one gives 16 and fails; the decoded bytes are wiped before the length error is
// thrown.
Key32 decode_stored_key(std::string_view text) {
  auto bytes = base64_decode(trim_unicode(text));
  if (!bytes) {
    throw Error::with_context("decode stored key",
                              std::make_exception_ptr(Error("not padded standard Base64 text")));
  }
  if (bytes->size() != 32) {
    wipe(*bytes);
    throw Error("stored key has the wrong length");
  }
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  wipe(*bytes);
  return key;
}

std::optional<Key32> load_key(const KeyStore& store, std::string_view name) {
  // A file set in the store wins; the keychain is used only without one.
  if (store.file) return load_from_file(*store.file, name);
  std::optional<std::string> text;
  try {
    text = store.keychain->get(name);
  } catch (const SecretEntryError&) {
    throw Error::with_context("open keychain entry", std::current_exception());
  } catch (const std::exception& e) {
    // Any other keychain failure is reported with the key's name and the store's own message.
    throw Error::format("read {} from the keychain: {}", name, e.what());
  }
  if (!text) return std::nullopt;
  Key32 key = decode_stored_key(*text);
  // The keychain text is zeroed once the key has been decoded from it.
  std::fill(text->begin(), text->end(), '\0');
  return key;
}

void store_key(const KeyStore& store, std::string_view name, const Key32& key) {
  std::string encoded = encode_key(key);
  // The file path takes the encoded text and wipes it there; the keychain path zeroes it on every
  // exit, failures included.
  if (store.file) {
    store_to_file(*store.file, name, std::move(encoded));
    return;
  }
  try {
    store.keychain->set(name, encoded);
  } catch (const SecretEntryError&) {
    std::fill(encoded.begin(), encoded.end(), '\0');
    throw Error::with_context("open keychain entry", std::current_exception());
  } catch (const std::exception& e) {
    std::fill(encoded.begin(), encoded.end(), '\0');
    throw Error::format("write {} to the keychain: {}", name, e.what());
  }
  std::fill(encoded.begin(), encoded.end(), '\0');
}

// Copies the data key and wipes the source's copy, so only one live copy remains.
Keys::Keys(Keys&& other) noexcept : device_key(std::move(other.device_key)), data_key(other.data_key) {
  wipe(other.data_key);
}

Keys::~Keys() { wipe(data_key); }

Keys load_or_create_keys(const fs::path& data_dir, const Environment& env, SecretStore& keychain,
                         Random& rng) {
  KeyStore store;
  if (use_keys_file(env)) {
    store.file = data_dir / kKeysFileName;
  } else {
    store.keychain = &keychain;
  }
  Key32 seed{};
  Key32 data{};
  struct WipeOnExit {
    Key32& a;
    Key32& b;
    ~WipeOnExit() {
      wipe(a);
      wipe(b);
    }
  } wipe_on_exit{seed, data};
  auto load_or_make = [&](std::string_view name, Key32& out) {
    auto key = load_key(store, name);
    if (key) {
      out = *key;
      // A loaded key is copied into out, and the returned copy is wiped at once.
      wipe(*key);
      return;
    }
    // A missing key is made from rng and stored before use; when the data key then fails, the new
    // device key stays stored and is loaded on the next start.
    rng.fill(out);
    store_key(store, name, out);
  };
  try {
    load_or_make(kDeviceKeyName, seed);
    load_or_make(kDataKeyName, data);
    return Keys(SigningKey::from_seed(seed), data);
  } catch (...) {
    // Every failure, including those of rng and of the signing key, is rethrown under the one
    // context "open the keychain".
    throw Error::with_context("open the keychain", std::current_exception());
  }
}

// Uses the process environment, the system key store and, through the default argument,
// os_random().
Keys load_or_create_keys(const fs::path& data_dir) {
  auto keychain = make_system_secret_store();
  return load_or_create_keys(data_dir, system_environment(), *keychain);
}

}  // namespace vellix::crypto
