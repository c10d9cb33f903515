#!/usr/bin/env python3
"""Checks which way the code's #include lines point, like a dependency-rules file.

Usage: check-includes.py [SOURCE_ROOT]   (default: the repository this script lives in)

Each rule names a folder of library sources (tests are not held to it: they may reach what they
test with) and the folders of ours its files may include. A quoted include without a folder is a
file beside the includer. Prints every offending line and exits 1 when there is one.
"""
import pathlib
import re
import sys

# Folders of ours, as they appear at the start of a quoted include.
OURS = ("base", "platform", "shell", "core", "app", "trust", "sidecar", "guard", "mcp", "testing", "agent",
        "file-observer")

# (folder under apps/desktop-app, files it applies to, folders it may include, why)
RULES = [
    ("base", "*", {"base"}, "base/ includes nothing of ours"),
    ("platform", "*", {"base", "platform"}, "platform/ includes only base/"),
    ("shell", "*", {"base", "platform", "shell"}, "shell/ includes only base/ and platform/"),
    ("agent/src/core", "*.hpp", {"base", "platform", "shell", "core"},
     "core/ headers include only base/, platform/, shell/ and core/"),
    ("agent/src/trust", "*", {"base", "platform", "shell", "core", "trust"},
     "trust/ includes no protection/, mcp/ or app/ header"),
    ("agent/src/sidecar", "*", {"base", "platform", "shell", "core", "trust", "sidecar"},
     "sidecar/ includes no guard/, mcp/ or app/ header"),
    ("agent/src/guard", "*", {"base", "platform", "shell", "core", "trust", "sidecar", "guard"},
     "guard/ includes no mcp/ or app/ header"),
    ("agent/src/mcp", "*", {"base", "platform", "shell", "core", "trust", "mcp"},
     "mcp/ includes no app/, sidecar/ or guard/ header"),
    ("file-observer/src", "*", {"base", "platform", "file-observer"},
     "file-observer/ includes only base/ and platform/"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(include, including_rule_folder):
    first = include.split("/", 1)[0]
    if "/" not in include:
        return including_rule_folder
    return first if first in OURS else None


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    apps = root / "apps" / "desktop-app"
    failures = []
    for folder, pattern, allowed, why in RULES:
        base = apps / folder
        own = folder.rsplit("/", 1)[-1] if folder.startswith("agent/src/") else folder.split("/", 1)[0]
        for path in sorted(base.rglob(pattern)):
            if path.suffix not in (".hpp", ".cpp", ".h") or "tests" in path.relative_to(base).parts:
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = folder_of(match.group(1), own)
                if target is not None and target not in allowed:
                    failures.append(f"{path.relative_to(root)}:{number}: {line.strip()}  ({why})")
    for failure in failures:
        print(failure)
    if failures:
        print(f"{len(failures)} include(s) point the wrong way.")
        return 1
    print("Every include points the allowed way.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
