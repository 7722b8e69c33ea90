// Entering centre mode through switch_to_centre against the fake cloud: what
// the account's centre and its device decide, a failed check-in, the
// command without a session, refused while the desktop's own exam runs or
// starts (and a desktop start refused once the computer is a centre: never
// both), a centre sign-in or account refused the same way with nothing of
// it kept, a personal sign-in refused while learners sit exams at the
// centre (and a learner start refused once the computer is personal), and a
// switch that fails leaving personal mode as it was.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <tuple>

#include "account/account_fixture.hpp"
#include "commands/account_commands.hpp"
#include "commands/error_text.hpp"
#include "commands/exam_commands.hpp"
#include "commands/pack_commands.hpp"
#include "db/seats.hpp"
#include "exam/start.hpp"
#include "support/files.hpp"
#include "support/read_gate.hpp"
#include "support/runtime_fixture.hpp"
#include "support/task_outcome.hpp"

namespace vellix {
namespace {

using namespace std::chrono_literals;

using testing::AccountFixture;
using testing::centre_device;
using testing::centre_with_device;
using Json = fake::Json;

constexpr char kEarlierCentre[] =
    R"({"id":"old","name":"Old Hall","state":"Oyo","phone":"2","ownerUsername":"ada","deviceId":null})";

constexpr char kFinishFirst[] =
    "Finish your running exam first: submit it, then use this computer as a centre.";
constexpr char kEndLearnersFirst[] =
    "Learners are sitting exams at this centre. End their exams in the Room first, then sign in for personal "
    "practice.";
constexpr char kPhysicsInUse[] =
    "Physics is in use by the exams of seats 3. End those exams, or remove it once they have ended.";

class CentreModeTest : public AccountFixture {
 protected:
  void TearDown() override { cloud.release("desktopCentre"); }

  // A desktop exam of Physics, whose pack holds `questions` questions.
  void physics_pack(int questions) {
    store_pack({.subject = "Physics", .questions = testing::questions_of(testing::numbered("p", questions))});
  }
  static records::ExamConfig physics() {
    records::ExamConfig config;
    config.exam = records::ExamKind::jamb;
    config.subjects = {"Physics"};
    return config;
  }

