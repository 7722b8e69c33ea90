// Seat records: the cloud's seats, the stored row, the seat view and slips,
// and the rows of a seat assignment.
#include "records/seat.hpp"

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
using json_form::to_value;

// Tests the seat records: SeatDto lists read from the cloud, seat_row_from_dto turning one into a
// stored db::Seat, seat_view building the SeatView from that row and optional practice counts, the
// SeatCredential slips, and NewOwner assignment rows. kRequest is a pending spelling change shared
// by the first two tests. List errors go through value_error and are compared with the exact
// reader message. Secret members such as the website password and PIN read normally but must not
// appear in gtest's printed form.
const char* const kRequest =
    R"({"id":"r1","seatId":"s1","kind":"spelling","requestedName":"Adaeze Obi","reason":"typo",)"
    R"("status":"pending","createdAt":"2026-02-01T08:00:00Z","decidedAt":null})";

// A full seat and a bare one with only id and number; everything on the bare one beyond those must
// stay at its default.
TEST(SeatRecords, SeatListsRead) {
  auto seats = from_value<std::vector<SeatDto>>(parse(
      std::string(R"([{"id":"s1","number":1,"studentId":"st1","username":"ada","fullName":"Ada Obi",)") +
      R"("className":null,"assignedAt":"2026-01-05","assignedBy":"owner1","spellingRequest":)" + kRequest +
      R"(,"lastPracticeAt":"2026-02-02","practices":4,"websitePassword":"Wp-93kd"},{"id":"s2","number":2}])"));
  ASSERT_EQ(seats.size(), 2u);
  EXPECT_EQ(seats[0].practices, 4);
  ASSERT_TRUE(seats[0].spellingRequest);
  EXPECT_EQ(*seats[0].spellingRequest, (ChangeRequestDto{"r1", "s1", "spelling", "Adaeze Obi", "typo", "pending",
                                                         "2026-02-01T08:00:00Z", std::nullopt}));
  ASSERT_TRUE(seats[0].websitePassword);
  EXPECT_EQ(seats[0].websitePassword->expose(), "Wp-93kd");
  // The website password is a secret: exposed on request, absent from the printed record.
  EXPECT_EQ(::testing::PrintToString(seats[0]).find("Wp-93kd"), std::string::npos);
  // practices missing: 0; every holder member missing: absent.
  SeatDto bare;
  bare.id = "s2";
  bare.number = 2;
  EXPECT_EQ(seats[1], bare);

  // The list must be an array, number an integer and id present. practices may be missing but not
  // null, and a nested spelling request needs its createdAt. One bad seat fails the whole list.
  const std::pair<std::string, const char*> bad[] = {
      {R"({"id":"s1","number":1})", "invalid type: map, expected a sequence"},
      {R"([{"id":"s1","number":3.0}])", "invalid type: floating point `3.0`, expected i64"},
      {R"([{"number":1}])", "missing field `id`"},
      {R"([{"id":"s1","number":1},{"id":"s2","number":2,"practices":null}])",
       "invalid type: null, expected i64"},
      {R"([{"id":"s1","number":1,"spellingRequest":{"id":"r","seatId":"s1","kind":"spelling","status":"x"}}])",
       "missing field `createdAt`"},
  };
  for (const auto& [text, error] : bad) EXPECT_EQ(value_error<std::vector<SeatDto>>(text), error) << text;
}

