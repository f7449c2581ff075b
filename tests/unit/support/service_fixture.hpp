// A fixture for the service and systemd tests: a fresh directory and clean variables (see
// TempEnvTest), files written into it, and a systemctl that answers every call the same way.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_env_fixture.hpp"

namespace harbex::testing {

class ServiceTest : public TempEnvTest {
 protected:
  ServiceTest()
      : TempEnvTest({"HARBEX_HOST_INSTALL_ROOT", "HARBEX_SYSTEMCTL", "HARBEX_STATE_ROOT",
                     "HARBEX_CONFIG", "TOVREL_CONFIG", "HARBEX_RUNTIME_ATTESTATION_ROOT",
                     "HARBEX_SYSTEMD_UNIT_DIR", "HARBEX_SYSTEMD_RUNTIME_UNIT_DIR",
                     "HARBEX_FAKE_SYSTEMCTL_STATE", "HARBEX_FAKE_SYSTEMCTL_FAIL",
                     "HARBEX_FAKE_SYSTEMCTL_HANG", "HARBEX_FAKE_SYSTEMCTL_KILL_CALLER"}) {}

  std::string writeFile(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string p = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

  // A systemctl that prints `output` and exits with `code`, whatever it is asked.
  void fakeSystemctl(const std::string& output, int code) {
    writeFile("out.txt", output);
    std::string script = writeFile("systemctl",
                                   "#!/bin/sh\ncat " + dir_ + "/out.txt\necho \"$@\" > " + dir_ +
                                       "/args.txt\nexit " + std::to_string(code) + "\n",
                                   0755);
    ::setenv("HARBEX_SYSTEMCTL", script.c_str(), 1);
  }

  // The stand-in systemctl of the command-line tests (tests/support/standins/fake_systemctl.py),
  // its state and both unit directories in this test's directory: "units" and "run-units".
  void useStandinSystemctl() {
    const std::string support = HARBEX_TEST_SUPPORT_DIR;
    ::setenv("HARBEX_SYSTEMCTL", (support + "/fake_systemctl.py").c_str(), 1);
    ::setenv("HARBEX_FAKE_SYSTEMCTL_STATE", (dir_ + "/systemctl").c_str(), 1);
    ::setenv("HARBEX_SYSTEMD_UNIT_DIR", (dir_ + "/units").c_str(), 1);
    ::setenv("HARBEX_SYSTEMD_RUNTIME_UNIT_DIR", (dir_ + "/run-units").c_str(), 1);
  }
  // The stand-in's calls so far, one argv (as JSON text) per entry.
  std::vector<std::string> standinCalls() {
    std::ifstream in(dir_ + "/systemctl/calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

}  // namespace harbex::testing