  // A sign-in waiting on the cloud's `held` reply while a start is held at
  // its pack read by `gate` (or, when `stored`, let through first: its exam
  // then counted by `running`): once the reply is let go, the sign-in must
  // answer `refused` with no store read (one that went on would wait at its
  // next read for the gate), and the start go through.
  void refused_without_a_read(testing::ReadGate& gate, std::future<std::string>& signing,
                              std::future<std::string>& starting, bool stored, const std::string& held,
                              const std::function<std::int64_t()>& running, const std::string& refused) {
    if (stored) {
      gate.open();
      ASSERT_EQ(starting.wait_for(30s), std::future_status::ready);
      ASSERT_EQ(running(), 1);
    }
    cloud.release(held);
    const bool answered = signing.wait_for(30s) == std::future_status::ready;
    gate.open();
    EXPECT_TRUE(answered) << "the sign-in went on";
    ASSERT_EQ(signing.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(signing.get(), refused);
    ASSERT_EQ(starting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(starting.get(), "ok");
  }

  // The command's outcome as the page reads it, from a task of its own.
  template <class T>
  std::future<std::string> in_background(awaitable<T> command) {
    return testing::outcome_in_background(rt, std::move(command));
  }

  // What a sign-in would change: the token held in memory, the stored
  // (sealed) token, the account and the mode.
  using Kept = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                          std::optional<std::string>>;
  Kept kept() {
    return {app->cloud_token(), setting(db::setting::kCloudToken), setting(db::setting::kMe),
            setting(db::setting::kMode)};
  }

  // A set-up centre signed in as its owner "ada", its seat "seat-a"
  // numbered 3, and the Physics pack here; the student "bola" has an
  // account of her own.
  void centre_with_a_seat() {
    physics_pack(30);
    sign_in("centre");
    set(db::setting::kSetupDone, "1");
    run(db::upsert_seats(app->db, {db::Seat{.id = "seat-a", .number = 3}}));
    cloud.add_account({.id = "stu-bola",
                       .userName = "bola",
                       .password = "bola pw",
                       .firstName = "Bola",
                       .lastName = "Ade"});
  }
  // A learner's start on seat-a, as the learner service makes it once her
  // request has passed its checks.
  awaitable<records::SessionView> learner_start() {
    records::ExamConfig config = physics();
    config.surface = exam::kLearnSurface;
    exam::SessionOwner owner{.username = "u-a", .displayName = "Learner A", .seatId = "seat-a"};
    return exam::start_session(app, std::move(config), std::move(owner));
  }
  std::int64_t running_learner_exams() {
    return run(app->db.read([](db::Connection& c) {
      return c.execAndGet("SELECT COUNT(*) FROM Session WHERE surface = 'learn' AND status = 'in_progress'")
          .getInt64();
    }));
  }
  std::string remove_physics() { return outcome(commands::remove_pack(app, "jamb:Physics")); }

  std::int64_t running_desktop_exams() {
    return run(app->db.read([](db::Connection& c) {
      return c.execAndGet("SELECT COUNT(*) FROM Session WHERE surface = 'me' AND status = 'in_progress'")
          .getInt64();
    }));
  }
};

TEST_F(CentreModeTest, TheAccountsCentreDecidesWhetherThisComputerIsSetUp) {
  const std::string this_device = app->device_id;
  std::string other_case = this_device;
  for (char& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(other_case, this_device);

  struct Case {
    std::string name;
    std::optional<Json> centre;  // none: the account has no centre
    std::optional<fake::Fault> check_in_fault;
    std::string outcome;
    std::optional<std::string> stored_centre;  // the setting `centre` afterwards
    std::optional<std::string> setup_done;     // the setting `setupDone` afterwards
    std::size_t check_ins;
  };
  auto stored = [](const char* device_id) {
    return std::string(
               R"({"id":"centre-1","name":"Hall","state":"Lagos","phone":"0800","ownerUsername":"ada",)") +
           R"("deviceId":)" + device_id + "}";
  };
  const std::string quoted_this = "\"" + this_device + "\"";
  const std::string quoted_other = "\"" + other_case + "\"";
  const Case cases[] = {
      {"no centre", std::nullopt, std::nullopt, "ok", kEarlierCentre, "0", 0},
      {"no device", centre_with_device(nullptr), std::nullopt, "ok", stored("null"), "0", 0},
      {"another computer", centre_with_device(centre_device("ffffffffffffffffffffffffffffffff")),
       std::nullopt, "ok", stored("\"ffffffffffffffffffffffffffffffff\""), "0", 0},
      {"differs in case only", centre_with_device(centre_device(other_case)), std::nullopt, "ok",
       stored(quoted_other.c_str()), "0", 0},
      {"this computer", centre_with_device(centre_device(this_device)), std::nullopt, "ok",
       stored(quoted_this.c_str()), "1", 1},
      {"this computer, check-in refused", centre_with_device(centre_device(this_device)),
       fake::Fault::error("DOWN", "Down for repairs."), "DOWN: Down for repairs.",
       stored(quoted_this.c_str()), std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM Setting WHERE key IN ('centre', 'setupDone')");
    set(db::setting::kCentre, kEarlierCentre);
    sign_in("personal");
    cloud.set_centre("ada", c.centre ? *c.centre : Json(nullptr));
    if (c.check_in_fault) {
      cloud.set_fault("desktopCheckIn", *c.check_in_fault);
    } else {
      cloud.clear_fault("desktopCheckIn");
    }
    cloud.clear_requests();

    EXPECT_EQ(outcome(commands::switch_to_centre(app, blocking())), c.outcome);
    // A switch that fails leaves the computer in personal mode.
    EXPECT_EQ(setting(db::setting::kMode), c.outcome == "ok" ? "centre" : "personal");
    EXPECT_EQ(setting(db::setting::kCentre), c.stored_centre);
    EXPECT_EQ(setting(db::setting::kSetupDone), c.setup_done);
    EXPECT_EQ(cloud.requests("desktopCheckIn").size(), c.check_ins);
    EXPECT_EQ(cloud.requests("desktopCentre").size(), 1u);
  }

  // The snapshot the command answers with reflects its own writes.
  cloud.clear_fault("desktopCheckIn");
  account::AppStatus s = run(commands::switch_to_centre(app, blocking()));
  EXPECT_EQ(s.mode, "centre");
  EXPECT_TRUE(s.setupDone);
  ASSERT_TRUE(s.centre);
  EXPECT_EQ(s.centre->id, "centre-1");
  EXPECT_EQ(s.centre->address, "http://127.0.0.1:8081");
  EXPECT_EQ(s.centre->hostname, std::nullopt) << "entering centre mode announces nothing";
}

TEST_F(CentreModeTest, SwitchingWithoutASessionChangesNothing) {
  sign_in("personal");
  app->set_cloud_token(std::nullopt);  // the cloud ended the session; `me` stays
  cloud.set_centre("ada", centre_with_device(centre_device(app->device_id)));
  cloud.clear_requests();

  EXPECT_EQ(outcome(commands::switch_to_centre(app, blocking())), "Sign in first.");
  EXPECT_EQ(setting(db::setting::kMode), "personal");
  EXPECT_EQ(setting(db::setting::kSetupDone), std::nullopt);
  EXPECT_TRUE(cloud.requests().empty());
}

// The desktop's own exam runs: the switch is refused before anything is
// sent or written, and the exam goes on. An exam started while the cloud is
// being asked is met by the switch's last write, which changes nothing.
TEST_F(CentreModeTest, SwitchingIsRefusedWhileTheDesktopsExamRuns) {
  constexpr char kRefused[] =
      "Finish your running exam first: submit it, then use this computer as a centre.";
  sign_in("personal");
  cloud.set_centre("ada", centre_with_device(centre_device(app->device_id)));
  insert(session_row("running", testing::config_text("jamb", {"Physics"}), {"p1"}));
  const db::Session before = row("running");
  cloud.clear_requests();

  EXPECT_EQ(outcome(commands::switch_to_centre(app, blocking())), kRefused);
  EXPECT_EQ(setting(db::setting::kMode), "personal");
  EXPECT_EQ(setting(db::setting::kSetupDone), std::nullopt);
  EXPECT_EQ(row("running"), before);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(status().examInProgress);

  exec("DELETE FROM Session");
  cloud.set_centre("ada", centre_with_device(nullptr));
  cloud.hold("desktopCentre");
  std::promise<std::string> switched;
  rt.spawn([&]() -> awaitable<void> {
    std::string text = "ok";
    try {
      co_await commands::switch_to_centre(app, blocking());
    } catch (...) {
      text = commands::error_text(std::current_exception());
    }
    switched.set_value(text);
  });
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopCentre").size() == 1; }));
  insert(session_row("begun-meanwhile", testing::config_text("jamb", {"Physics"}), {"p1"}));
  cloud.release("desktopCentre");
  EXPECT_EQ(switched.get_future().get(), kRefused);
  EXPECT_EQ(setting(db::setting::kMode), "personal");
  EXPECT_EQ(setting(db::setting::kSetupDone), std::nullopt);
  EXPECT_EQ(row("begun-meanwhile").status, "in_progress");
}

// The switch and a desktop start are decided in writer jobs: whichever
// order they come in, one of them is refused with nothing changed, and
// never is a desktop exam left running on a computer that became a centre.
TEST_F(CentreModeTest, TheSwitchAndADesktopStartAreDecidedTogether) {
  physics_pack(30);
  sign_in("personal");
  cloud.set_centre("ada", centre_with_device(nullptr));

  // The switch first: the start that follows is refused, nothing stored.
  EXPECT_EQ(outcome(commands::switch_to_centre(app, blocking())), "ok");
  EXPECT_EQ(outcome(commands::exam_start(app, physics())), exam::kCentreNow);
  EXPECT_EQ(rows("Session"), 0);
  EXPECT_EQ(setting(db::setting::kMode), "centre");

  // A start under way (its packs marked, held at a store read) when the
  // switch asks first: refused at once, nothing sent.
  set(db::setting::kMode, "personal");
  cloud.clear_requests();
  {
    testing::ReadGate gate(rt, app->db);
    std::future<std::string> starting = in_background(commands::exam_start(app, physics()));
    ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));  // its `me`
    ASSERT_TRUE(gate.pass_one());
    ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));  // its pack
    EXPECT_EQ(outcome(commands::switch_to_centre(app, blocking())), kFinishFirst);
    EXPECT_TRUE(cloud.requests("desktopCentre").empty());
    gate.open();
    ASSERT_EQ(starting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(starting.get(), "ok");
  }
  EXPECT_EQ(running_desktop_exams(), 1);
  EXPECT_EQ(setting(db::setting::kMode), "personal");

  // The switch past its first check, waiting for the cloud, when a start
  // begins: its last writer job meets the start's marks and is refused; the
  // exam starts.
  exec("DELETE FROM Session");
  cloud.hold("desktopCentre");
  std::future<std::string> switching = in_background(commands::switch_to_centre(app, blocking()));
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopCentre").size() == 1; }));
  {
    testing::ReadGate gate(rt, app->db);
    std::future<std::string> starting = in_background(commands::exam_start(app, physics()));
    ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));
    ASSERT_TRUE(gate.pass_one());
    ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));
    cloud.release("desktopCentre");
    ASSERT_EQ(switching.wait_for(30s), std::future_status::ready) << "the switch waited on the start";
    EXPECT_EQ(switching.get(), kFinishFirst);
    gate.open();
    ASSERT_EQ(starting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(starting.get(), "ok");
  }
  EXPECT_EQ(running_desktop_exams(), 1);
  EXPECT_EQ(setting(db::setting::kMode), "personal");
}

