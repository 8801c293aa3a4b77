/*
 * Checks the quoting of text and single characters for messages, and the escaping of text for log
 * lines. The tables mix control characters, valid UTF-8 and broken byte sequences, because each of
 * these is written differently.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace orrery {
namespace {

TEST(QuoteTest, Table) {
  // Some literals are split after a hex escape: in "\xbf" followed by "BEGIN" the B is a hex digit
  // and would otherwise become part of the escape.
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
  // The argument is a code point, not a byte, so 0xc3 comes out as its two-byte UTF-8 form.
  EXPECT_EQ(QuoteRune(0xc3), "'\xc3\x83'");
  EXPECT_EQ(QuoteRune(0x01), "'\\x01'");
}

TEST(LogTest, EscapeForLogKeepsOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\nb\x1b" "c", "a\\r\\nb\\x1bc"},
      {"caf\xc3\xa9 x", "caf\xc3\xa9 x"},
      // C1 controls: CSI, NEL and the ends of the range.
      {"\xc2\x9b" "31m", "\\u009b31m"},
      {"a\xc2\x85" "b", "a\\u0085b"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      // Bytes that are not UTF-8, one escape each; a truncated sequence too.
      {"d\xc3\xa9v\xff", "d\xc3\xa9v\\xff"},
      {"\x9b[2J", "\\x9b[2J"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  // The input is printed through Quote because raw control bytes could garble the terminal showing
  // the failure.
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace orrery
