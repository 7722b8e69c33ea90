// Centre records: the cloud's centre, the stored centre, the centre status.
#include "records/centre.hpp"

#include <gtest/gtest.h>

#include "records/json_form.hpp"
#include "records/value_error.hpp"

namespace vellix::records {
namespace {

using testing::value_error;

using json_form::from_value;
using json_form::parse;
using json_form::ReadError;
using json_form::to_text;
using json_form::try_from_text;

// The six members a centre reply needs, without braces, so each case can append its own tail and
// closing brace.
const std::string kCentreHead =
    R"("id":"c1","name":"Bright Future","state":"Lagos","phone":"+234 801","ownerUsername":"owner1",)"
    R"("createdAt":"2026-01-02T10:00:00Z")";

TEST(CentreRecords, CentreReadAndStored) {
  // The text is parsed first and then read with from_value, so any error here would carry no line
  // or column.
  CentreDto full = from_value<CentreDto>(parse(
      "{" + kCentreHead +
      R"(,"device":{"deviceId":"dev-9","machineLabel":"Front desk","platform":"macos","lastCheckInAt":null},)"
      R"("seats":[{"id":"s1","number":1},{"id":"s2","number":2,"username":"ada"}]})"));
  ASSERT_TRUE(full.device);
  // DeviceViewDto is built positionally as deviceId, machineLabel, platform, lastCheckInAt; the
  // JSON null for lastCheckInAt reads as an empty optional.
  EXPECT_EQ(*full.device, (DeviceViewDto{"dev-9", "Front desk", "macos", std::nullopt}));
  ASSERT_EQ(full.seats.size(), 2u);
  EXPECT_EQ(full.seats[1].username, "ada");
  // The expected text shows what centre_stored_from_dto keeps: the five identity members, plus the
  // device reduced to its deviceId; createdAt and the seats are not written.
  CentreStored stored = centre_stored_from_dto(full);
  std::string text = to_text(stored);
  EXPECT_EQ(text,
            R"({"id":"c1","name":"Bright Future","state":"Lagos","phone":"+234 801","ownerUsername":"owner1",)"
            R"("deviceId":"dev-9"})");
  // The stored text must read back equal to the stored record, so a saved setting survives a write
  // and a read.
  EXPECT_EQ(try_from_text<CentreStored>(text), stored);

  // No seats member: no seats. device null, or missing: no centre computer.
  for (const char* tail : {R"(,"device":null})", "}"}) {
    // Both tails yield a centre without a device, and the stored form then writes deviceId as null
    // instead of leaving the member out.
    CentreDto bare = from_value<CentreDto>(parse("{" + kCentreHead + tail));
    EXPECT_TRUE(bare.seats.empty());
    EXPECT_FALSE(bare.device);
    EXPECT_EQ(to_text(centre_stored_from_dto(bare)),
              R"({"id":"c1","name":"Bright Future","state":"Lagos","phone":"+234 801","ownerUsername":"owner1",)"
              R"("deviceId":null})");
  }
  // The array form of CentreStored may end after its first five elements; the absent deviceId
  // reads as none.
  EXPECT_EQ(try_from_text<CentreStored>(R"(["c1","N","S","P","o"])")->deviceId, std::nullopt);

  // The desktopCentre answer of an account without a centre.
  EXPECT_FALSE(from_value<std::optional<CentreDto>>(parse("null")));
}

TEST(CentreRecords, CentresThatDoNotRead) {
  // Each pair is an input and its exact message: phone is required, a device needs its deviceId,
  // every seat needs a number, seats may be left out but not be null, and the array form of
  // CentreDto has 8 elements.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"id":"c1","name":"N","state":"S","ownerUsername":"o","createdAt":"t"})", "missing field `phone`"},
      {"{" + kCentreHead + R"(,"device":{"machineLabel":"x"}})", "missing field `deviceId`"},
      {"{" + kCentreHead + R"(,"seats":[{"id":"s1","number":1},{"id":"s2"}]})", "missing field `number`"},
      {"{" + kCentreHead + R"(,"seats":null})", "invalid type: null, expected a sequence"},
      {"[]", "invalid length 0, expected struct CentreDto with 8 elements"},
  };
  // value_error reads from a parsed value, so these messages carry no line or column.
  for (const auto& [text, error] : cases) EXPECT_EQ(value_error<CentreDto>(text), error) << text;

  // A setting that does not read counts as no stored centre.
  for (const char* setting : {"", "{}", "not json", R"({"id":"c1"})", "null"})
    EXPECT_FALSE(try_from_text<CentreStored>(setting)) << setting;
}

TEST(CentreRecords, StatusWithItsFallbacks) {
  // Built positionally in member order: id, name, state, phone, ownerUsername, deviceId.
  CentreStored centre{"c1", "Bright Future", "Lagos", "+234 801", "owner1", "dev-9"};

  // Every network field is set here, so each should appear in the status unchanged.
  CentreNetwork net;
  net.learnerUrl = "http://192.168.1.20:8080";
  net.wifi = "Centre WiFi";
  net.multipleNetworks = true;
  net.firewallOk = false;
  net.firewallHint = "allow vellix";
  net.mdnsHost = "vellix.local";
  net.port = 8080;
  net.computer = "Front desk";
  // The written status joins the stored identity with the network fields: learnerUrl appears as
  // address and mdnsHost as hostname, and deviceId is not written.
  EXPECT_EQ(to_text(centre_status(centre, net)),
            R"({"id":"c1","name":"Bright Future","state":"Lagos","phone":"+234 801","ownerUsername":"owner1",)"
            R"("address":"http://192.168.1.20:8080","hostname":"vellix.local","port":8080,"wifi":"Centre WiFi",)"
            R"("firewallOk":false,"firewallHint":"allow vellix","multipleNetworks":true,"computer":"Front desk"})");

  // Nothing scanned, registered or announced yet, on the port after a taken 8080.
  CentreNetwork bare;
  bare.port = 8081;
  bare.computer = "This computer";
  // The other unset fields come out as wifi "Unknown", firewallOk true, multipleNetworks false,
  // and hostname and firewallHint as null.
  EXPECT_EQ(to_text(std::optional<CentreStatus>(centre_status(centre, bare))),
            R"({"id":"c1","name":"Bright Future","state":"Lagos","phone":"+234 801","ownerUsername":"owner1",)"
            R"("address":"http://127.0.0.1:8081","hostname":null,"port":8081,"wifi":"Unknown",)"
            R"("firewallOk":true,"firewallHint":null,"multipleNetworks":false,"computer":"This computer"})");
  // An empty optional status writes as the JSON literal null.
  EXPECT_EQ(to_text(std::optional<CentreStatus>()), "null");
}

}  // namespace
}  // namespace vellix::records