// Nothing held: a desktop start of a 1,000-question pack and the switch
// right after it. Exactly one goes through, every time.
TEST_F(CentreModeTest, ADesktopStartAndTheSwitchRacingLeaveNoStrandedExam) {
  physics_pack(1000);
  sign_in("personal");
  cloud.set_centre("ada", centre_with_device(nullptr));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    exec("DELETE FROM Session");
    set(db::setting::kMode, "personal");
    app->clear_open_packs();
    std::future<std::string> starting = in_background(commands::exam_start(app, physics()));
    std::future<std::string> switching = in_background(commands::switch_to_centre(app, blocking()));
    ASSERT_EQ(starting.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(switching.wait_for(60s), std::future_status::ready);
    const std::string started = starting.get();
    const std::string switched = switching.get();
    if (switched == "ok") {
      EXPECT_EQ(started, exam::kCentreNow);
      EXPECT_EQ(setting(db::setting::kMode), "centre");
      EXPECT_EQ(running_desktop_exams(), 0);
    } else {
      EXPECT_EQ(switched, kFinishFirst);
      EXPECT_EQ(started, "ok");
      EXPECT_EQ(setting(db::setting::kMode), "personal");
      EXPECT_EQ(running_desktop_exams(), 1);
    }
  }
}

// A centre sign-in on a computer whose desktop exam runs is refused before
// anything is sent or written.
TEST_F(CentreModeTest, ACentreSignInIsRefusedWhileTheDesktopsExamRuns) {
  sign_in("personal");
  insert(session_row("running", testing::config_text("jamb", {"Physics"}), {"p1"}));
  const std::optional<std::string> me = setting(db::setting::kMe);
  cloud.clear_requests();
  EXPECT_EQ(outcome(commands::centre_sign_in(app, "ada", Secret("pw"), blocking())), kFinishFirst);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(setting(db::setting::kMode), "personal");
  EXPECT_EQ(setting(db::setting::kMe), me);
  EXPECT_EQ(row("running").status, "in_progress");
}

