#include "base/quote.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace orrery {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"text", "\"text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xef\xbb\xbf" "BEGIN", "\"\\ufeffBEGIN\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, Rune) {
  EXPECT_EQ(QuoteRune('c'), "'c'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune(0xc3), "'\xc3\x83'");
  EXPECT_EQ(QuoteRune(0x01), "'\\x01'");
}

TEST(LogTest, EscapeForLogKeepsOneLine) {
  EXPECT_EQ(EscapeForLog("a\r\nb\x1b" "c"), "a\\r\\nb\\x1bc");
  EXPECT_EQ(EscapeForLog("caf\xc3\xa9 x"), "caf\xc3\xa9 x");
}

}  // namespace
}  // namespace orrery
