// A fixture for tests of code that reads the environment and the file system: each test gets
// a fresh directory and a clean set of the variables it names, both undone afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace harbex::testing {

class TempEnvTest : public ::testing::Test {
 protected:
  explicit TempEnvTest(std::initializer_list<const char*> vars) : vars_(vars) {}
  void SetUp() override {
    std::string tmpl = "/tmp/harbex-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (const char* name : vars_) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : vars_) ::unsetenv(name);
    std::filesystem::remove_all(dir_);
  }

  std::vector<const char*> vars_;
  std::string dir_;
};

}  // namespace harbex::testing
