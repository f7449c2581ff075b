// Linked into every program of a sanitized build (HARBEX_SANITIZE): the options that make any
// finding fail the tests however the program was started. The sandbox gives the agent a clean
// environment, the stand-in systemctl starts services detached and a runtime child inherits
// only what the agent passes on, so the options travel in the program, not in ASAN_OPTIONS.
// A report goes to its own file in HARBEX_SANITIZER_REPORT_DIR (checked after the tests) and
// ends the program with status 86, which no command of the agent uses.
//
// LeakSanitizer cannot run under ptrace: a program started under strace or a debugger needs
// ASAN_OPTIONS=detect_leaks=0 in its environment (which adds to these defaults).

// Where the report goes and what makes it readable: one file per finding, "report.<pid>", and
// the symbolizer found at configure time (the sandbox's PATH does not reach it).
#ifdef HARBEX_SANITIZER_SYMBOLIZER
#define HARBEX_SYMBOLIZER ":external_symbolizer_path=" HARBEX_SANITIZER_SYMBOLIZER
#else
#define HARBEX_SYMBOLIZER ""
#endif
#define HARBEX_COMMON \
  "exitcode=86:log_path=" HARBEX_SANITIZER_REPORT_DIR "/report" HARBEX_SYMBOLIZER

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:"
         "check_initialization_order=1:strict_init_order=1:strict_string_checks=1:"
         "handle_abort=1:" HARBEX_COMMON;
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:" HARBEX_COMMON;
}

__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return HARBEX_COMMON;
}

}  // extern "C"
