"""The command line: command word, the shared flag set, and the failure table of the entry."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import sandbox  # noqa: E402

COMMANDS_OUTPUT = """{
  "commands": [
    "run",
    "status",
    "reconcile",
    "reconcile-host-state",
    "bootstrap",
    "fresh-enroll",
    "install-host",
    "activate-host",
    "abort-linux-activation",
    "abort-linux-fresh-install",
    "prepare-linux-unregistered-install",
    "abort-linux-unregistered-install",
    "rollback-host",
    "update-transaction",
    "register-service",
    "unregister-service",
    "service-status",
    "commands",
    "linux-native-policy-preflight",
    "linux-native-policy-prepare",
    "linux-native-policy-finalize",
    "linux-native-policy-recover",
    "linux-native-policy-recover-preactivation",
    "linux-native-policy-uninstall-capture",
    "linux-native-policy-uninstall-complete",
    "linux-native-policy-uninstall-resume-complete",
    "linux-native-policy-uninstall-finalize",
    "windows-shell-repair-observe",
    "windows-shell-repair-terminate",
    "windows-shell-repair-start"
  ],
  "schema": 1
}
"""

# The listing after "Usage of <command>:"; the base-url default is the build's enrollment origin.
FLAG_LISTING = """  -activation-delay-ms int
    \tdelay before updater service cuts over the live host (default 5000)
  -agent-home string
    \tabsolute home directory of the interactive enrollment user
  -agent-user string
    \toriginal interactive Windows user for fresh enrollment
  -agent-version string
    \tagent version reported during fresh enrollment
  -allow-unsigned-canary
    \tINTERNAL CANARY ONLY: bypass Authenticode verification
  -base-url string
    \tHarbex HTTPS origin for fresh enrollment (default "https://app.harbex.com")
  -bundle-sha256 string
    \tverified Linux release archive SHA-256
  -claim-token string
    \toptional account-bound enrollment claim
  -config string
    \tpersisted enrolled ProgramData agent.json binding
  -device-name string
    \tdevice display name for fresh enrollment
  -dry-run
    \treport convergence without writing durable state
  -expected-sha256 string
    \trequired SHA-256 for native host installation
  -install-profile string
    \tfresh enrollment profile (default "standard")
  -recovery-artifact-sha256 string
    \tsigned release archive SHA-256
  -recovery-artifact-size uint
    \tsigned release archive size
  -recovery-checkpoint string
    \ttrusted Standard release anti-replay checkpoint
  -recovery-envelope string
    \tsigned release envelope for explicit pre-activation recovery
  -recovery-installer-sha256 string
    \tsigned installer SHA-256
  -recovery-installer-size uint
    \tsigned installer size
  -recovery-pinned-spki string
    \tpinned release-key SPKI SHA-256
  -recovery-public-key string
    \ttrusted Linux release public key
  -recovery-sequence uint
    \tsigned Standard release sequence
  -recovery-source-commit string
    \tsigned source commit
  -recovery-verifier string
    \ttrusted Linux release-envelope verifier
  -recovery-version string
    \tsigned release version
  -release-sequence uint
    \tmonotonic native host release sequence
  -release-version string
    \tnative host release version
  -require-native-policy-predecessor
    \trequire observed explicit native policy for existing Linux enrollment
  -restore-admitted-active
    \trepair only the exact already-admitted active host without lowering high-water
  -runtime-transaction-helper string
    \timmutable Linux installer transaction helper
  -runtime-transaction-id string
    \tLinux installer transaction UUID
  -runtime-transaction-root string
    \tLinux installer transaction profile root
  -service-executable string
    \tservice executable path for registration; defaults to this binary
  -source string
    \tsource executable for native host installation; defaults to this binary
  -wait-for-pid int
    \twait for predecessor PID before taking endpoint ownership
