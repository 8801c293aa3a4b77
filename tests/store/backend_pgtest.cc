// Start-up (schema, mirror), identity, access and calendar collections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "store/db/credential_cache.h"
#include "store/db/internal.h"
#include "store/db/pg/pool.h"
#include "store_fixture.h"

namespace orrery {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using Table = std::vector<std::vector<std::string>>;

class BackendTest : public StoreTest {
 protected:
  // Everything a start may change, passwords aside.
  Table Snapshot() {
    return Rows(
        "SELECT 'u', id::text, name, '' FROM users UNION ALL "
        "SELECT 'c', id::text, owner_id::text || ' ' || path, coalesce(name, '') FROM calendars "
        "UNION ALL SELECT 'a', calendar_id::text, user_id::text, mode FROM calendar_access "
        "UNION ALL SELECT 'o', calendar_id::text, path, etag FROM calendar_objects ORDER BY 1, 2, 3");
  }
  std::string Password(const std::string& user) {
    auto rows = Rows("SELECT password FROM users WHERE name = '" + user + "'");
    return rows.empty() ? "" : rows[0][0];
  }
  // Starts again with the given configuration; gives the error text or "".
  std::string Restart(const Config& config) {
    auto s = NewDBBackend({}, config);
    return s ? "" : s.error().Message();
  }
};

TEST_F(BackendTest, SchemaAgainChangesNothing) {
  ASSERT_TRUE(store_->PutCalendarObject(As("owner1"), std::string(kWork) + "a.ics",
                                        Parse(CalText({"SUMMARY:x\r\n"})), {}));
  const char* columns =
      "SELECT table_name, column_name, data_type, is_nullable FROM information_schema.columns "
      "WHERE table_schema = 'public' ORDER BY 1, 2";
  Table before = Rows(columns), data = Snapshot();
  // and the four pre-selection columns and the two writer marks
  ASSERT_EQ(before.size(), 25u + 4u + 2u);
  ASSERT_TRUE(store_->initSchema({}));
  EXPECT_EQ(Rows(columns), before);
  EXPECT_EQ(Snapshot(), data);
}

TEST_F(BackendTest, ForeignUsersTableFailsOnlyInTheMirror) {
  auto db = TestDatabase::Create();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Query("CREATE TABLE users (id SERIAL PRIMARY KEY, name TEXT UNIQUE)"));
  Config c = BaseConfig((*db)->url());
  auto s = NewDBBackend({}, c);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("column \"password\" of relation \"users\""));
  EXPECT_THAT(s.error().Message(), HasSubstr("(SQLSTATE 42703)"));
  EXPECT_EQ((*db)->Query("SELECT count(*) FROM calendar_objects")->at(0)[0], "0");
}

TEST_F(BackendTest, StartFailures) {
  Config c = config_;
  c.Database.URL = "postgres://nobody:hunter2@127.0.0.1:1/nodb?sslmode=disable&connect_timeout=5";
  auto down = NewDBBackend({}, c);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Message(),
              StartsWith("failed to execute schema query: failed to connect to `user=nobody "
                         "database=nodb`: "));
  EXPECT_THAT(down.error().Message(), ::testing::Not(HasSubstr("hunter2")));

  c.Database.URL = "postgres://nobody:hunter2@127.0.0.1:1/nodb?bogus=1";
  auto bad = NewDBBackend({}, c);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              StartsWith("failed to connect to postgres: cannot parse `postgres://nobody:xxxxx@"));
  EXPECT_THAT(bad.error().Message(), ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(BackendTest, ReadOnlyDatabaseSaysToNameThePrimary) {
  auto db = TestDatabase::Create();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->AdminQuery("ALTER DATABASE \"" + (*db)->name() +
                                "\" SET default_transaction_read_only = on"));
  auto s = NewDBBackend({}, BaseConfig((*db)->url()));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(),
              StartsWith("failed to execute schema query: the database is read-only"));
  EXPECT_THAT(s.error().Message(), HasSubstr("target_session_attrs=read-write"));
  EXPECT_THAT(s.error().Message(), HasSubstr("(SQLSTATE 25006)"));
}