// seat_row_from_dto keeps the holder columns but drops the cloud's practice data and website
// password, sets no PIN columns, and shrinks the spelling request to newName and status as JSON
// text.
TEST(SeatRecords, StoredRowFromTheCloudSeat) {
  SeatDto dto = from_value<SeatDto>(parse(
      std::string(R"({"id":"s1","number":7,"studentId":"st1","username":"ada","fullName":"Ada Obi",)") +
      R"("className":"SS2","assignedAt":"2026-01-05","assignedBy":"owner1","spellingRequest":)" + kRequest +
      R"(,"lastPracticeAt":"x","practices":9,"websitePassword":"pw"})"));
  db::Seat expected{"s1",  7,           "st1",        "ada",        "Ada Obi", "SS2", "2026-01-05", "owner1",
                    std::nullopt, 0, std::nullopt, R"({"newName":"Adaeze Obi","status":"pending"})"};
  EXPECT_EQ(seat_row_from_dto(dto), expected);

  // No requested name: an empty one. No request: NULL.
  dto.spellingRequest->requestedName = std::nullopt;
  dto.spellingRequest->status = "approved";
  EXPECT_EQ(seat_row_from_dto(dto).spellingJson, R"({"newName":"","status":"approved"})");
  // A null spellingRequest leaves spellingJson unset, giving a row equal to one with only id and
  // number.
  SeatDto plain = from_value<SeatDto>(parse(R"({"id":"s2","number":2,"spellingRequest":null})"));
  db::Seat plain_row;
  plain_row.id = "s2";
  plain_row.number = 2;
  EXPECT_EQ(seat_row_from_dto(plain), plain_row);
}

// seat_view builds the view from the row, taking practice counts from a separate PracticeCounts
// argument and not from the row.
TEST(SeatRecords, SeatViews) {
  // pinHash is set here, so the view reports pinSet true without carrying the hash; the last
  // member becomes ownerEra.
  db::Seat row{"s1", 3, "st1", "ada", "Ada Obi", std::nullopt, "2026-01-05", std::nullopt,
               "$argon2id$v=19$x", 2, "2020-01-01T00:00:00Z", R"({"newName":"Adaeze Obi","status":"pending"})", 4};
  // An absent assignedBy is written as an empty string inside owner, while className stays null.
  SeatView view = seat_view(row, PracticeCounts{5, "2026-02-03T09:00:00.000Z"});
  EXPECT_EQ(to_text(view),
            R"({"id":"s1","number":3,"owner":{"fullName":"Ada Obi","username":"ada","className":null,)"
            R"("assignedAt":"2026-01-05","assignedBy":"","studentId":"st1"},"lastPracticeAt":"2026-02-03T09:00:00.000Z",)"
            R"("practices":5,"spellingRequest":{"newName":"Adaeze Obi","status":"pending"},"pinSet":true,)"
            R"("pinLockedUntil":"2020-01-01T00:00:00Z","ownerEra":4})");
  // Inside a generic reply the members come sorted by name, at every depth.
  EXPECT_EQ(to_text(to_value(view)),
            R"({"id":"s1","lastPracticeAt":"2026-02-03T09:00:00.000Z","number":3,"owner":{"assignedAt":"2026-01-05",)"
            R"("assignedBy":"","className":null,"fullName":"Ada Obi","studentId":"st1","username":"ada"},)"
            R"("ownerEra":4,"pinLockedUntil":"2020-01-01T00:00:00Z","pinSet":true,"practices":5,)"
            R"("spellingRequest":{"newName":"Adaeze Obi","status":"pending"}})");

  // Without counts: 0 and null, whatever the seat has done.
  EXPECT_EQ(seat_view(row).practices, 0);
  EXPECT_FALSE(seat_view(row).lastPracticeAt);

  // No username: no owner, even with other holder columns filled; no PIN.
  db::Seat free_seat = row;
  free_seat.id = "s2";
  free_seat.number = 4;
  // Whether owner is written depends on username alone: fullName is still set, yet owner writes
  // null.
  free_seat.username = std::nullopt;
  free_seat.fullName = "Left Over";
  // Without a pinHash, pinSet is false; ownerEra is still copied.
  free_seat.pinHash = std::nullopt;
  free_seat.pinLockedUntil = std::nullopt;
  free_seat.spellingJson = std::nullopt;
  EXPECT_EQ(to_text(seat_view(free_seat)),
            R"({"id":"s2","number":4,"owner":null,"lastPracticeAt":null,"practices":0,"spellingRequest":null,)"
            R"("pinSet":false,"pinLockedUntil":null,"ownerEra":4})");

  // Each spelling column text is paired with the request seat_view must show. Array and object
  // forms both read, with extra members ignored, while an empty object, non-JSON, empty text or
  // trailing text show nothing.
  struct Spelling {
    const char* json;
    std::optional<SpellingRequest> shown;
  };
  const Spelling spellings[] = {
      {R"(["Adaeze Obi","pending"])", SpellingRequest{"Adaeze Obi", "pending"}},
      {R"({"status":"x","newName":"N","more":1})", SpellingRequest{"N", "x"}},
      {"{}", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"newName":"N","status":"x"} trailing)", std::nullopt},
  };
  // The loop reuses free_seat and changes only spellingJson.
  for (const auto& s : spellings) {
    free_seat.spellingJson = s.json;
    EXPECT_EQ(seat_view(free_seat).spellingRequest, s.shown) << s.json;
  }
}

