#!/usr/bin/python3
"""Generates src/sys/unicode_tables.cpp from the Unicode character database.

The agent needs a handful of Unicode properties to treat text exactly as its peers do: which
runes are printable (letters, marks, numbers, punctuation, symbols), which are white space, the
simple upper/lower case mappings and the simple case-folding orbits. Those come from the data
files of the Debian package unicode-data (Unicode 15.0):

    tools/gen_unicode_tables.py [--ucd /usr/share/unicode] [--out src/sys/unicode_tables.cpp]

The output is committed; rerun the script only when moving to another Unicode version.
"""

import argparse
import os
import sys

PRINT_CATEGORIES = ("L", "M", "N", "P", "S")


def read_unicode_data(path):
    """Yields (code point, fields) for every assigned code point, expanding First/Last ranges."""
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 15:
                continue
            cp = int(fields[0], 16)
            name = fields[1]
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                for r in range(first, cp + 1):
                    yield r, fields
                first = None
                continue
            yield cp, fields


def read_property(path, prop):
    cps = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            span, name = [x.strip() for x in line.split(";")[:2]]
            if name != prop:
                continue
            if ".." in span:
                lo, hi = [int(x, 16) for x in span.split("..")]
            else:
                lo = hi = int(span, 16)
            cps.extend(range(lo, hi + 1))
    return sorted(cps)


def read_simple_folds(path):
    """Maps each code point to its simple case fold (statuses C and S)."""
    folds = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = [x.strip() for x in line.split(";")[:3]]
            if status in ("C", "S"):
                folds[int(code, 16)] = int(mapping, 16)
    return folds


def to_ranges(cps):
    ranges = []
    for cp in cps:
        if ranges and ranges[-1][1] + 1 == cp:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])
    return ranges


def case_ranges(lower, upper):
    """Compresses the mappings into (lo, hi, lower delta, upper delta, alternating) ranges.

    An alternating range holds upper-case runes at even offsets from lo and their lower-case
    partners at odd offsets, the common layout of the Latin and Cyrillic extension blocks.
    """
    cps = sorted(set(lower) | set(upper))

    def deltas(cp):
        return (lower.get(cp, cp) - cp, upper.get(cp, cp) - cp)

    out = []
    i = 0
    while i < len(cps):
        cp = cps[i]
        d = deltas(cp)
        j = i
        while j + 1 < len(cps) and cps[j + 1] == cps[j] + 1 and deltas(cps[j + 1]) == d:
            j += 1
        if j > i:
            out.append((cp, cps[j], d[0], d[1], False))
            i = j + 1
            continue
        # Try an alternating upper/lower run: contiguous pairs (upper, upper + 1).
        j = i
        while (
            j + 1 < len(cps)
            and cps[j] == cp + (j - i)
            and cps[j + 1] == cps[j] + 1
            and deltas(cps[j]) == (1, 0)
            and deltas(cps[j + 1]) == (0, -1)
        ):
            j += 2
        if j - i >= 4:
            out.append((cp, cp + (j - i) - 1, 0, 0, True))
            i = j
            continue
        out.append((cp, cp, d[0], d[1], False))
        i += 1
    return out


def fold_orbits(folds, lower, upper):
    """Orbit steps that the fallback (ToLower, else ToUpper) would not give by itself.

    The orbit of a rune is its class under simple case folding (statuses C and S), sorted and
    walked cyclically; a rune outside every class is alone in its orbit.
    """
    classes = {}
    for cp, target in folds.items():
        classes.setdefault(target, {target}).add(cp)
    pairs = []
    for members in classes.values():
        orbit = sorted(members)
        for k, r in enumerate(orbit):
            nxt = orbit[(k + 1) % len(orbit)]
            fallback = lower.get(r, r)
            if fallback == r:
                fallback = upper.get(r, r)
            if nxt != fallback:
                pairs.append((r, nxt))
    # A rune with a case mapping but no folding (U+0130, U+0131) folds only to itself.
    folded = set(folds) | set(folds.values())
    for r in sorted((set(lower) | set(upper)) - folded):
        if lower.get(r, r) != r or upper.get(r, r) != r:
            pairs.append((r, r))
    return sorted(pairs)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--ucd", default="/usr/share/unicode")
    parser.add_argument("--out", default=os.path.join(here, "..", "src", "sys", "unicode_tables.cpp"))
    args = parser.parse_args()

    printable = []
    lower, upper = {}, {}
    for cp, fields in read_unicode_data(os.path.join(args.ucd, "UnicodeData.txt")):
        if fields[2][0] in PRINT_CATEGORIES:
            printable.append(cp)
        if fields[12]:
            upper[cp] = int(fields[12], 16)
        if fields[13]:
            lower[cp] = int(fields[13], 16)
    printable = sorted(set(printable) | {0x20})
    space = read_property(os.path.join(args.ucd, "PropList.txt"), "White_Space")
    folds = read_simple_folds(os.path.join(args.ucd, "CaseFolding.txt"))

    with open(os.path.join(args.ucd, "DerivedAge.txt"), encoding="utf-8") as f:
        version = f.readline().strip().lstrip("# ").replace("DerivedAge-", "").replace(".txt", "")

    lines = [
        "// Generated by tools/gen_unicode_tables.py from the Unicode character database "
        f"{version}. Do not edit.",
        '#include "sys/unicode_tables.hpp"',
        "",
        "namespace harbex::sys::unicode {",
        "namespace {",
        "",
        "// clang-format off",
    ]

    def emit(name, ctype, rows, per_line):
        lines.append(f"constexpr {ctype} {name}[] = {{")
        for k in range(0, len(rows), per_line):
            lines.append("    " + " ".join(rows[k : k + per_line]))
        lines.append("};")
        lines.append("")

    emit("kPrintData", "Range", [f"{{0x{lo:X}, 0x{hi:X}}}," for lo, hi in to_ranges(printable)], 5)
    emit("kSpaceData", "Range", [f"{{0x{lo:X}, 0x{hi:X}}}," for lo, hi in to_ranges(space)], 5)
    emit(
        "kCaseData",
        "CaseRange",
        [
            f"{{0x{lo:X}, 0x{hi:X}, {dl}, {du}, {'true' if alt else 'false'}}},"
            for lo, hi, dl, du, alt in case_ranges(lower, upper)
        ],
        3,
    )
    emit("kFoldData", "FoldPair", [f"{{0x{a:X}, 0x{b:X}}}," for a, b in fold_orbits(folds, lower, upper)], 5)
    lines += [
        "// clang-format on",
        "}  // namespace",
        "",
        "const std::span<const Range> kPrint(kPrintData);",
        "const std::span<const Range> kWhiteSpace(kSpaceData);",
        "const std::span<const CaseRange> kCase(kCaseData);",
        "const std::span<const FoldPair> kFoldOrbit(kFoldData);",
        "",
        "}  // namespace harbex::sys::unicode",
        "",
    ]
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