TEST_F(BackendTest, EightInstancesStartingAtOnceAllSucceed) {
  auto db = TestDatabase::Create();
  ASSERT_TRUE(db);
  Config c = BaseConfig((*db)->url());
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto s = NewDBBackend({}, c);
      if (!s) errors[i] = s.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  auto counts = (*db)->Query(
      "SELECT (SELECT count(*) FROM users), (SELECT count(*) FROM calendars), "
      "(SELECT count(*) FROM calendar_access)");
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)[0], (std::vector<std::string>{"5", "2", "3"}));
}

TEST_F(BackendTest, SecondStartChangesOnlyClearTextHashes) {
  config_.Users[0].Password = "clear";
  config_.Users[1].Password = "$2";
  ASSERT_EQ(Restart(config_), "");
  Table data = Snapshot();
  std::string clear = Password("owner1"), kept = Password("reader");
  EXPECT_EQ(kept, "$2");
  EXPECT_THAT(clear, StartsWith("$2a$10$"));
  EXPECT_EQ(clear.size(), 60u);
  ASSERT_EQ(Restart(config_), "");
  EXPECT_EQ(Snapshot(), data);
  EXPECT_NE(Password("owner1"), clear);
  EXPECT_EQ(Password("reader"), "$2");
  auto ok = store_->VerifyUser({}, "owner1", "clear");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.value());
}

TEST_F(BackendTest, RemovedEntriesAreReportedAndKept) {
  Config c = config_;
  c.Users.erase(c.Users.begin() + 4);  // stranger
  c.Calendars.pop_back();              // home
  Table data = Snapshot();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(Restart(c), "");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log,
              HasSubstr("WARNING: Orphaned user found in database: stranger (Not in config.yaml)"));
  EXPECT_THAT(log, HasSubstr("WARNING: Orphaned calendar found in database: /writer/calendars/home/ "
                             "(Not in config.yaml)"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("$2")));  // no hash in the log
  EXPECT_EQ(Snapshot(), data);
  auto ok = store_->VerifyUser({}, "stranger", "pw-stranger");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.value());
}

TEST_F(BackendTest, DriftFromWhatTheDatabaseHeldIsLogged) {
  // The "config: " lines of one start, without their time stamps.
  auto driftOf = [this](const Config& c) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Restart(c), "");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, ::testing::Not(HasSubstr("$2")));
    std::vector<std::string> lines;
    for (size_t at = log.find("config: "); at != std::string::npos; at = log.find("config: ", at)) {
      size_t end = log.find('\n', at);
      lines.push_back(log.substr(at, end - at));
      at = end;
    }
    return lines;
  };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(driftOf(config_), Lines{});

  // A clear-text password is hashed anew at every start; only a new
  // password counts as a change.
  Config c = config_;
  c.Users[0].Password = "clear";
  EXPECT_EQ(driftOf(c), Lines{"config: owner1's password hash replaced"});
  EXPECT_EQ(driftOf(c), Lines{});

  c.Users[3].Password = FastHash("new");  // shouty
  c.Users.push_back(User{"newbie", FastHash("pw"), ""});
  c.Calendars[0].Access = {{"reader", "read-write"}, {"shouty", "Read-Write"}};
  c.Calendars[1].Access = {{"stranger", "read"}};
  c.Calendars.push_back(Calendar{"cal", "newbie", {{"owner1", "read"}}});
  EXPECT_EQ(driftOf(c), (Lines{"config: shouty's password hash replaced",
                               "config: user newbie added",
                               "config: writer's read-write grant on /owner1/calendars/work/ removed",
                               "config: reader's grant on /owner1/calendars/work/ changed from read "
                               "to read-write",
                               "config: stranger's read grant on /writer/calendars/home/ added",
                               "config: calendar /newbie/calendars/cal/ added",
                               "config: owner1's read grant on /newbie/calendars/cal/ added"}));
  EXPECT_EQ(driftOf(c), Lines{});

  // An instance started with the old file reverts it, visibly.
  Lines back = driftOf(config_);
  EXPECT_THAT(back, ::testing::Contains("config: writer's read-write grant on "
                                        "/owner1/calendars/work/ added"));
  EXPECT_THAT(back, ::testing::Contains("config: stranger's read grant on /writer/calendars/home/ "
                                        "removed"));
}