// A student signed in for personal practice; the owner's centre sign-in
// (or a new centre account) has passed its first check and waits for the
// cloud when her desktop exam begins. The one writer job that would keep
// the owner's session and write mode "centre" meets her start (its pack
// marks, or its stored exam) and refuses: her token, `me` and the mode
// stay as they were, nothing is asked of the centre, and her exam runs.
TEST_F(CentreModeTest, ASignInRefusedForADesktopExamBegunMeanwhileKeepsNothing) {
  physics_pack(30);
  cloud.add_account(
      {.id = "stu-olu", .userName = "olu", .password = "owner pw", .firstName = "Olu", .lastName = "Ade"});
  // A new account each time: a user name may be taken once.
  int accounts = 0;
  auto new_account = [&] {
    const std::string name = "chi" + std::to_string(++accounts);
    return Json{{"firstName", "Chi"},
                {"lastName", "Eze"},
                {"userName", name},
                {"email", name + "@example.org"},
                {"password", "long password"},
                {"phoneNumber", "08001234567"},
                {"schoolName", "Bright Hall"},
                {"schoolLocation", "Lagos"},
                {"isSchoolOwner", true},
                {"heardAboutUs", "Vellix Desktop"}};
  };
  struct Case {
    std::string name;
    std::string held;  // the cloud call the command waits on
    bool stored;       // the exam is stored by then, not only being started
  };
  const Case cases[] = {
      {"centre_sign_in, a start under way", "desktopLogin", false},
      {"centre_sign_in, an exam started", "desktopLogin", true},
      {"centre_create_account, a start under way", "register", false},
      {"centre_create_account, an exam started", "register", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM Session");
    sign_in("personal");
    app->clear_open_packs();
    cloud.clear_requests();
    const Kept before = kept();
    ASSERT_TRUE(std::get<0>(before));

    cloud.hold(c.held);
    std::future<std::string> signing =
        c.held == "register"
            ? in_background(commands::centre_create_account(app, new_account(), blocking()))
            : in_background(commands::centre_sign_in(app, "olu", Secret("owner pw"), blocking()));
    ASSERT_TRUE(testing::eventually([&] { return cloud.requests(c.held).size() == 1; }));
    {
      testing::ReadGate gate(rt, app->db);
      std::future<std::string> starting = in_background(commands::exam_start(app, physics()));
      ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));  // its `me`
      ASSERT_TRUE(gate.pass_one());
      ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));  // its pack, marked
      ASSERT_NO_FATAL_FAILURE(refused_without_a_read(
          gate, signing, starting, c.stored, c.held, [&] { return running_desktop_exams(); }, kFinishFirst));
    }
    EXPECT_EQ(kept(), before);
    EXPECT_EQ(running_desktop_exams(), 1);
    EXPECT_TRUE(cloud.requests("desktopCentre").empty());
    EXPECT_TRUE(status().examInProgress);
  }
}

