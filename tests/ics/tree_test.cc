/*
 * Exercises the tree types themselves: the sorted name map, and components that are copied,
 * compared, moved and built by hand. The deep-tree test goes through reader and writer as well. It
 * does not use Dump, whose recursion would need a stack frame per level.
 */
#include <gtest/gtest.h>

#include <string>

#include "ics/dump.h"
#include "ics/ics.h"

namespace orrery {
namespace {

TEST(IcsNameMap, KeepsNamesSortedAndMergesOnBuild) {
  // Building from a list merges the values of a repeated name, whereas emplace on a present name
  // changes nothing.
  IcsParams params{{"B", {"1"}}, {"A", {"2"}}, {"B", {"3"}}};
  EXPECT_EQ(params, (IcsParams{{"A", {"2"}}, {"B", {"1", "3"}}}));
  params["C"].push_back("4");
  params["0"];
  EXPECT_TRUE(params.try_emplace("D", std::vector<std::string>{"5"}).second);
  EXPECT_FALSE(params.emplace("A", std::vector<std::string>{"x"}).second);
  std::string names;
  for (const auto& [name, values] : params) names += name;
  EXPECT_EQ(names, "0ABCD");
  EXPECT_EQ(params.erase("B"), 1u);
  EXPECT_EQ(params.erase("B"), 0u);
  EXPECT_EQ(params.count("C"), 1u);
  EXPECT_EQ(params.find("Z"), params.end());
  EXPECT_EQ(params.at("D"), std::vector<std::string>{"5"});
  EXPECT_EQ(params.size(), 4u);
}

// Reading, writing, copying, comparing and dropping a tree far deeper than the
// stack could hold recursively.
TEST(IcsComponent, DeepTree) {
  // The text is already unfolded and in name order, so writing the tree must reproduce it exactly.
  constexpr int kDepth = 100000;
  std::string text = "BEGIN:VCALENDAR\r\nPRODID:p\r\nVERSION:2.0\r\n";
  for (int i = 0; i < kDepth; ++i) text += "BEGIN:X\r\n";
  for (int i = 0; i < kDepth; ++i) text += "END:X\r\n";
  text += "END:VCALENDAR\r\n";

  StringSource source(text);
  auto tree = ReadCalendarText(source);
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  auto written = WriteCalendarTextToString(*tree);
  ASSERT_TRUE(written.ok()) << written.error().Message();
  EXPECT_EQ(*written, text);

  IcsComponent copy = *tree;
  EXPECT_EQ(copy, *tree);
  IcsComponent* leaf = &copy;
  while (!leaf->children.empty()) leaf = &leaf->children[0];
  // Adds an empty entry at the deepest level, so the comparison must reach the bottom to see a
  // difference.
  leaf->props["Y"];
  EXPECT_FALSE(copy == *tree);

  copy = *tree;
  EXPECT_EQ(copy, *tree);
  copy = IcsComponent{};
  copy.children = std::move(tree->children);
  EXPECT_TRUE(tree->children.empty());
}

TEST(IcsComponent, AggregateInitialisation) {
  IcsComponent event{
      .name = "VEVENT",
      .props = {{"UID", {{.name = "UID", .params = {}, .value = "1"}}}},
      .children = {{"VALARM", {}, {}}},
  };
  EXPECT_EQ(Dump(event), "VEVENT[UID:1|VALARM[]]");
}

}  // namespace
}  // namespace orrery