TEST_F(BackendTest, EveryMirrorFailureRollsBackWholly) {
  struct Case {
    const char* label;
    std::function<void(Config&)> change;
    std::string error;  // exact text, or prefix when it ends in "*"
  };
  const Case cases[] = {
      {"duplicate grant",
       [](Config& c) { c.Calendars[0].Access.push_back({"writer", "read"}); },
       "ERROR: duplicate key value violates unique constraint \"calendar_access_pkey\" (SQLSTATE "
       "23505)"},
      {"unknown owner", [](Config& c) { c.Calendars.push_back(Calendar{"x", "ghost", {}}); },
       "owner ghost not found: no rows in result set"},
      {"unknown grantee", [](Config& c) { c.Calendars[1].Access.push_back({"ghost", "read"}); },
       "access user ghost not found: no rows in result set"},
      {"command fails",
       [](Config& c) { c.Users.push_back(User{"carol", "", "echo nope; exit 2"}); },
       "failed to run password command for carol: exit status 2"},
      {"73 bytes", [](Config& c) { c.Users.push_back(User{"long", std::string(73, 'p'), ""}); },
       "bcrypt: password length exceeds 72 bytes"},
  };
  for (const Case& c : cases) {
    Config changed = config_;
    changed.Users[0].Password = "changed";  // would alter a row if it stuck
    changed.Users.push_back(User{"newcomer", "$2x", ""});
    changed.Calendars[0].Access.erase(changed.Calendars[0].Access.begin());
    c.change(changed);
    Table data = Snapshot();
    std::string hash = Password("owner1");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Restart(changed), c.error) << c.label;
    // Nothing changed, so no drift is told.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(HasSubstr("config: ")))
        << c.label;
    EXPECT_EQ(Snapshot(), data) << c.label;
    EXPECT_EQ(Password("owner1"), hash) << c.label;
  }
}

TEST_F(BackendTest, MirrorEdgeCases) {
  Config c = config_;
  c.Users.push_back(User{"cmd", "ignored", "printf '  pw-cmd \\n'"});
  c.Users.push_back(User{"twice", "first", ""});
  c.Users.push_back(User{"twice", "$2second", ""});
  c.Users.push_back(User{"empty", "", ""});
  c.Users.push_back(User{"max", std::string(72, 'm'), ""});
  // Same owner and id twice: one calendar, the later grants win.
  c.Calendars.push_back(Calendar{"home", "writer", {{"reader", "read"}}});
  // A grant removed from the file goes at the next start.
  c.Calendars[0].Access.pop_back();
  ASSERT_EQ(Restart(c), "");
  auto verify = [&](const char* user, const std::string& pw) {
    auto r = store_->VerifyUser({}, user, pw);
    return r.ok() && r.value();
  };
  EXPECT_TRUE(verify("cmd", "pw-cmd"));
  EXPECT_FALSE(verify("cmd", "ignored"));
  EXPECT_EQ(Password("twice"), "$2second");
  EXPECT_TRUE(verify("empty", ""));
  EXPECT_TRUE(verify("max", std::string(72, 'm')));
  EXPECT_EQ(Rows("SELECT count(*) FROM calendars WHERE path = '/writer/calendars/home/'")[0][0], "1");
  EXPECT_EQ(Rows("SELECT u.name, a.mode FROM calendar_access a JOIN users u ON u.id = a.user_id "
                 "JOIN calendars c ON c.id = a.calendar_id ORDER BY c.path, u.name"),
            (Table{{"reader", "read"}, {"writer", "read-write"}, {"reader", "read"}}));
}

