"""The Windows shell repair commands as Linux answers them."""

import os
import subprocess
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402

UNAVAILABLE = "Windows Explorer shell repair is unavailable on this platform\n"
NO_ARGUMENTS = "Windows shell repair commands accept no flags or extra arguments\n"


def not_started(operation):
    return ('{"outcome":"not_started","operation":"%s","mutation_started":false,'
            '"reason":"signed_service_phase_required"}\n' % operation)


class WindowsShellRepair(sandbox.SandboxTest):
    def check(self, args, code, out, err, stdin=b""):
        r = self.agent(args, stdin=stdin)
        self.assertEqual((r.code, r.out, r.err), (code, out, err), r)

    def test_terminate_and_start_answer_not_started_on_one_line(self):
        identity = b'{"windowHandle": "0x1"}' * 1000  # whatever is on standard input is ignored
        for command, operation in (("windows-shell-repair-terminate", "terminate_primary_shell"),
                                   ("windows-shell-repair-start", "start_primary_shell")):
            for stdin in (b"", identity):
                with self.subTest(command=command, stdin=len(stdin)):
                    self.check([command], 0, not_started(operation), "", stdin=stdin)

    def test_start_never_reads_standard_input(self):
        # A pipe whose writer stays open would block any read; the command must not wait on it.
        read_end, write_end = os.pipe()
        try:
            p = subprocess.run([sandbox.AGENT, "windows-shell-repair-start"], stdin=read_end,
                               capture_output=True, env=sandbox.base_env(), timeout=20)
        finally:
            os.close(read_end)
            os.close(write_end)
        self.assertEqual((p.returncode, p.stdout.decode()), (0, not_started("start_primary_shell")))

    def test_observe_is_unavailable(self):
        self.check(["windows-shell-repair-observe"], 1, "", UNAVAILABLE)

    def test_claimed_calls_that_fail_with_status_one(self):
        cases = [
            (["windows-shell-repair-observe", "extra"], NO_ARGUMENTS),
            (["windows-shell-repair-start", "--dry-run"], NO_ARGUMENTS),
            (["windows-shell-repair-terminate", ""], NO_ARGUMENTS),
            # More arguments are refused before the name is looked at.
            (["windows-shell-repair-bogus", "-h"], NO_ARGUMENTS),
            (["windows-shell-repair-"], 'unknown Windows shell repair command "windows-shell-repair-"\n'),
            (["windows-shell-repair-Start"],
             'unknown Windows shell repair command "windows-shell-repair-Start"\n'),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.check(args, 1, "", err)

    def test_names_the_pre_dispatch_does_not_claim_go_to_ordinary_parsing(self):
        self.check(["windows-shell-repair"], 2, "",
                   'unknown Harbex host command "windows-shell-repair"\n')
        self.check(["Windows-shell-repair-start"], 2, "",
                   'unknown Harbex host command "Windows-shell-repair-start"\n')


if __name__ == "__main__":
    sandbox.main()