// A set-up centre whose learner sits Physics, or whose learner's start is
// under way: a personal sign-in is refused before anything is sent, the
// token, `me` and the mode stay as they were, and the learner's pack still
// may not be removed.
TEST_F(CentreModeTest, APersonalSignInIsRefusedWhileLearnersSitExams) {
  centre_with_a_seat();
  for (const bool under_way : {false, true}) {
    SCOPED_TRACE(under_way ? "a start under way" : "an exam running");
    exec("DELETE FROM Session");
    app->clear_open_packs();
    cloud.clear_requests();
    const Kept before = kept();
    {
      testing::ReadGate gate(rt, app->db);
      std::future<std::string> starting = in_background(learner_start());
      ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));  // its pack, marked
      if (!under_way) {
        gate.open();
        ASSERT_EQ(starting.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(running_learner_exams(), 1);
      }
      // Refused, it reads nothing while the start is under way (the marks
      // need no read); one that went on would wait for the gate.
      std::future<std::string> signing =
          in_background(commands::personal_sign_in(app, "bola", Secret("bola pw"), blocking()));
      const bool answered = signing.wait_for(30s) == std::future_status::ready;
      gate.open();
      EXPECT_TRUE(answered) << "the sign-in went on";
      ASSERT_EQ(signing.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(signing.get(), kEndLearnersFirst);
      ASSERT_EQ(starting.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(starting.get(), "ok");
    }
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(kept(), before);
    EXPECT_EQ(running_learner_exams(), 1);
    EXPECT_EQ(remove_physics(), kPhysicsInUse);
  }
  // Once her exam has ended, the sign-in goes through.
  exec("UPDATE Session SET status = 'submitted'");
  EXPECT_EQ(outcome(commands::personal_sign_in(app, "bola", Secret("bola pw"), blocking())), "ok");
  EXPECT_EQ(setting(db::setting::kMode), "personal");
  EXPECT_EQ(status().me->username, "bola");
}

// The personal sign-in past its first check, waiting for the cloud, when a
// learner's exam begins (or is being started): the writer job that would
// keep the session and write mode "personal" meets it and refuses, keeping
// nothing; the exam runs and holds its pack.
TEST_F(CentreModeTest, APersonalSignInMeetsALearnersExamBegunWhileTheCloudIsAsked) {
  centre_with_a_seat();
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "an exam started" : "a start under way");
    exec("DELETE FROM Session");
    app->clear_open_packs();
    cloud.clear_requests();
    const Kept before = kept();
    cloud.hold("desktopLogin");
    std::future<std::string> signing =
        in_background(commands::personal_sign_in(app, "bola", Secret("bola pw"), blocking()));
    ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopLogin").size() == 1; }));
    {
      testing::ReadGate gate(rt, app->db);
      std::future<std::string> starting = in_background(learner_start());
      ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));  // its pack, marked
      ASSERT_NO_FATAL_FAILURE(refused_without_a_read(
          gate, signing, starting, stored, "desktopLogin", [&] { return running_learner_exams(); },
          kEndLearnersFirst));
    }
    EXPECT_EQ(kept(), before);
    EXPECT_EQ(running_learner_exams(), 1);
    EXPECT_EQ(remove_physics(), kPhysicsInUse);
  }
}

