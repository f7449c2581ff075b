// The flag parser with one flag of every kind the agent defines: the input is the argument
// list, NUL-separated. A parse either fails with a complaint (or asks for help) or leaves a
// suffix of the arguments unconsumed; the number readers agree with their own text form.
#include "sys/flags.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.hpp"

namespace sys = harbex::sys;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = harbex::fuzz::Pieces(harbex::fuzz::Text(data, size));
  bool dry_run = false;
  long long pid = 0, delay = 0;
  unsigned long long sequence = 0;
  std::string config, source;
  sys::FlagSet set("fuzz");
  set.Bool(&dry_run, "dry-run", false, "report convergence without writing durable state");
  set.Int(&pid, "wait-for-pid", 0, "wait for predecessor PID");
  set.Int64(&delay, "activation-delay-ms", 5000, "delay before the cut-over");
  set.Uint64(&sequence, "release-sequence", 0, "monotonic release sequence");
  set.String(&config, "config", "", "persisted binding");
  set.String(&source, "source", "", "source executable");

  sys::FlagError error;
  if (!set.Parse(args, error)) {
    HARBEX_FUZZ_CHECK(error.help || !error.message.empty(), "");
    (void)set.Usage();
    return 0;
  }
  const auto& rest = set.Args();
  HARBEX_FUZZ_CHECK(rest.size() <= args.size(), "");
  HARBEX_FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - rest.size()), "");

  for (const std::string& arg : args) {
    long long i = 0;
    if (sys::ParseGoInt64(arg, i) == sys::NumberError::kNone) {
      long long back = 0;
      HARBEX_FUZZ_CHECK(
          sys::ParseGoInt64(std::to_string(i), back) == sys::NumberError::kNone && back == i, arg);
    }
    unsigned long long u = 0;
    if (sys::ParseGoUint64(arg, u) == sys::NumberError::kNone) {
      unsigned long long back = 0;
      HARBEX_FUZZ_CHECK(
          sys::ParseGoUint64(std::to_string(u), back) == sys::NumberError::kNone && back == u, arg);
    }
    bool b = false;
    (void)sys::ParseGoBool(arg, b);
  }
  return 0;
}