"""

CONFIG_REFUSED = "--config is supported only by the Windows native host\n"


def usage(command):
    return f"Usage of {command}:\n" + FLAG_LISTING


class CommandLine(sandbox.SandboxTest):
    def check(self, args, code, err, out="", env=None):
        r = self.agent(args, env=env)
        self.assertEqual((r.code, r.err, r.out), (code, err, out), r)
        return r

    def test_commands_prints_the_table_byte_for_byte_and_writes_nothing(self):
        before = sandbox.snapshot()
        r = self.check(["commands"], 0, "", COMMANDS_OUTPUT)
        self.assertEqual(r.stdout, COMMANDS_OUTPUT.encode())
        self.assertEqual(sandbox.snapshot(), before)

    def test_help_prints_the_whole_usage_listing_and_exits_zero(self):
        for args in (["commands", "-h"], ["commands", "--help"], ["commands", "-help"],
                     ["commands", "-dry-run", "-h", "--bogus"]):
            with self.subTest(args=args):
                self.check(args, 0, usage("commands"))
        # A leading flag means "run", and the flag set is named after it.
        self.check(["-h"], 0, usage("run"))

    def test_flag_errors_print_one_complaint_then_the_usage_and_exit_two(self):
        cases = [
            (["commands", "--bogus"], "flag provided but not defined: -bogus"),
            (["commands", "-wait-for-pid"], "flag needs an argument: -wait-for-pid"),
            (["status", "-release-sequence=x"],
             'invalid value "x" for flag -release-sequence: parse error'),
            (["status", "-wait-for-pid", "99999999999999999999"],
             'invalid value "99999999999999999999" for flag -wait-for-pid: value out of range'),
            (["commands", "-dry-run=maybe"], 'invalid boolean value "maybe" for -dry-run: parse error'),
            (["commands", "---x"], "bad flag syntax: ---x"),
            # Flags are parsed before a command finds out whether it is built.
            (["linux-native-policy-uninstall-finalize", "--bogus"],
             "flag provided but not defined: -bogus"),
        ]
        for args, complaint in cases:
            with self.subTest(args=args):
                self.check(args, 2, complaint + "\n" + usage(args[0]))
        self.check(["--bogus"], 2, "flag provided but not defined: -bogus\n" + usage("run"))

    def test_unknown_command_words_exit_two_with_the_word_quoted(self):
        cases = [
            (["Status"], '"Status"'),
            ([""], '""'),
            (["windows-shell-repair"], '"windows-shell-repair"'),
            (["bogus", "--dry-run"], '"bogus"'),
            ([b"caf\xc3\xa9\xff\t"], '"café\\xff\\t"'),
        ]
        for args, quoted in cases:
            with self.subTest(args=args):
                self.check(args, 2, f"unknown Harbex host command {quoted}\n")

    def test_non_empty_config_is_refused_before_anything_else(self):
        for args in (["commands", "--config=x"], ["status", "-config", "/etc/harbex/agent.json"],
                     ["--config=x", "--dry-run"], ["install-host", "-config=x"],
                     ["reconcile-host-state", "--config", "x", "--release-sequence=3"]):
            with self.subTest(args=args):
                self.check(args, 1, CONFIG_REFUSED)
        self.check(["commands", "--config="], 0, "", COMMANDS_OUTPUT)

    def test_parsing_stops_at_the_first_non_flag_and_unread_flags_are_ignored(self):
        for args in (["commands", "extra", "--bogus", "--config=x"],
                     ["commands", "--", "--bogus"],
                     ["commands", "-", "--config=x"],
                     ["commands", "--release-sequence=3", "-wait-for-pid", "0x10", "-dry-run"]):
            with self.subTest(args=args):
                self.check(args, 0, "", COMMANDS_OUTPUT)

    def test_reconcile_host_state_always_fails_on_linux(self):
        self.check(["reconcile-host-state"], 1,
                   "host-state reconciliation is currently supported only on Windows\n")
        self.check(["reconcile-host-state", "--release-sequence=3"], 1,
                   "sequence-bound host reconciliation is Windows-only\n")
        # Nothing durable is done, so a kill anywhere leaves nothing to resume: the crash shim
        # counts no write at all.
        before = sandbox.snapshot()
        for args in (["reconcile-host-state"], ["reconcile-host-state", "--release-sequence=3"]):
            r, lines = crash.durable_calls(lambda: None, lambda env: self.agent(args, env=env))
            self.assertEqual((r.code, lines), (1, []), r)
        self.assertEqual(sandbox.snapshot(), before)

    def test_update_transaction_outside_the_updater_service(self):
        refused = "update-transaction must run under the Harbex updater service\n"
        for value in (None, "", "true", " 1", "1\n"):
            with self.subTest(value=value):
                self.check(["update-transaction", "--expected-sha256=" + "a" * 64], 1, refused,
                           env={"HARBEX_UPDATE_TRANSACTION": value})

    def test_uninstall_finalize_without_a_configuration_changes_nothing(self):
        before = sandbox.snapshot()
        self.check(["linux-native-policy-uninstall-finalize"], 1,
                   "no Harbex agent config found\n")
        self.assertEqual(sandbox.snapshot(), before)

    def test_uninstall_finalize_with_no_lifecycle_pending_answers_so_and_changes_nothing(self):
        sandbox.write("/etc/harbex/agent.json",
                      '{"device_id":"device-1","device_token":"t"}', mode=0o600)
        before = sandbox.snapshot()
        self.check(["linux-native-policy-uninstall-finalize"], 0, "",
                   '{\n  "schema": 1,\n  "status": "no_pending_lifecycle"\n}\n')
        self.assertEqual(sandbox.snapshot(), before)


if __name__ == "__main__":
    sandbox.main()