TEST_F(BackendTest, VerifyUser) {
  ASSERT_TRUE(db_->Query("INSERT INTO users (name, password) VALUES ('broken', 'nohash'), "
                         "('short', '$2a$10$tooshort')"));
  struct Case {
    std::string user, password;
    bool want;
  };
  const Case cases[] = {
      {"owner1", "pw-owner1", true},
      {"owner1", "pw-owner2", false},
      {"owner1", "", false},
      {"ghost", "pw-owner1", false},
      {"broken", "nohash", false},
      {"short", "", false},
      // A NUL must not end the password early, nor the user name.
      {"owner1", std::string("pw-owner1\0tail", 14), false},
      {std::string("owner1\0x", 8), "pw-owner1", false},
  };
  for (const Case& c : cases) {
    auto r = store_->VerifyUser({}, c.user, c.password);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r.value(), c.want) << c.user << " / " << c.password;
  }
  // The database gone is an error, not a failed login.
  ASSERT_TRUE(db_->AdminQuery("DROP DATABASE " + db_->name() + " WITH (FORCE)"));
  auto r = store_->VerifyUser({}, "owner1", "pw-owner1");
  EXPECT_FALSE(r.ok());
}

TEST_F(BackendTest, RememberedPasswordsFollowTheStoredHash) {
  auto verify = [&](DBBackend& store, const std::string& user, const std::string& pw) {
    auto r = store.VerifyUser({}, user, pw);
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  };
  ASSERT_TRUE(verify(*store_, "owner1", "pw-owner1"));
  ASSERT_TRUE(verify(*store_, "reader", "pw-reader"));
  EXPECT_FALSE(verify(*store_, "writer", "wrong"));
  EXPECT_EQ(store_->credentialCache().Size(), 2u);

  // A new hash, written by anyone, counts at once: the old password fails.
  auto fresh = bcryptHash("changed", 4);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(db_->Query("UPDATE users SET password = '" + *fresh + "' WHERE name = 'owner1'"));
  EXPECT_FALSE(verify(*store_, "owner1", "pw-owner1"));
  EXPECT_TRUE(verify(*store_, "owner1", "changed"));
  // A removed user, or a value that is no hash, fails despite the entry.
  ASSERT_TRUE(db_->Query("UPDATE users SET password = 'nohash' WHERE name = 'reader'"));
  EXPECT_FALSE(verify(*store_, "reader", "pw-reader"));
  ASSERT_TRUE(db_->Query("DELETE FROM users WHERE name = 'owner1'"));
  EXPECT_FALSE(verify(*store_, "owner1", "changed"));

  // The stored hash is still read every time: no database, no login.
  ASSERT_TRUE(verify(*store_, "writer", "pw-writer"));
  ASSERT_TRUE(db_->AdminQuery("DROP DATABASE " + db_->name() + " WITH (FORCE)"));
  EXPECT_FALSE(store_->VerifyUser({}, "writer", "pw-writer"));
}

TEST_F(BackendTest, AuthCacheSecondsZeroKeepsNothing) {
  Config c = config_;
  c.Server.AuthCacheSeconds = 0;
  auto store = NewDBBackend({}, c);
  ASSERT_TRUE(store) << store.error().Message();
  for (int i = 0; i < 2; ++i) {
    auto r = (*store)->VerifyUser({}, "owner1", "pw-owner1");
    ASSERT_TRUE(r && *r);
  }
  EXPECT_EQ((*store)->credentialCache().Size(), 0u);
}

