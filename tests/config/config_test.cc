/*
 * Checks how YAML text becomes a configuration record, or an error that says where the fault lies.
 * Table cases pass a string to ParseConfig and compare either the error text or a short rendering
 * of what differs from the defaults, so an empty rendering means that nothing was changed. Another
 * test generates oversized documents in code; it has no timer, so a parser that expands them
 * naively shows up as a hang or memory exhaustion. The remaining tests go through Load, with files
 * in a temporary directory and with the example configuration.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "base/quote.h"

namespace orrery {
namespace {

// One line per setting that differs from a fresh default record, so each case
// states only what it is about.
std::string render(const Config& c) {
  std::string out;
  // Quoting makes blanks and line ends visible, so a redaction text of two spaces can be told from
  // an empty one.
  auto put = [&](const char* key, const std::string& value, const char* fallback) {
    if (value != fallback) out += std::string(key) + "=" + Quote(value) + "\n";
  };
  put("bind_address", c.Server.BindAddress, kDefaultBindAddress);
  put("public_url", c.Server.PublicURL, "");
  put("redaction_text", c.Server.Redaction, kDefaultRedaction);
  // The order of these blocks is part of the expected text: a case that changes several settings
  // must list them in the order they are appended here, not in the order of its YAML.
  if (c.Server.MaxBodyBytes != kDefaultMaxBodyBytes) {
    out += "max_body_bytes=" + std::to_string(c.Server.MaxBodyBytes) + "\n";
  }
  put("url", c.Database.URL, kDefaultDatabaseURL);
  if (c.Server.AuthCacheSeconds != kDefaultAuthCacheSeconds) {
    out += "auth_cache_seconds=" + std::to_string(c.Server.AuthCacheSeconds) + "\n";
  }
  // The pool defaults are read from a fresh record, so changing one of them does not alter the
  // expected output of cases that leave it alone.
  const DatabaseConfig fresh;
  auto number = [&](const char* key, double value, double fallback) {
    if (value != fallback) {
      // A stream prints 6.0 as "6" and 0.5 as "0.5", which keeps the expected text short. It also
      // rounds to six significant digits, so a case that needs more precision cannot be told apart
      // here.
      std::ostringstream text;
      text << value;
      out += std::string(key) + "=" + text.str() + "\n";
    }
  };
  number("pool_size", static_cast<double>(c.Database.PoolSize), static_cast<double>(fresh.PoolSize));
  number("pool_wait_seconds", c.Database.PoolWaitSeconds, fresh.PoolWaitSeconds);
  number("pool_idle_seconds", c.Database.PoolIdleSeconds, fresh.PoolIdleSeconds);
  number("pool_min_idle", static_cast<double>(c.Database.PoolMinIdle),
         static_cast<double>(fresh.PoolMinIdle));
  // Empty fields are left out, so a key given as empty text and a key not given at all render
  // alike.
  auto field = [&](const char* key, const std::string& value) {
    if (!value.empty()) out += std::string(" ") + key + "=" + Quote(value);
  };
  for (const User& u : c.Users) {
    // The word is written even when no field follows, which is how a null list entry shows up as a
    // bare "user" line.
    out += "user";
    field("name", u.Name);
    field("password", u.Password);
    field("password_cmd", u.PasswordCmd);
    out += "\n";
  }
  for (const Calendar& cal : c.Calendars) {
    out += "calendar";
    field("id", cal.ID);
    field("owner", cal.Owner);
    out += "\n";
    // Grants are indented under their calendar, so a grant attached to the wrong calendar changes
    // the text.
    for (const Access& a : cal.Access) {
      out += "  access";
      field("user", a.User);
      field("mode", a.Mode);
      out += "\n";
    }
  }
  return out;
}

// One row of the table. A row sets either record or error and leaves the other null; the test
// decides by error, so a row with both set would have its record ignored.
struct Case {
  const char* name;
  const char* yaml;
  const char* record;  // expected render(), when the read succeeds
  const char* error;   // expected error text, or its start when it ends in "..."
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a parameter. It has
// to stay in the namespace of Case, or failures would print the raw contents of the struct instead
// of the case name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseConfigTest : public testing::TestWithParam<Case> {};

TEST_P(ParseConfigTest, Reads) {
  const Case& c = GetParam();
  auto got = ParseConfig(c.yaml);
  if (c.error == nullptr) {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(render(*got), c.record);
    return;
  }
  // If the parse succeeds against expectation, the rendering shows what was accepted.
  ASSERT_FALSE(got.ok()) << render(*got);
  std::string want = c.error;
  if (want.ends_with("...")) {
    want.resize(want.size() - 3);
    EXPECT_EQ(got.error().Message().substr(0, want.size()), want) << got.error().Message();
  } else {
    EXPECT_EQ(got.error().Message(), want);
  }
}

// Line numbers in the errors count from 1 and follow the \n escapes, not the layout of the
// literals, which the compiler joins without a separator. Text after a "---" line belongs to a
// second document and is ignored. The upper limit of 31622400 seconds is 366 days of 86400
// seconds, and '0045' reads as decimal 45. In the merge case, "seq" takes its owner from *more
// because that source comes first, and keeps its own id; the quoted "<<" is an ordinary unknown
// key, so that calendar gets no owner.
const Case kCases[] = {
    {"only users and calendars take every default",
     "users:\n  - name: alice\n    password: secret\n"
     "calendars:\n  - id: work\n    owner: alice\n",
     "user name=\"alice\" password=\"secret\"\ncalendar id=\"work\" owner=\"alice\"\n", nullptr},
    {"empty and null values leave the defaults",
     "server:\n  bind_address:\n  redaction_text: ''\n  public_url: ~\n"
     "database:\n  url: null\n",
     "", nullptr},
    {"every key set, blanks kept",
     "server:\n  bind_address: \"127.0.0.1:9000\"\n  public_url: https://cal.example/\n"
     "  redaction_text: \"  \"\n"
     "database: {url: 'postgres://u@db/x'}\n"
     "users:\n  - name: bob\n    password_cmd: |\n      cat /run/secret\n",
     "bind_address=\"127.0.0.1:9000\"\npublic_url=\"https://cal.example/\"\n"
     "redaction_text=\"  \"\nurl=\"postgres://u@db/x\"\n"
     "user name=\"bob\" password_cmd=\"cat /run/secret\\n\"\n",
     nullptr},
    {"scalars stay as written",
     "users:\n  - {name: yes, password: 0123, password_cmd: true}\n"
     "calendars:\n  - id: 007\n    owner: 1e3\n    access: [{user: 0x1F, mode: 1.50}]\n"
     "  - id: \"null\"\n    owner: !!str ~\n",
     "user name=\"yes\" password=\"0123\" password_cmd=\"true\"\n"
     "calendar id=\"007\" owner=\"1e3\"\n  access user=\"0x1F\" mode=\"1.50\"\n"
     "calendar id=\"null\" owner=\"~\"\n",
     nullptr},
    {"unknown and misspelt keys are ignored at every level",
     "Server: {bind_address: x}\nserver: {bind-address: y, extra: [1, {a: b}]}\n"
     "plugins: [{any: [thing]}]\n? [complex, key]\n: value\n"
     "users:\n  - name: a\n    Password: p\n    note: {x: 1}\n"
     "calendars:\n  - id: c\n    owners: a\n    access:\n      - {user: b, mode: read, why: [x]}\n",
     "user name=\"a\"\ncalendar id=\"c\"\n  access user=\"b\" mode=\"read\"\n", nullptr},
    {"access left out, empty or null gives no grants",
     "calendars:\n  - id: a\n  - id: b\n    access: []\n  - id: c\n    access:\n",
     "calendar id=\"a\"\ncalendar id=\"b\"\ncalendar id=\"c\"\n", nullptr},
    {"null list entries become empty records",
     "users: [~, {name: a}]\n", "user\nuser name=\"a\"\n", nullptr},
    {"anchors and aliases",
     "x-pass: &pw hunter2\nx-grants: &grants\n  - {user: bob, mode: read-write}\n"
     "users:\n  - {name: alice, password: *pw}\n  - &bob {name: bob, password: *pw}\n  - *bob\n"
     "calendars:\n  - {id: a, owner: alice, access: *grants}\n",
     "user name=\"alice\" password=\"hunter2\"\nuser name=\"bob\" password=\"hunter2\"\n"
     "user name=\"bob\" password=\"hunter2\"\n"
     "calendar id=\"a\" owner=\"alice\"\n  access user=\"bob\" mode=\"read-write\"\n",
     nullptr},
    {"merge keys: own keys win, earlier sources win, merges nest",
     "base: &base {id: base, owner: alice}\n"
     "more: &more {owner: carol, access: [{user: dave}]}\n"
     "deep: &deep {<<: *base, id: deep}\n"
     "calendars:\n"
     "  - {<<: *base, id: own}\n"
     "  - {id: seq, <<: [*more, *base]}\n"
     "  - <<: *deep\n"
     "  - {\"<<\": *base, id: quoted}\n",
     "calendar id=\"own\" owner=\"alice\"\n"
     "calendar id=\"seq\" owner=\"carol\"\n  access user=\"dave\"\n"
     "calendar id=\"deep\" owner=\"alice\"\n"
     "calendar id=\"quoted\"\n",
     nullptr},
    {"body bound in bytes", "server: {max_body_bytes: 1048576}\n", "max_body_bytes=1048576\n",
     nullptr},
    {"body bound must be a plain count above 0",
     "server:\n  max_body_bytes: 10MiB\n", nullptr,
     "yaml: config errors:\n  line 2: \"max_body_bytes\" expects a whole number above 0, found \"10MiB\""},
    {"body bound of 0 is refused",
     "server: {max_body_bytes: 0}\n", nullptr,
     "yaml: config errors:\n  line 1: \"max_body_bytes\" expects a whole number above 0, found \"0\""},
    {"only the first document is read",
     "server: {bind_address: ':1'}\n---\nserver: {bind_address: ':2'}\n--- [[[\n",
     "bind_address=\":1\"\n", nullptr},
    {"an empty document gives the defaults", "---\n", "", nullptr},
    {"auth_cache_seconds: 0 turns the cache off", "server:\n  auth_cache_seconds: 0\n",
     "auth_cache_seconds=0\n", nullptr},
    {"auth_cache_seconds in digits, quoted or not; null keeps the default",
     "server: {auth_cache_seconds: '0045'}\n---\n", "auth_cache_seconds=45\n", nullptr},
    {"auth_cache_seconds null", "server:\n  auth_cache_seconds: ~\n", "", nullptr},
    {"auth_cache_seconds must be whole seconds within a year",
     "server:\n  auth_cache_seconds: -1\n---\n", nullptr,
     "yaml: config errors:\n  line 2: \"auth_cache_seconds\" expects a number of seconds from 0 "
     "to 31622400, found \"-1\""},
    {"auth_cache_seconds faults are reported with the others",
     "server:\n  auth_cache_seconds: 5m\n  bind_address: [x]\n",
     nullptr,
     "yaml: config errors:\n"
     "  line 2: \"auth_cache_seconds\" expects a number of seconds from 0 to 31622400, found \"5m\"\n"
     "  line 3: \"bind_address\" expects text, found a list"},
    {"auth_cache_seconds beyond a year", "server: {auth_cache_seconds: 31622401}\n", nullptr,
     "yaml: config errors:\n  line 1: \"auth_cache_seconds\" expects a number of seconds from 0 "
     "to 31622400, found \"31622401\""},
    {"auth_cache_seconds of the wrong kind", "server: {auth_cache_seconds: [1]}\n", nullptr,
     "yaml: config errors:\n  line 1: \"auth_cache_seconds\" expects a number of seconds, found a list"},

    {"empty file", "", nullptr, "EOF"},
    {"only comments", "# nothing here\n\n   # really\n", nullptr, "EOF"},
    {"syntax error names its line", "server:\n  bind_address: ':1'\n   oops: [\n", nullptr,
     "yaml: line 3: ..."},
    {"undefined alias", "users:\n  - name: *nobody\n", nullptr, "yaml: line 2: ..."},
    {"alias inside the node it names", "users: &u\n  - name: a\n  - *u\n", nullptr,
     "yaml: line 3: alias refers to a node that contains it"},
    {"a key given twice names both lines",
     "users:\n  - name: a\n    password: p\n    name: b\n", nullptr,
     "yaml: config errors:\n  line 4: key \"name\" already given at line 2"},
    {"wrong kinds are all reported together",
     "server:\n  bind_address: [':1']\n  redaction_text: {a: b}\n"
     "database: postgres://x\n"
     "users:\n  - name:\n      - a\n  - plain\n"
     "calendars:\n  - id: c\n    access: read\n  - id: d\n    access: [read]\n"
     "  - {id: e, id: f, <<: 3}\n",
     nullptr,
     "yaml: config errors:\n"
     "  line 2: \"bind_address\" expects text, found a list\n"
     "  line 3: \"redaction_text\" expects text, found a mapping\n"
     "  line 4: \"database\" expects a mapping, found text\n"
     "  line 7: \"name\" expects text, found a list\n"
     "  line 8: an entry of \"users\" expects a mapping, found text\n"
     "  line 11: \"access\" expects a list, found text\n"
     "  line 13: an entry of \"access\" expects a mapping, found text\n"
     "  line 14: key \"id\" already given at line 14\n"
     "  line 14: \"<<\" needs a mapping or a list of mappings, found text"},
    {"pool settings",
     "database:\n  pool_size: 6\n  pool_wait_seconds: 0.5\n  pool_idle_seconds: 90\n"
     "  pool_min_idle: 0\n",
     "pool_size=6\npool_wait_seconds=0.5\npool_idle_seconds=90\npool_min_idle=0\n", nullptr},
    {"empty pool settings keep their defaults",
     "database:\n  pool_size:\n  pool_wait_seconds: ''\n", "", nullptr},
    {"pool settings that are no numbers are reported with their lines",
     "database:\n  pool_size: 0\n  pool_wait_seconds: soon\n  pool_idle_seconds: -1\n"
     "  pool_min_idle: [2]\n",
     nullptr,
     "yaml: config errors:\n"
     "  line 2: \"pool_size\" expects a whole number of at least 1, found \"0\"\n"
     "  line 3: \"pool_wait_seconds\" expects a number of seconds above 0, found \"soon\"\n"
     "  line 4: \"pool_idle_seconds\" expects a number of seconds above 0, found \"-1\"\n"
     "  line 5: \"pool_min_idle\" expects a number, found a list"},
    {"the document must be a mapping", "- users\n", nullptr,
     "yaml: config errors:\n  line 1: the file expects a mapping, found a list"},
    {"a fault in an aliased node is reported once",
     "x: &bad {name: [a]}\nusers: [*bad, *bad]\n", nullptr,
     "yaml: config errors:\n  line 1: \"name\" expects text, found a list"},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseConfigTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // descriptive case names cannot serve here. The number is the position
                           // in the table: a row inserted in the middle renumbers those after it,
                           // which matters for saved test filters.
                           return "case" + std::to_string(info.index);
                         });

// Hostile shapes must end in an error, promptly and without exhausting the
// stack or memory.
TEST(ParseConfigLimits, HostileDocuments) {
  std::string flow(100000, '[');
  std::string block;
  // Each line is indented one space more than the one before and opens one more mapping. The line
  // at depth 401 is the first past the limit of 400, hence the line number in the expected error.
  // The indentation alone comes to about 2 MB.
  for (int i = 0; i < 2000; ++i) block += std::string(i, ' ') + "k:\n";
  std::string merges = "m0: &m0 {id: x}\n";
  // Each mapping merges the previous one three times, so following every reference from m59 down
  // to m0 would take 3 to the power of 59 visits. The result is still just one id, so this has to
  // succeed, which is feasible only if repeated sources are not expanded again and again.
  for (int i = 1; i < 60; ++i) {
    std::string prev = "*m" + std::to_string(i - 1);
    merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [" + prev + ", " +
              prev + ", " + prev + "]}\n";
  }
  merges += "calendars: [*m59]\n";
  std::string fanOut = "g: &g [";
  // About 33 kB of text stands for 1500 calendars with 1500 grants each, or 2,250,000 grant
  // records if expanded. Unlike the merge chain, the result itself would be huge, so it must be
  // refused.
  for (int i = 0; i < 1500; ++i) fanOut += "{user: u, mode: m},";
  fanOut += "]\nc: &c {id: c, access: *g}\ncalendars: [";
  for (int i = 0; i < 1500; ++i) fanOut += "*c,";
  fanOut += "]\n";

  struct {
    const char* name;
    // A reference avoids copying the large inputs; the strings it refers to are locals that
    // outlive the table.
    const std::string& yaml;
    const char* error;  // null: must succeed
  } cases[] = {
      {"deep flow nesting", flow, "yaml: line 1: document nested deeper than 400 levels"},
      {"deep block nesting", block, "yaml: line 401: document nested deeper than 400 levels"},
      {"merge chain repeating sources", merges, nullptr},
      {"alias fan-out", fanOut, "yaml: document expands too far through aliases"},
  };
  for (const auto& c : cases) {
    auto got = ParseConfig(c.yaml);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      // All the merged sources lead back to m0, so its id is the only field left to show.
      EXPECT_EQ(render(*got), "calendar id=\"x\"\n") << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

// Gives a test its own directory for real files. Setup creates it and teardown removes it with
// everything inside, also when an ASSERT has ended the test body early.
class LoadTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("orrery_config_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LoadTest, ReadsTheFileOrNamesIt) {
  std::string path = (dir_ / "config.yaml").string();
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Load opens the file.
    std::ofstream(path) << "server:\n  bind_address: ':9999'\n";
  }
  auto ok = Load(path);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Server.BindAddress, ":9999");
  // The file does not set these two. Their defaults are spelled out instead of taken from the
  // constants, so a changed default fails here and has to be confirmed.
  EXPECT_EQ(ok->Server.Redaction, "Busy");
  EXPECT_EQ(ok->Database.URL, "postgres://orrery@localhost:5432/orrery?sslmode=disable");

  std::string missing = (dir_ / "absent.yaml").string();
  auto gone = Load(missing);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "open " + missing + ": no such file or directory");

  // On POSIX systems a directory can be opened for reading and fails only at the read, which is
  // why the message starts with "read" and not with "open" as for the absent file.
  auto dir = Load(dir_.string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "read " + dir_.string() + ": is a directory");
}

// The example shipped for operators must stay readable.
TEST(ExampleConfig, Loads) {
  // The path is a macro that has to be defined when this test is compiled.
  auto got = Load(ORRERY_EXAMPLE_CONFIG);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Server.BindAddress, "127.0.0.1:8080");
  // The size checks are fatal on purpose: indexing an empty list below would be undefined
  // behaviour. They also tie the example to two users and one grant on its first calendar, so
  // editing it means updating these lines.
  ASSERT_EQ(got->Users.size(), 2u);
  ASSERT_FALSE(got->Calendars.empty());
  ASSERT_EQ(got->Calendars[0].Access.size(), 1u);
  EXPECT_EQ(got->Calendars[0].Access[0].Mode, "read");
}

}  // namespace
}  // namespace orrery