// A learner's start let in while the computer was a centre, that reaches
// its writer job after a personal sign-in has written mode "personal", is
// refused with nothing stored: personal mode neither ends her exam nor
// keeps its pack.
TEST_F(CentreModeTest, ALearnersStartAfterAPersonalSignInIsRefused) {
  centre_with_a_seat();
  ASSERT_EQ(outcome(commands::personal_sign_in(app, "bola", Secret("bola pw"), blocking())), "ok");
  std::optional<exam::StartRefused::Why> refused;
  try {
    run(learner_start());
  } catch (const exam::StartRefused& e) {
    refused = e.why();
  }
  EXPECT_EQ(refused, exam::StartRefused::Why::not_a_centre);
  EXPECT_EQ(rows("Session"), 0);
  EXPECT_EQ(remove_physics(), "ok");
}

// Offline, or refused by the cloud: the switch fails with the cloud's
// error and the computer stays in personal mode, with its set-up flag as it
// was.
TEST_F(CentreModeTest, ASwitchThatFailsLeavesPersonalModeAsItWas) {
  sign_in("personal");
  set(db::setting::kSetupDone, "1");  // from an earlier centre
  cloud.set_centre("ada", centre_with_device(centre_device(app->device_id)));

  set(db::setting::kApiEndpoint, "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/graphql");
  std::string offline = outcome(commands::switch_to_centre(app, blocking()));
  EXPECT_TRUE(offline.starts_with("Couldn't reach Vellix: ")) << offline;
  EXPECT_EQ(setting(db::setting::kMode), "personal");
  EXPECT_EQ(setting(db::setting::kSetupDone), "1");
  EXPECT_EQ(status().mode, "personal");

  point_at_cloud(app);
  cloud.set_fault("desktopCentre", fake::Fault::error("DOWN", "Down for repairs."));
  EXPECT_EQ(outcome(commands::switch_to_centre(app, blocking())), "DOWN: Down for repairs.");
  EXPECT_EQ(setting(db::setting::kMode), "personal");
  EXPECT_EQ(setting(db::setting::kSetupDone), "1");
}

}  // namespace
}  // namespace vellix
