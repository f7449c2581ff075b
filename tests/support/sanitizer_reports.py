"""The report directory of a sanitized build (ctest fixture around the tests).

    sanitizer_reports.py setup DIR   empty it; anyone may add a report (mode 1733: a test's
                                     program running as nobody too), nobody may read another's
    sanitizer_reports.py check DIR   print every report and fail when there is one
"""

import os
import shutil
import sys


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "setup":
        shutil.rmtree(path, ignore_errors=True)
        os.mkdir(path)
        os.chmod(path, 0o1733)
        return 0
    reports = sorted(os.listdir(path)) if os.path.isdir(path) else []
    for name in reports:
        with open(os.path.join(path, name), errors="replace") as f:
            print(f"==== {name}\n{f.read()}")
    if reports:
        print(f"{len(reports)} sanitizer report(s) in {path}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
