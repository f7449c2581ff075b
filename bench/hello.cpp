// The baseline for bench/startup: a plain C++ program from the same toolchain that prints one line.
#include <cstdio>

int main() {
  std::puts("{\"schema\": 1}");
  return 0;
}
