// Store pieces that need no database: URL masking, error texts, password
// handling, entity-tag conditions.
#include <gtest/gtest.h>

#include "store/db/internal.h"
#include "store/db/pg/pg.h"
#include "store/db/pg/pool.h"

namespace orrery {
namespace {

TEST(MaskURLPassword, HidesPasswordEverywhere) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"postgres://u:secret@host:5432/db?sslmode=disable",
       "postgres://u:xxxxx@host:5432/db?sslmode=disable"},
      {"postgresql://u:s/e@cr@et@host/db", "postgresql://u:xxxxx@host/db"},
      {"postgres://u@host/db?password=secret&sslmode=disable",
       "postgres://u@host/db?password=xxxxx&sslmode=disable"},
      {"host=h user=u password=secret dbname=d", "host=h user=u password=xxxxx dbname=d"},
      {"host=h password = 'se cret' dbname=d", "host=h password = xxxxx dbname=d"},
      {"postgres://u@host/db", "postgres://u@host/db"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskURLPassword(c.url), c.want) << c.url;
}

TEST(PgPoolCreate, UnparsableURLNamesURLWithoutPassword) {
  const std::string urls[] = {
      "postgres://u:topsecret@host/db?nosuchparam=1",
      "postgres://u:top%zzsecret@host/db",
      "postgres://u:topsecret@host:99999/db",
      "host=h password=topsecret nonsense",
  };
  for (const std::string& url : urls) {
    auto pool = PgPool::Create(url);
    ASSERT_FALSE(pool) << url;
    const std::string& msg = pool.error().Message();
    EXPECT_EQ(msg.rfind("cannot parse `", 0), 0u) << msg;
    EXPECT_EQ(msg.find("topsecret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    EXPECT_NE(msg.find("xxxxx"), std::string::npos) << msg;
  }
}

TEST(PgPoolCreate, OpensNothingAndBoundsPoolByProcessors) {
  auto pool = PgPool::Create("postgres://nobody@127.0.0.1:1/none?sslmode=disable");
  ASSERT_TRUE(pool) << pool.error().Message();
  auto stats = (*pool)->GetStats();
  EXPECT_EQ(stats.open, 0u);
  EXPECT_GE(stats.maxConns, 4u);
  EXPECT_GE(stats.maxConns, std::thread::hardware_concurrency());
}

TEST(PgPool, ConnectionFailureNamesUserAndDatabase) {
  auto pool = PgPool::Create("postgres://alice@127.0.0.1:1/cal?sslmode=disable&connect_timeout=5");
  ASSERT_TRUE(pool);
  auto lease = (*pool)->Acquire();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().Message().rfind("failed to connect to `user=alice database=cal`: ", 0),
            0u)
      << lease.error().Message();
  EXPECT_EQ(lease.error().Message().find('\n'), std::string::npos);
  EXPECT_EQ((*pool)->GetStats().open, 0u);
}

TEST(PgTextArray, QuotesElements) {
  EXPECT_EQ(PgTextArray({}), "{}");
  EXPECT_EQ(PgTextArray({"a", "b\"c", "d\\e", "f,g"}), R"({"a","b\"c","d\\e","f,g"})");
}

TEST(PgOneLine, FoldsWhiteSpace) {
  EXPECT_EQ(PgOneLine("connection refused\n\tIs the server running?\n"),
            "connection refused Is the server running?");
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace(" \t\r\npw \n"), "pw");
  EXPECT_EQ(trimSpace("\u00a0\u3000p w\u2003\u0085"), "p w");
  EXPECT_EQ(trimSpace("\xe2\x80pw"), "\xe2\x80pw");  // broken UTF-8 stays
  EXPECT_EQ(trimSpace(" \n "), "");
}

TEST(Bcrypt, HashesAndCompares) {
  auto hash = bcryptHash("correct horse", 4);
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ(hash->rfind("$2a$04$", 0), 0u);
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(bcryptMatches(*hash, "correct horse"));
  EXPECT_FALSE(bcryptMatches(*hash, "correct horsf"));
  EXPECT_FALSE(bcryptMatches(*hash, ""));
  auto again = bcryptHash("correct horse", 4);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash);  // fresh salt
}

