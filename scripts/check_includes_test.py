#!/usr/bin/env python3
"""Runs check-includes.py on small trees of its own: one that follows every rule, and the same
tree with one wrong line added, in a source, a header, a test, the shared test support, or an
operating-system header outside the folders that may hold one.

Usage: check_includes_test.py   (unittest's own options apply)
"""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check-includes.py"

# A tree that follows the rules: each file with the lines it holds. It reaches every way an
# include may go: down the layers, to a file beside it, to a lower layer's tests, to the shared
# test support and testing/, and OS headers from platform/, shell/ and the _win/_linux files.
CLEAN = {
    "base/text.hpp": ["#include <string>"],
    "base/text.cpp": ['#include "base/text.hpp"', "#include <cpuid.h>"],
    "platform/console.hpp": ['#include "base/text.hpp"'],
    "platform/console_linux.cpp": ['#include "platform/console.hpp"', "#include <unistd.h>", "#include <sys/stat.h>"],
    "platform/console_win.cpp": ['#include "platform/console.hpp"', "#include <windows.h>", "#include <io.h>"],
    "shell/shell.hpp": ['#include "platform/console.hpp"'],
    "shell/gtk_shell.cpp": ['#include "shell/shell.hpp"', "#include <gtk/gtk.h>"],
    "agent/src/core/app_state.hpp": ['#include "shell/shell.hpp"'],
    "agent/src/core/status_signal.cpp": ['#include "core/app_state.hpp"'],
    "agent/src/trust/vault.hpp": ['#include "core/app_state.hpp"'],
    "agent/src/trust/vault.cpp": ['#include "vault.hpp"', '#include "platform/console.hpp"'],
    "agent/src/sidecar/supervisor.hpp": ['#include "trust/vault.hpp"'],
    "agent/src/guard/guard.hpp": ['#include "sidecar/supervisor.hpp"'],
    "agent/src/guard/guard.cpp": ['#include "guard/guard.hpp"'],
    "agent/src/guard/clipboard_watch_win.cpp": ['#include "guard/guard.hpp"', "#include <windows.h>"],
    "agent/src/mcp/scanner.hpp": ['#include "trust/vault.hpp"'],
    "agent/src/app/program.hpp": ['#include "mcp/scanner.hpp"', '#include "sidecar/supervisor.hpp"'],
    "agent/src/lib.cpp": ['#include "app/program.hpp"'],
    "agent/tests/support/fake_shell.hpp": ['#include "core/app_state.hpp"', '#include "testing/support/files.hpp"'],
    "agent/tests/trust/enrolment_fixture.hpp": ['#include "agent/tests/support/fake_shell.hpp"'],
    "agent/tests/trust/vault_test.cpp": ['#include "trust/vault.hpp"', '#include "enrolment_fixture.hpp"'],
    "agent/tests/sidecar/supervisor_test.cpp": ['#include "sidecar/supervisor.hpp"',
                                                '#include "../trust/enrolment_fixture.hpp"'],
    "agent/tests/sidecar/harness_test_linux.cpp": ['#include "sidecar/supervisor.hpp"', "#include <signal.h>"],
    "agent/tests/sidecar/harness.hpp": ['#include "sidecar/supervisor.hpp"'],
    "agent/tests/app/program_test.cpp": ['#include "app/program.hpp"', '#include "agent/tests/sidecar/harness.hpp"'],
    "agent/tests/app/wired_shell.hpp": ['#include "app/program.hpp"'],
    "agent/tests/entry_test.cpp": ['#include "lib.hpp"', '#include "agent/tests/app/wired_shell.hpp"'],
    "agent/src/lib.hpp": ['#include "app/program.hpp"'],
    "file-observer/src/service.hpp": ['#include "platform/console.hpp"'],
    "file-observer/src/trace_win.cpp": ['#include "service.hpp"', "#include <evntrace.h>"],
    "file-observer/tests/service_test.cpp": ['#include "service.hpp"', '#include "testing/support/files.hpp"'],
    "testing/support/files.hpp": ["#include <unistd.h>", '#include "trust/vault.hpp"'],
}

