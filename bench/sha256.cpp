// File hashing speed: sys::FileSHA256Hex against coreutils' sha256sum over the same file.
// Prints both throughputs and their ratio (ours / sha256sum; above 1 is faster).
//   bench_sha256 [DIR] [MIB]   (default: the current directory, 256 MiB)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sys/crypto.hpp"

namespace {

// Returns the shortest of three rounds, so load that slows one round does not reach the result.
// The starting value of 1e9 seconds lies far above a real round, so the first round replaces it.
double seconds(auto&& work) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    work();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  long mib = argc > 2 ? std::atol(argv[2]) : 256;
  std::string path = dir + "/bench-sha256.data";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }
  std::string block(1 << 20, '\0');
  // Mixes the index so that the bytes vary through the block: i = 0 gives 0, and i = 1 gives
  // 2654435761 >> 13 = 324027, whose low byte is 187.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (long i = 0; i < mib; ++i) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
  }
  ::close(fd);

  std::string ours, theirs;
  // A failed hash becomes "error", which cannot equal 64 hex digits or the empty string, so the
  // comparison below catches it.
  double t_ours = seconds([&] { ours = harbex::sys::FileSHA256Hex(path).value_or("error"); });
  double t_theirs = seconds([&] {
    std::string command = "sha256sum " + path;
    FILE* p = ::popen(command.c_str(), "r");
    char out[65] = {0};
    if (p && std::fread(out, 1, 64, p) == 64) theirs = out;
    if (p) ::pclose(p);
  });
  ::unlink(path.c_str());
  if (ours != theirs) {
    std::fprintf(stderr, "digests differ: %s vs %s\n", ours.c_str(), theirs.c_str());
    return 1;
  }
  // The size cancels out of the ratio, so it is theirs over ours: 0.5 s against 1.0 s gives 2.00.
  std::printf("FileSHA256Hex %.0f MiB/s, sha256sum %.0f MiB/s, ratio %.2f\n", mib / t_ours,
              mib / t_theirs, t_theirs / t_ours);
  return 0;
}