TEST(Bcrypt, LengthLimitAndNulBytes) {
  EXPECT_TRUE(bcryptHash(std::string(72, 'a'), 4));
  auto tooLong = bcryptHash(std::string(73, 'a'), 4);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "bcrypt: password length exceeds 72 bytes");

  // The C interface stops at a NUL: the hash of "secret" must not accept
  // "secret\0anything", and such a password must not be hashed at all.
  auto hash = bcryptHash("secret", 4);
  ASSERT_TRUE(hash);
  EXPECT_FALSE(bcryptMatches(*hash, std::string("secret\0anything", 15)));
  EXPECT_FALSE(bcryptMatches(*hash, std::string("secret\0", 7)));
  EXPECT_FALSE(bcryptHash(std::string("secret\0x", 8), 4));
}

TEST(Bcrypt, NonHashesNeverMatch) {
  for (const char* stored : {"", "$2", "$2a$10$short", "plain", "$1$abc$def", "*0"}) {
    EXPECT_FALSE(bcryptMatches(stored, "")) << stored;
    EXPECT_FALSE(bcryptMatches(stored, stored)) << stored;
  }
}

TEST(PasswordCommand, OutputExitStatusAndStandardStreams) {
  auto out = runPasswordCommand("printf ' s3cret\\n'; echo noise >&2");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, " s3cret\n");

  auto failed = runPasswordCommand("echo partial; exit 3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 3");

  auto killed = runPasswordCommand("kill -KILL $$");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "signal: killed");

  auto stdinEmpty = runPasswordCommand("cat");
  ASSERT_TRUE(stdinEmpty);
  EXPECT_EQ(*stdinEmpty, "");
}

TEST(ResolvePassword, CommandHashOrKeep) {
  User viaCmd{"u", "ignored", "printf 'pw\\r\\n'"};
  auto hashed = resolvePassword(viaCmd);
  ASSERT_TRUE(hashed) << hashed.error().Message();
  EXPECT_TRUE(bcryptMatches(*hashed, "pw"));

  User failing{"carol", "", "exit 1"};
  auto err = resolvePassword(failing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "failed to run password command for carol: exit status 1");

  User kept{"u", "$2", ""};
  EXPECT_EQ(*resolvePassword(kept), "$2");
  User cmdHash{"u", "", "echo '$2b$10$notreallyahash'"};
  EXPECT_EQ(*resolvePassword(cmdHash), "$2b$10$notreallyahash");
  User dollar{"u", "$", ""};
  auto h = resolvePassword(dollar);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->rfind("$2a$10$", 0), 0u);
}

TEST(TagCondition, Parses) {
  struct Case {
    std::string header;
    bool present, any;
    std::vector<std::string> strong, all;
  };
  const Case cases[] = {
      {"", false, false, {}, {}},
      {"  ", false, false, {}, {}},
      {"*", true, true, {}, {}},
      {" * ", true, true, {}, {}},
      {"\"abc\"", true, false, {"abc"}, {"abc"}},
      {"\"a\", W/\"b\" ,\"c\"", true, false, {"a", "c"}, {"a", "b", "c"}},
      {"W/\"w\"", true, false, {}, {"w"}},
      {"abc", true, false, {}, {}},
      {"\"a\" junk, \"b\"", true, false, {"a"}, {"a"}},
      {"\"a\", \"unterminated", true, false, {"a"}, {"a"}},
  };
  for (const Case& c : cases) {
    TagCondition t = parseTagCondition(c.header);
    EXPECT_EQ(t.present, c.present) << c.header;
    EXPECT_EQ(t.any, c.any) << c.header;
    EXPECT_EQ(t.strongTags, c.strong) << c.header;
    EXPECT_EQ(t.allTags, c.all) << c.header;
  }
}

TEST(EntityTag, FreshAndPrintable) {
  auto a = newEntityTag();
  auto b = newEntityTag();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 32u);
  for (char c : *a) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *a;
  }
}

}  // namespace
}  // namespace orrery