# One wrong line each: (what it shows, the file it is added to, the line).
WRONG = [
    ("a core source reaching the app", "agent/src/core/status_signal.cpp", '#include "app/program.hpp"'),
    ("a core header reaching trust", "agent/src/core/app_state.hpp", '#include "trust/vault.hpp"'),
    ("a trust header reaching mcp", "agent/src/trust/vault.hpp", '#include "mcp/scanner.hpp"'),
    ("a trust source reaching the sidecar", "agent/src/trust/vault.cpp", '#include "sidecar/supervisor.hpp"'),
    ("mcp reaching the guard", "agent/src/mcp/scanner.hpp", '#include "guard/guard.hpp"'),
    ("the sidecar reaching the guard from a file of one target", "agent/src/sidecar/supervisor_win.cpp",
     '#include "guard/guard.hpp"'),
    ("platform reaching the shell", "platform/console_linux.cpp", '#include "shell/shell.hpp"'),
    ("the shell reaching the agent", "shell/gtk_shell.cpp", '#include "core/app_state.hpp"'),
    ("base reaching platform", "base/text.cpp", '#include "platform/console.hpp"'),
    ("a trust test reaching the guard", "agent/tests/trust/vault_test.cpp", '#include "guard/guard.hpp"'),
    ("a sidecar test reaching the app's test support", "agent/tests/sidecar/supervisor_test.cpp",
     '#include "agent/tests/app/wired_shell.hpp"'),
    ("an mcp test reaching the sidecar's tests", "agent/tests/mcp/scanner_test.cpp",
     '#include "agent/tests/sidecar/harness.hpp"'),
    ("a test helper header reaching the app", "agent/tests/trust/enrolment_fixture.hpp", '#include "app/program.hpp"'),
    ("the shared test support reaching trust", "agent/tests/support/fake_shell.hpp", '#include "trust/vault.hpp"'),
    ("the file observer's tests reaching the agent", "file-observer/tests/service_test.cpp",
     '#include "trust/vault.hpp"'),
    ("<windows.h> in an agent source", "agent/src/guard/guard.cpp", "#include <windows.h>"),
    ("a Windows SDK header in a header, any case", "agent/src/app/program.hpp", "#include <ShlObj.h>"),
    ("a POSIX header in base", "base/text.hpp", "#include <sys/stat.h>"),
    ("a POSIX header in the process entry", "agent/src/lib.cpp", "#include <fcntl.h>"),
    ("a POSIX header in a test", "agent/tests/sidecar/supervisor_test.cpp", "#include <unistd.h>"),
    ("an X11 header in the file observer", "file-observer/src/service.hpp", "#include <X11/Xlib.h>"),
]


def make_tree(root, files):
    for name, lines in files.items():
        path = root / "apps" / "desktop-app" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def run_check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True, check=False)


class CheckIncludesTest(unittest.TestCase):
    def test_a_tree_that_follows_the_rules_passes(self):
        with tempfile.TemporaryDirectory() as folder:
            make_tree(pathlib.Path(folder), CLEAN)
            result = run_check(pathlib.Path(folder))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stdout.strip(), "Every include points the allowed way.")

    def test_each_wrong_line_is_refused_with_its_place(self):
        for what, name, line in WRONG:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                root = pathlib.Path(folder)
                files = {key: list(value) for key, value in CLEAN.items()}
                files.setdefault(name, []).append(line)
                make_tree(root, files)
                result = run_check(root)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                number = len(files[name])
                self.assertIn(f"apps/desktop-app/{name}:{number}: {line}", result.stdout)
                self.assertIn("1 include(s) point the wrong way.", result.stdout)


if __name__ == "__main__":
    unittest.main()