// SeatCredential pairs a SeatView with a PIN, an optional website password and an optional note.
TEST(SeatRecords, CredentialsForTheSlip) {
  db::Seat row{"s1", 1, "st1", "ada", "Ada Obi", "SS2", "2026-01-05", "owner1", "$argon2id$v=19$x", 0,
               std::nullopt, std::nullopt};
  // Both slips share one seat view, so the expected text reuses the seat string.
  std::vector<SeatCredential> slips{{seat_view(row), Secret("0427"), Secret("Wp-93kd"), std::nullopt},
                                    {seat_view(row), Secret("9051"), std::nullopt, "The website password was not reset."}};
  const std::string seat =
      R"({"id":"s1","number":1,"owner":{"fullName":"Ada Obi","username":"ada","className":"SS2",)"
      R"("assignedAt":"2026-01-05","assignedBy":"owner1","studentId":"st1"},"lastPracticeAt":null,"practices":0,)"
      R"("spellingRequest":null,"pinSet":true,"pinLockedUntil":null,"ownerEra":0})";
  // Written out, the slip shows the PIN and password in clear; only printing hides them.
  EXPECT_EQ(to_text(slips), "[{\"seat\":" + seat + R"(,"pin":"0427","websitePassword":"Wp-93kd","note":null},)" +
                                "{\"seat\":" + seat +
                                R"(,"pin":"9051","websitePassword":null,"note":"The website password was not reset."}])");
  std::string printed = ::testing::PrintToString(slips[0]);
  EXPECT_EQ(printed.find("0427"), std::string::npos);
  EXPECT_EQ(printed.find("Wp-93kd"), std::string::npos);
}

// NewOwner rows read from objects or from a positional array of three or four members, skipping
// unknown members such as note; className is optional.
TEST(SeatRecords, AssignmentRows) {
  auto rows = from_value<std::vector<NewOwner>>(
      parse(R"([{"seatId":"s1","fullName":"Ada Obi","username":"ada","className":"SS2","note":"x"},)"
            R"({"seatId":"s2","fullName":"Bola Ade","username":"bola","className":null},)"
            R"(["s3","Chi Eze","chi"]])"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (NewOwner{"s1", "Ada Obi", "ada", "SS2"}));
  EXPECT_EQ(rows[2], (NewOwner{"s3", "Chi Eze", "chi", std::nullopt}));
  // Through to_value the members come sorted, and an absent className is left out instead of
  // written as null.
  EXPECT_EQ(to_text(to_value(rows)),
            R"([{"className":"SS2","fullName":"Ada Obi","seatId":"s1","username":"ada"},)"
            R"({"fullName":"Bola Ade","seatId":"s2","username":"bola"},)"
            R"({"fullName":"Chi Eze","seatId":"s3","username":"chi"}])");

  // Each row needs seatId and username, the rows must be in an array, and an array row of two
  // elements is too short.
  for (auto [text, error] :
       {std::pair{R"([{"seatId":"s1","fullName":"Ada Obi"}])", "missing field `username`"},
        {R"([{"seatId":"s1","fullName":"A","username":"a"},{"fullName":"B","username":"b"}])",
         "missing field `seatId`"},
        {R"({"seatId":"s1","fullName":"A","username":"a"})", "invalid type: map, expected a sequence"},
        {R"([["s1","A"]])", "invalid length 2, expected struct NewOwner with 4 elements"}})
    EXPECT_EQ(value_error<std::vector<NewOwner>>(text), error) << text;
}

}  // namespace
}  // namespace vellix::records
