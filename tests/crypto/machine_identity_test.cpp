/*
 * Covers how a machine identifier is found: reading the platform UUID out of ioreg-style text,
 * picking the first usable machine-id file from an ordered list, and checking on the running
 * system that SystemMachineIdentity agrees with those files.
 */
#include "crypto/machine_identity.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace vellix::crypto {
namespace {

// Hand-written in the shape of `ioreg -rd1 -c IOPlatformExpertDevice`.
constexpr std::string_view kIoreg =
    R"(+-o Mac-Studio  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, busy 0 (0 ms), retain 38>
    {
      "IOPolledInterface" = "AppleARMWatchdogTimerHibernateHandler is not serializable"
      "#address-cells" = <02000000>
      "compatible" = <"Mac13,1","AppleARM">
      "IOPlatformSerialNumber" = "H7QX2LMN0P"
      "IOPlatformUUID" = "5A1C77E0-3B2D-4F8E-9C61-0D2E4F6A8B90"
      "IOPlatformName" = "IOPlatformExpertDevice"
    }
)";

TEST(IoregTest, TakesTheFourthQuotedFieldOfTheFirstFittingLine) {
  // Counting quotes on the matching line, the key name takes the first two, and the value runs
  // from the third quote to the fourth.
  EXPECT_EQ(parse_ioreg_platform_uuid(kIoreg), "5A1C77E0-3B2D-4F8E-9C61-0D2E4F6A8B90");
  // A line naming the key without enough quotes is passed over.
  EXPECT_EQ(parse_ioreg_platform_uuid("IOPlatformUUID missing\n  \"IOPlatformUUID\" = \"ABC\"\n"), "ABC");
  // After the third quote the field runs to the end of the line.
  EXPECT_EQ(parse_ioreg_platform_uuid("\"IOPlatformUUID\" = \"open-ended"), "open-ended");
  // A found key with an empty value gives an empty string, which is kept apart from nullopt for a
  // missing key.
  EXPECT_EQ(parse_ioreg_platform_uuid("\"IOPlatformUUID\" = \"\""), "");
  // Lines holding other keys never match, so text without IOPlatformUUID gives nullopt.
  EXPECT_EQ(parse_ioreg_platform_uuid("\"IOPlatformSerialNumber\" = \"X\"\n"), std::nullopt);
  EXPECT_EQ(parse_ioreg_platform_uuid(""), std::nullopt);
}

TEST(MachineIdTest, TakesTheFirstFileHoldingAMachineId) {
  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
    return dir.path() / name;
  };
  auto missing = dir.path() / "missing";
  auto uninit = write("uninit", "uninitialized\n");
  auto upper = write("upper", "0123456789ABCDEF0123456789ABCDEF\n");
  auto good = write("good", "  0123456789abcdef0123456789abcdef\n");
  auto other = write("other", "fedcba9876543210fedcba9876543210");
  // "missing", "uninitialized" and the uppercase id are passed over in turn. The spaces and
  // newline around "good" are trimmed, so it is taken before "other", which comes later in the
  // list.
  EXPECT_EQ(read_machine_id({missing, uninit, upper, good, other}), "0123456789abcdef0123456789abcdef");
  // The list order decides between two valid files.
  EXPECT_EQ(read_machine_id({other, good}), "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(read_machine_id({missing, uninit}), std::nullopt);
  EXPECT_EQ(read_machine_id({dir.path()}), std::nullopt);  // a directory is not a file
}

TEST(MachineIdTest, ThisComputerHasAPlatformIdentifier) {
  // Uses the usual system paths as the expected answer and skips when neither holds a machine id.
  auto expected = read_machine_id({"/etc/machine-id", "/var/lib/dbus/machine-id"});
  if (!expected) GTEST_SKIP() << "this system has no machine id";
  SystemMachineIdentity machine;
  EXPECT_EQ(machine.platform_id(), expected);
  // With a platform id present, machine_identifier returns it unchanged.
  EXPECT_EQ(machine_identifier(machine), *expected);
}

}  // namespace
}  // namespace vellix::crypto
