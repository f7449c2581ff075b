#include "sys/proc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sys/text.hpp"

namespace harbex::sys::proc {
namespace {

// The fields after the command name of a real stat line, from state (field 3) to start time
// (field 22) and a few beyond it.
constexpr std::string_view kTail =
    " S 4242 4242 4242 0 -1 4194560 1234 0 0 0 10 20 0 0 20 0 1 0 987654321 12345 67 999";

TEST(ProcStat, FieldsAreTakenAfterTheLastParenthesis) {
  struct Case {
    std::string comm;
  } cases[] = {{"(sleep)"}, {"(a) b)"}, {"( ) ) )"}, {"(x\ty (z)"}, {"()"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comm);
    auto stat = ParseStat("1234 " + c.comm + std::string(kTail));
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->state, "S");
    EXPECT_EQ(stat->ppid, 4242);
    EXPECT_EQ(stat->start_ticks, "987654321");
  }
}

TEST(ProcStat, FaultsAreTold) {
  auto no_command = ParseStat("1234 sleep S 1 2 3");
  ASSERT_FALSE(no_command.has_value());
  EXPECT_EQ(no_command.error().fault, StatFault::kNoCommand);

  // Nineteen fields after ")": the start time is missing.
  auto short_line = ParseStat("1234 (sleep) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0");
  ASSERT_FALSE(short_line.has_value());
  EXPECT_EQ(short_line.error().fault, StatFault::kShort);

  auto bad_parent = ParseStat("1234 (sleep) S x1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77");
  ASSERT_FALSE(bad_parent.has_value());
  EXPECT_EQ(bad_parent.error().fault, StatFault::kBadParent);
  EXPECT_EQ(bad_parent.error().cause.Message(), "strconv.Atoi: parsing \"x1\": invalid syntax");
}

TEST(ProcStat, ThisProcessReadsBack) {
  auto text = ReadStat(::getpid());
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  auto stat = ParseStat(*text);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->ppid, ::getppid());
  EXPECT_TRUE(ParseUintDecimal(stat->start_ticks).has_value());
  // A pid that cannot exist keeps its "does not exist" error.
  auto gone = ReadStat(1LL << 40);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().IsNotExist());
}

TEST(ProcStatus, TheFirstIdLinesAreTakenAsWritten) {
  const StatusIds ids = ParseStatusIds(
      "Name:\tnode\nUid:\t1000\t1001\t1002\t1003\nGid:\t50 50\t50  x\nUid:\t0\t0\t0\t0\n");
  ASSERT_TRUE(ids.uid.has_value());
  EXPECT_EQ(*ids.uid, (std::vector<std::string>{"1000", "1001", "1002", "1003"}));
  ASSERT_TRUE(ids.gid.has_value());
  EXPECT_EQ(*ids.gid, (std::vector<std::string>{"50", "50", "50", "x"}));
  // A line that is only the key has no fields; a text without the key has no line at all.
  EXPECT_EQ(ParseStatusIds("Uid:\n").uid, std::vector<std::string>{});
  EXPECT_FALSE(ParseStatusIds("Name:\tnode\n").gid.has_value());
  // A key must begin its line.
  EXPECT_FALSE(ParseStatusIds("XUid:\t1 1 1 1\n").uid.has_value());
}

TEST(ProcStatus, ThisProcessReadsBack) {
  auto text = ReadStatus(::getpid());
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  const StatusIds ids = ParseStatusIds(*text);
  ASSERT_TRUE(ids.uid.has_value());
  ASSERT_EQ(ids.uid->size(), 4u);
  EXPECT_EQ((*ids.uid)[0], std::to_string(::getuid()));
  EXPECT_EQ((*ids.uid)[1], std::to_string(::geteuid()));
  ASSERT_TRUE(ids.gid.has_value());
  EXPECT_EQ((*ids.gid)[0], std::to_string(::getgid()));
  auto gone = ReadStatus(1LL << 40);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().IsNotExist());
}

TEST(ProcBootID, FormAndLiveValue) {
  EXPECT_TRUE(IsBootID("0f9c6a2e-1b3d-4c5e-8f70-a1b2c3d4e5f6"));
  for (std::string_view bad :
       {"0F9C6A2E-1B3D-4C5E-8F70-A1B2C3D4E5F6", "0f9c6a2e-1b3d-4c5e-8f70-a1b2c3d4e5f", "",
        "0f9c6a2e1b3d4c5e8f70a1b2c3d4e5f6", "0f9c6a2e-1b3d-4c5e-8f70-a1b2c3d4e5f6\n",
        "0f9c6a2e-1b3d-4c5e-8f70_a1b2c3d4e5f6", "0f9c6a2e-1b3d-4c5e-8f70-a1b2c3d4e5g6"}) {
    EXPECT_FALSE(IsBootID(bad)) << bad;
  }
  auto live = ReadBootID();
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(IsBootID(TrimSpace(*live))) << *live;
}

}  // namespace
}  // namespace harbex::sys::proc