TEST_F(BackendTest, Identity) {
  EXPECT_EQ(*store_->CurrentUserPrincipal(As("owner1")), "/owner1/");
  EXPECT_EQ(*store_->CalendarHomeSetPath(As("owner1")), "/owner1/calendars/");
  EXPECT_EQ(*store_->getUsername(RequestContext{"///owner1//"}), "owner1");
  EXPECT_EQ(*store_->getUsername(RequestContext{"/a/b/"}), "a/b");
  for (auto r : {store_->CurrentUserPrincipal({}), store_->CalendarHomeSetPath({})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no principal in context");
    EXPECT_EQ(r.error().FindStatus(), nullptr);
  }
}

TEST_F(BackendTest, AccessTable) {
  auto work = Rows("SELECT id FROM calendars WHERE path = '/owner1/calendars/work/'")[0][0];
  struct Case {
    const char* user;
    std::string path;
    const char* mode;
    std::string want;  // calendar id, or the error text
  };
  const Case cases[] = {
      {"owner1", kWork, "read", work},
      {"owner1", kWork, "write", work},
      {"owner1", "/owner1/calendars/work", "write", work},
      {"reader", kWork, "read", work},
      {"reader", kWork, "write", "403 Forbidden: read-only access"},
      {"reader", kWork, "Write", work},  // only "write" asks for writing
      {"writer", kWork, "write", work},
      {"shouty", kWork, "read", work},
      {"shouty", kWork, "write", "403 Forbidden: read-only access"},
      {"stranger", kWork, "read", "403 Forbidden: access denied"},
      {"stranger", kWork, "write", "403 Forbidden: access denied"},
      {"ghost", kWork, "read", "403 Forbidden: access denied"},
      {"owner1", "/owner1/calendars/none/", "read", "404 Not Found: calendar not found"},
      {"stranger", "/owner1/calendars/none/", "write", "404 Not Found: calendar not found"},
      {"owner1", "", "read", "404 Not Found: calendar not found"},
      {"owner1", "/owner1/calendars/work//", "read", "404 Not Found: calendar not found"},
  };
  for (const Case& c : cases) {
    auto r = store_->checkAccess(As(c.user), c.path, c.mode);
    std::string got = r ? std::to_string(*r) : r.error().Message();
    EXPECT_EQ(got, c.want) << c.user << " " << c.path << " " << c.mode;
  }
  auto none = store_->checkAccess({}, kWork, "read");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no principal in context");
}

TEST_F(BackendTest, Collections) {
  struct Listed {
    std::string path;
    bool readOnly;
    bool operator==(const Listed&) const = default;
  };
  auto list = [&](const char* user) {
    std::vector<Listed> out;
    auto r = store_->ListCalendars(As(user));
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return out;
    for (const CalendarInfo& info : *r) {
      EXPECT_EQ(info.supportedComponentSet, (std::vector<std::string>{"VEVENT", "VTODO"}));
      EXPECT_EQ(info.description, "");
      EXPECT_EQ(info.maxResourceSize, 0);
      out.push_back({info.path, info.readOnly});
    }
    return out;
  };
  // The owner also holding a grant sees the calendar once, writable.
  ASSERT_TRUE(db_->Query("INSERT INTO calendar_access SELECT c.id, u.id, 'read' FROM calendars c, "
                         "users u WHERE c.path = '/writer/calendars/home/' AND u.name = 'writer'"));
  EXPECT_THAT(list("owner1"), UnorderedElementsAre(Listed{kWork, false}));
  EXPECT_THAT(list("reader"), UnorderedElementsAre(Listed{kWork, true}));
  EXPECT_THAT(list("shouty"), UnorderedElementsAre(Listed{kWork, true}));
  EXPECT_THAT(list("writer"), UnorderedElementsAre(Listed{kWork, false},
                                                   Listed{"/writer/calendars/home/", false}));
  EXPECT_TRUE(list("stranger").empty());
  EXPECT_TRUE(list("ghost").empty());

  auto cal = store_->GetCalendar(As("reader"), "/owner1/calendars/work");
  ASSERT_TRUE(cal) << cal.error().Message();
  EXPECT_EQ(cal->path, kWork);
  EXPECT_EQ(cal->name, "work");
  EXPECT_TRUE(cal->readOnly);
  EXPECT_FALSE(store_->GetCalendar(As("owner1"), kWork)->readOnly);
  EXPECT_FALSE(store_->GetCalendar(As("writer"), kWork)->readOnly);
  EXPECT_EQ(store_->GetCalendar(As("stranger"), kWork).error().Message(),
            "403 Forbidden: access denied");
  EXPECT_EQ(store_->GetCalendar(As("owner1"), "/owner1/calendars/nope/").error().Message(),
            "404 Not Found: calendar not found");
  for (const char* user : {"owner1", "stranger"}) {
    CalendarInfo proposed;
    proposed.path = "/owner1/calendars/new/";
    auto s = store_->CreateCalendar(As(user), proposed);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "403 Forbidden: calendar creation only via config");
  }
}

}  // namespace
}  // namespace orrery
