// The entry of harbex-agent. (The command table and dispatch come next.)
#include <cstdio>

int main() {
  std::fputs("harbex-agent: not built yet\n", stderr);
  return 1;
}
