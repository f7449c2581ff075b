#include "sys/resident.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

namespace harbex::sys {
namespace {

// Resident KiB of this process's private read-execute mappings, and of everything.
struct Resident {
  long code = 0, total = 0;
};

Resident resident() {
  std::ifstream smaps("/proc/self/smaps");
  std::regex header(R"(^[0-9a-f]+-[0-9a-f]+ (\S+) )");
  Resident r;
  bool code = false;
  for (std::string line; std::getline(smaps, line);) {
    std::smatch m;
    if (std::regex_search(line, m, header)) {
      code = m[1] == "r-xp";
    } else if (line.starts_with("Rss:")) {
      long kib = std::stol(line.substr(4));
      r.total += kib;
      if (code) r.code += kib;
    }
  }
  return r;
}

int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

TEST(DropResidentCode, GivesBackCodePagesAndTheProgramRunsOn) {
  Resident before = resident();
  ASSERT_GT(before.code, 0);
  size_t dropped = DropResidentCode();
  Resident after = resident();
  EXPECT_GT(dropped, 0u);
  // Reading smaps itself brings a little code back; most of it stays out.
  EXPECT_LT(after.code, before.code / 2) << before.code << " -> " << after.code;
  // Data survived and code faults back in from the page cache.
  static int written = 41;
  ++written;
  EXPECT_EQ(written, 42);
  EXPECT_EQ(fib(20), 6765);
  EXPECT_EQ(std::to_string(dropped).empty(), false);
}

}  // namespace
}  // namespace harbex::sys
