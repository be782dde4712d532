// Comparing boots fact by fact: sequences are aligned, so one extra or changed transaction is one
// difference; facts only one side has show with "-" on the other; sweep values expand as written.
#include <gtest/gtest.h>

#include "tools/boardsim/commands.h"
#include "tools/boardsim/compare.h"

namespace boardsim {
namespace {

Sequence Transactions(const std::vector<std::pair<std::string, std::string>>& items) {
  Sequence s{"SMBus transactions", {}};
  for (const auto& [what, detail] : items) s.items.push_back({what, detail});
  return s;
}

TEST(CompareFacts, SequencesAreAlignedNotShifted) {
  ReportFacts a, b;
  a.sequences.push_back(Transactions({{"w 0x00", "data 00"},
                                      {"w 0x2A", "data 01"},
                                      {"r 0x06", "data 30"},
                                      {"r 0x01", "data 28"}}));
  // B: one transaction more after the first, a different value in the third of A.
  b.sequences.push_back(Transactions({{"w 0x00", "data 00"},
                                      {"w 0x40", "data 01"},
                                      {"w 0x2A", "data 01"},
                                      {"r 0x06", "data 31"},
                                      {"r 0x01", "data 28"}}));
  std::vector<FactChange> changes = CompareFacts(a, b);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].name, "-/#2 w 0x40");
  EXPECT_EQ(changes[0].a, "-");
  EXPECT_EQ(changes[0].b, "data 01");
  EXPECT_EQ(changes[1].name, "#3/#4 r 0x06");
  EXPECT_EQ(changes[1].a, "data 30");
  EXPECT_EQ(changes[1].b, "data 31");

  // Removed at the end, and everything removed.
  b.sequences[0] = Transactions({{"w 0x00", "data 00"}});
  EXPECT_EQ(CompareFacts(a, b).size(), 3u);
  b.sequences[0] = Transactions({});
  changes = CompareFacts(a, b);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[3].name, "#4/- r 0x01");
  EXPECT_EQ(changes[3].b, "-");
}

TEST(CompareFacts, FactsByNameInOrder) {
  ReportFacts a, b;
  a.facts = {{"BoardInfoPpi", "MonitorLevelSet (offset 8)", "0x00"},
             {"GPIO registers", "0x480", "0x1"},
             {"mailbox", "0x4F6", "0x00"}};
  b.facts = {{"BoardInfoPpi", "MonitorLevelSet (offset 8)", "0x01"},
             {"GPIO registers", "0x480", "0x1"},
             {"config items", "item 0x00000001", "01 02"}};
  std::vector<FactChange> changes = CompareFacts(a, b);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].group, "BoardInfoPpi");
  EXPECT_EQ(changes[0].a, "0x00");
  EXPECT_EQ(changes[0].b, "0x01");
  EXPECT_EQ(changes[1].group, "mailbox");
  EXPECT_EQ(changes[1].b, "-");
  EXPECT_EQ(changes[2].group, "config items");
  EXPECT_EQ(changes[2].a, "-");
  EXPECT_EQ(ChangedGroups(changes),
            (std::vector<std::string>{"BoardInfoPpi", "mailbox", "config items"}));
  EXPECT_TRUE(CompareFacts(a, a).empty());
}

TEST(SweepValues, RangesListsAndWords) {
  struct Case {
    std::vector<std::string> tokens;
    std::vector<std::string> values;
  } cases[] = {
      {{"0..3"}, {"0", "1", "2", "3"}},       {{"0x10..0x12"}, {"16", "17", "18"}},
      {{"1,5", "7"}, {"1", "5", "7"}},        {{"80..81,90"}, {"80", "81", "90"}},
      {{"true", "false"}, {"true", "false"}}, {{"-2..0"}, {"-2", "-1", "0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandValues(c.tokens), c.values) << c.tokens[0];
  EXPECT_THROW(ExpandValues({"5..3"}), std::invalid_argument);
  EXPECT_THROW(ExpandValues({"0..200000"}), std::invalid_argument);
}

// Values are counted before any is kept: a range ending at the largest number stops there, one
// spanning every number is refused, and so are lists with no value at all.
TEST(SweepValues, EdgesOfTheNumbersAndEmptyLists) {
  EXPECT_EQ(ExpandValues({"9223372036854775806..9223372036854775807"}),
            (std::vector<std::string>{"9223372036854775806", "9223372036854775807"}));
  EXPECT_EQ(ExpandValues({"-9223372036854775808..-9223372036854775808"}),
            (std::vector<std::string>{"-9223372036854775808"}));
  for (std::vector<std::string> tokens :
       {std::vector<std::string>{"-9223372036854775808..9223372036854775807"},
        {"0..99999", "5"},  // 100001 values in all
        {""},
        {",,,"},
        {"", ","}}) {
    EXPECT_THROW(CountValues(tokens), std::invalid_argument) << tokens[0];
    EXPECT_THROW(ExpandValues(tokens), std::invalid_argument) << tokens[0];
  }
  EXPECT_EQ(CountValues({"0..99998", "x"}), 100000u);
}

}  // namespace
}  // namespace boardsim
