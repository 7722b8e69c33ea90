/*
 * Checks the signed device record built by cloud::device_input, the label cloud::machine_label
 * derives from the environment or a hostname command, and how cloud::student_full_name joins
 * names. A fixed seed gives the same key pair on every run, and a ManualClock fixes the moment the
 * record reads, so timestamps and signatures can be compared exactly. verifies re-checks each
 * signature with libsodium over "deviceId|timestamp", apart from the code under test.
 * ScriptedRunner replaces process launching so each path of the hostname fallback can be driven by
 * one case.
 */
#include "cloud/device.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "base/base64.hpp"
#include "support/manual_clock.hpp"

namespace vellix {
namespace {

using namespace std::chrono_literals;

// One nonzero seed byte is enough to make the key repeatable: every call returns the same key
// pair, so records can be checked against its public key.
crypto::SigningKey test_key() {
  crypto::Key32 seed{};
  seed[0] = 7;
  return crypto::SigningKey::from_seed(seed);
}

// Decodes both Base64 members and checks their lengths against libsodium's public key size (32
// bytes) and signature size (64 bytes) before verifying the detached signature over deviceId, "|"
// and timestamp. The && chain stops at the first failed decode or wrong length, so a bad record
// gives false instead of reading a missing value.
bool verifies(const nlohmann::json& record) {
  auto key = base64_decode(record["publicKey"].get<std::string>());
  auto sig = base64_decode(record["signature"].get<std::string>());
  std::string message = record["deviceId"].get<std::string>() + "|" + record["timestamp"].get<std::string>();
  return key && sig && key->size() == crypto_sign_PUBLICKEYBYTES && sig->size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key->data()) == 0;
}

TEST(DeviceInputTest, SignedRecordOfSevenTexts) {
  const auto key = test_key();
  testing::ManualClock clock(SysTime(std::chrono::seconds(1'772'357'405)) +
                             120ms);  // 2026-03-01T09:30:05.120Z
  auto record = cloud::device_input(key, "0123456789abcdef0123456789abcdef", "lab-04", "0.2.0", clock);

  // Exactly seven members, and the loop below requires each to be a string, so no number or null
  // slips in.
  EXPECT_EQ(record.size(), 7u);
  for (const auto& [name, value] : record.items()) EXPECT_TRUE(value.is_string()) << name;
  EXPECT_EQ(record["deviceId"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(record["machineLabel"], "lab-04");
  EXPECT_EQ(record["platform"], "linux");
  EXPECT_EQ(record["appVersion"], "0.2.0");
  // The clock's 120 ms shows as three fraction digits, and the zone is written as +00:00, not Z.
  EXPECT_EQ(record["timestamp"], "2026-03-01T09:30:05.120+00:00");
  EXPECT_EQ(record["publicKey"], base64_encode(key.public_key()));
  // 32 key bytes encode to 44 Base64 characters (11 groups of 3 bytes, 4 characters each, the last
  // padded) and 64 signature bytes to 88 (22 groups).
  EXPECT_EQ(record["publicKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(record["signature"].get<std::string>().size(), 88u);
  EXPECT_TRUE(verifies(record));

  // Written with the members in name order.
  EXPECT_TRUE(record.dump().starts_with("{\"appVersion\":\"0.2.0\",\"deviceId\":"));

  // A changed timestamp no longer matches the signature.
  auto tampered = record;
  // One second later changes the signed message, so the unchanged signature no longer verifies.
  tampered["timestamp"] = "2026-03-01T09:30:06.120+00:00";
  EXPECT_FALSE(verifies(tampered));
}

// Each offset gets the fewest of 0, 3, 6 or 9 fraction digits that write it exactly: a whole
// second has none, 120 ms needs 3, 123456 us needs 6 and 1 ns needs 9, written as 000000001.
TEST(DeviceInputTest, EachRecordTakesItsOwnReadingWithExactFractionDigits) {
  const auto key = test_key();
  const SysTime base(std::chrono::seconds(1'772'357'405));
  struct Case {
    std::chrono::nanoseconds offset;
    const char* timestamp;
  } cases[] = {
      {0ns, "2026-03-01T09:30:05+00:00"},
      {120ms, "2026-03-01T09:30:05.120+00:00"},
      {123456us, "2026-03-01T09:30:05.123456+00:00"},
      {1ns, "2026-03-01T09:30:05.000000001+00:00"},
  };
  // The set keeps only distinct signatures, so its size equals the case count only if no two
  // timestamps produced the same signature.
  std::set<std::string> signatures;
  for (const auto& c : cases) {
    testing::ManualClock clock(base + c.offset);
    auto record = cloud::device_input(key, "dev", "label", "0.2.0", clock);
    EXPECT_EQ(record["timestamp"], c.timestamp);
    EXPECT_TRUE(verifies(record));
    signatures.insert(record["signature"].get<std::string>());
  }
  EXPECT_EQ(signatures.size(), std::size(cases)) << "records of different moments carry different signatures";

  // The real clock: two records made one after the other differ.
  auto first = cloud::device_input(key, "dev", "label", "0.2.0");
  // The pause makes sure the real clock has moved between the two readings even when its steps are
  // coarse.
  std::this_thread::sleep_for(2ms);
  auto second = cloud::device_input(key, "dev", "label", "0.2.0");
  EXPECT_NE(first["timestamp"], second["timestamp"]);
  EXPECT_NE(first["signature"], second["signature"]);
  EXPECT_TRUE(verifies(first) && verifies(second));
  // The pattern accepts only the fraction lengths 0, 3, 6 and 9, matching the cases above.
  EXPECT_TRUE(
      std::regex_match(first["timestamp"].get<std::string>(),
                       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

// Returns the scripted text with exit code 0 whatever the arguments; with no text set, run throws
// as a command that cannot be started would.
class ScriptedRunner final : public ProcessRunner {
 public:
  std::optional<std::string> output;  // none: `hostname` cannot be started
  ProcessResult run(const std::vector<std::string>&, const ProcessOptions&) override {
    if (!output) throw Error("run hostname: No such file or directory");
    ProcessResult r;
    r.output = *output;
    r.exit_code = 0;
    return r;
  }
};

// An empty COMPUTERNAME is still taken as the label, so the hostname command is not consulted; a
// set HOSTNAME is used as it is; otherwise the command's output loses its line break, and blank
// output or a command that cannot start gives "This computer".
TEST(MachineLabelTest, HostNameOrThisComputer) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> hostname_output;
    std::string label;
  } cases[] = {
      {"an empty COMPUTERNAME is a name", {{"COMPUTERNAME", ""}}, "box", ""},
      {"HOSTNAME", {{"HOSTNAME", "lab-04"}}, "box", "lab-04"},
      {"the command without its line break", {}, "front-desk\n", "front-desk"},
      {"blank output", {}, "  \n", "This computer"},
      {"no command", {}, std::nullopt, "This computer"},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.output = c.hostname_output;
    // A fresh runner per case keeps one case's scripted output out of the next.
    EXPECT_EQ(cloud::machine_label(MapEnvironment(c.env), runner), c.label) << c.name;
  }
}

// Each name is trimmed at both ends and the two are joined by one space only when both are
// non-empty; spaces inside a name stay, so the last case keeps a double space and gains one more
// between the names.
TEST(StudentFullNameTest, BothNamesTrimmed) {
  auto me = [](std::string first, std::string last) {
    return records::Me{"stu-1", "ada", std::move(first), std::move(last), std::nullopt};
  };
  EXPECT_EQ(cloud::student_full_name(me("Ada", "Obi")), "Ada Obi");
  EXPECT_EQ(cloud::student_full_name(me("Ada", "")), "Ada");
  EXPECT_EQ(cloud::student_full_name(me("", "Obi")), "Obi");
  EXPECT_EQ(cloud::student_full_name(me("", "")), "");
  EXPECT_EQ(cloud::student_full_name(me(" Ada ", "Van  Obi\t")), "Ada  Van  Obi");
}

}  // namespace
}  // namespace vellix
