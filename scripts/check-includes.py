#!/usr/bin/env python3
"""Checks which way the code's #include lines point, like a dependency-rules file.

Usage: check-includes.py [SOURCE_ROOT]   (default: the repository this script lives in)

Every source and header of apps/desktop-app belongs to a unit: a folder of library sources (base,
platform, shell, the agent's subsystems, the file observer) or the tests of one (<unit>/tests, or
agent/tests/<subsystem>). A unit may include the units its rule names; the tests of a unit may
include what the unit may, the tests of those units, the agent's shared test support and testing/.
A quoted include is found the way the compiler finds it (beside the includer first) and judged by
where the file lies. The operating system's headers (<windows.h> and the rest of the Windows SDK,
POSIX and Linux headers) are included only by platform/, shell/, testing/ and files named
*_win / *_linux, and by the few files listed in OS_HEADER_EXCEPTIONS. Prints every offending line
and exits 1 when there is one.
"""
import pathlib
import re
import sys

# The agent's layers and the ones each may include, lowest first; the file observer beside them.
ALLOWED = {
    "base": {"base"},
    "platform": {"base", "platform"},
    "shell": {"base", "platform", "shell"},
    "core": {"base", "platform", "shell", "core"},
    "trust": {"base", "platform", "shell", "core", "trust"},
    "sidecar": {"base", "platform", "shell", "core", "trust", "sidecar"},
    "guard": {"base", "platform", "shell", "core", "trust", "sidecar", "guard"},
    "mcp": {"base", "platform", "shell", "core", "trust", "mcp"},
    "app": {"base", "platform", "shell", "core", "trust", "sidecar", "guard", "mcp", "app"},
    "file-observer": {"base", "platform", "file-observer"},
}

WHY = {
    "base": "base/ includes nothing of ours",
    "platform": "platform/ includes only base/",
    "shell": "shell/ includes only base/ and platform/",
    "core": "core/ includes only base/, platform/, shell/ and core/",
    "trust": "trust/ includes no sidecar/, guard/, mcp/ or app/ header",
    "sidecar": "sidecar/ includes no guard/, mcp/ or app/ header",
    "guard": "guard/ includes no mcp/ or app/ header",
    "mcp": "mcp/ includes no app/, sidecar/ or guard/ header",
    "app": "app/ includes the agent and what lies below it",
    "file-observer": "file-observer/ includes only base/ and platform/",
    "support": "the agent's shared test support includes only what core/ may, and testing/",
}

# The agent's shared test doubles serve the tests of every subsystem, core's among them.
SUPPORT = "support"
TESTING = "testing"

# The tests of these units may include the shared test support.
AGENT_LAYERS = {"core", "trust", "sidecar", "guard", "mcp", "app"}

# Headers of the operating system: the Windows SDK's, and POSIX's and Linux's. The C and C++
# standard headers, compiler intrinsics and third-party libraries are not among them.
WINDOWS_HEADERS = {
    "windows.h", "winsock2.h", "ws2tcpip.h", "winbase.h", "winuser.h", "winnt.h", "winerror.h",
    "winreg.h", "winternl.h", "winhttp.h", "wininet.h", "wincrypt.h", "wincred.h", "winsvc.h",
    "winioctl.h", "wtsapi32.h", "bcrypt.h", "ncrypt.h", "dpapi.h", "sddl.h", "aclapi.h",
    "accctrl.h", "userenv.h", "lmcons.h", "shlobj.h", "shlobj_core.h", "shellapi.h", "shlwapi.h",
    "shobjidl.h", "shobjidl_core.h", "knownfolders.h", "objbase.h", "combaseapi.h", "ole2.h",
    "oleauto.h", "oleacc.h", "objidl.h", "propvarutil.h", "propkey.h", "commctrl.h", "commdlg.h",
    "dwmapi.h", "uiautomation.h", "uiautomationclient.h", "tlhelp32.h", "psapi.h", "processthreadsapi.h",
    "synchapi.h", "handleapi.h", "fileapi.h", "libloaderapi.h", "errhandlingapi.h", "evntrace.h",
    "evntcons.h", "evntprov.h", "tdh.h", "wmistr.h", "softpub.h", "wintrust.h", "mscat.h",
    "appmodel.h", "versionhelpers.h", "ntstatus.h", "iphlpapi.h", "mswsock.h", "webview2.h",
    "io.h", "direct.h", "process.h", "conio.h", "share.h",
}
WINDOWS_FOLDERS = ("wrl/", "wil/", "winrt/")
POSIX_HEADERS = {
    "unistd.h", "fcntl.h", "dirent.h", "pthread.h", "signal.h", "dlfcn.h", "poll.h", "termios.h",
    "pwd.h", "grp.h", "spawn.h", "sched.h", "semaphore.h", "syslog.h", "netdb.h", "ifaddrs.h",
    "utime.h", "utmp.h", "glob.h", "fnmatch.h", "libgen.h", "ftw.h", "mqueue.h", "aio.h",
    "strings.h", "wordexp.h", "langinfo.h", "iconv.h", "execinfo.h", "link.h", "elf.h", "err.h",
    "error.h", "features.h", "paths.h", "sysexits.h", "mntent.h", "shadow.h",
}
POSIX_FOLDERS = ("sys/", "netinet/", "arpa/", "net/", "linux/", "asm/", "bits/", "X11/", "gio/", "glib/",
                 "gtk/", "gdk/", "webkit2/", "libnotify/", "libayatana-appindicator/", "libsecret/", "security/")
POSIX_PREFIXES = ("glib", "gio", "gtk", "gdk", "webkit", "libnotify")

# Files outside the OS folders that include OS headers, and why.
OS_HEADER_EXCEPTIONS = {
    "agent/tests/app/installed_agent.hpp":
        "the installed program's folders are made owner-only with chmod on Linux",
    "agent/tests/trust/mdm_provisioning_test.cpp":
        "makes a symbolic link with CreateSymbolicLinkW, which MinGW's std::filesystem cannot do unprivileged",
    "agent/tests/guard/app_blocker_test.cpp":
        "names its child program after the test's process id (getpid / _getpid)",
    "agent/tests/sidecar/sidecar_harness.hpp":
        "finds and ends the real sidecar process by its id, as an outside observer would",
    "agent/tests/sidecar/sidecar_state_dir_test.cpp":
        "reads the mode bits stat reports for the state directory and its secret",
    "agent/tests/mcp/mcp_scanner_test.cpp":
        "points APPDATA elsewhere for a test with the wide environment API",
    "agent/tests/mcp/mcp_safe_replace_test.cpp":
        "a forked child holds the file while the replacement runs",
}

# Files that include a unit their rule does not name, the units, and why.
INCLUDE_EXCEPTIONS = {
    "agent/src/app/test_hooks.cpp": ({TESTING},
        "built only into the test-hooks program, whose requests go to the fake control plane"),
}

# Folders whose files may include OS headers: the seams themselves and the test doubles.
OS_FOLDERS = ("platform/", "shell/", "testing/")

# The folders of apps/desktop-app that hold C++ (the front end's packages hold headers of their own).
FOLDERS = ("base", "platform", "shell", "agent", "file-observer", "testing")

QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ANGLED = re.compile(r'^\s*#\s*include\s+<([^>]+)>')
SUFFIXES = (".hpp", ".cpp", ".h")


def unit_of(relative):
    """The unit of a path relative to apps/desktop-app: (unit, is_test), or None outside the rules."""
    parts = relative.parts
    if not parts:
        return None
    top = parts[0]
    if top in ("base", "platform", "shell"):
        return (top, len(parts) > 1 and parts[1] == "tests")
    if top == "file-observer" and len(parts) > 1:
        return ("file-observer", parts[1] == "tests")
    if top == TESTING:
        return (TESTING, True)
    if top == "agent" and len(parts) > 2 and parts[1] == "src":
        # The process entry (lib.*, main.cpp) is assembled with the app.
        return (parts[2], False) if len(parts) > 3 else ("app", False)
    if top == "agent" and len(parts) > 2 and parts[1] == "tests":
        if parts[2] == SUPPORT:
            return (SUPPORT, True)
        # The entry's tests and the asset server run the whole program: the app's.
        return (parts[2], True) if len(parts) > 3 and parts[2] in AGENT_LAYERS else ("app", True)
    return None


def allowed_for(unit, is_test):
    """The units (name, is_test) a file of the unit may include."""
    if unit == SUPPORT:
        return {(u, False) for u in ALLOWED["core"]} | {(SUPPORT, True), (TESTING, True)}
    if unit == TESTING or unit not in ALLOWED:
        return None  # not held to a rule
    below = ALLOWED[unit]
    allowed = {(u, False) for u in below}
    if is_test:
        allowed |= {(u, True) for u in below} | {(TESTING, True)}
        if unit in AGENT_LAYERS:
            allowed.add((SUPPORT, True))
    return allowed


def resolve(include, includer, apps, root):
    """The file a quoted include names, searched as the build's include folders are."""
    for base in (includer.parent, apps, apps / "agent" / "src", apps / "file-observer" / "src", root):
        candidate = (base / include).resolve()
        if candidate.is_file():
            return candidate
    return None


def is_os_header(header):
    name = header.lower()
    if name in WINDOWS_HEADERS or name.startswith(WINDOWS_FOLDERS):
        return True
    return header in POSIX_HEADERS or header.startswith(POSIX_FOLDERS) or header.startswith(POSIX_PREFIXES)


def may_include_os_headers(relative):
    text = relative.as_posix()
    if text.startswith(OS_FOLDERS) or text in OS_HEADER_EXCEPTIONS:
        return True
    return relative.stem.endswith(("_win", "_linux"))


def check(root):
    apps = (root / "apps" / "desktop-app").resolve()
    failures = []
    paths = [path for folder in FOLDERS for path in (apps / folder).rglob("*")]
    for path in sorted(paths):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(apps)
        unit = unit_of(relative)
        if unit is None:
            continue
        allowed = allowed_for(*unit)
        where = path.relative_to(root)
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            angled = ANGLED.match(line)
            if angled:
                if is_os_header(angled.group(1)) and not may_include_os_headers(relative):
                    failures.append(f"{where}:{number}: {line.strip()}  (OS headers belong to platform/ and the "
                                    f"_win/_linux files)")
                continue
            quoted = QUOTED.match(line)
            if not quoted or allowed is None:
                continue
            target = resolve(quoted.group(1), path, apps, root)
            if target is None or not target.is_relative_to(apps):
                continue
            target_unit = unit_of(target.relative_to(apps))
            if target_unit is None or target_unit in allowed:
                continue
            if target_unit[0] in INCLUDE_EXCEPTIONS.get(relative.as_posix(), ((), ""))[0]:
                continue
            why = WHY[SUPPORT] if unit[0] == SUPPORT else WHY[unit[0]]
            if unit[1] and unit[0] != SUPPORT:
                why = f"its tests include what it may, their tests, the shared test support and testing/: {why}"
            failures.append(f"{where}:{number}: {line.strip()}  ({why})")
    return failures


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    failures = check(root.resolve())
    for failure in failures:
        print(failure)
    if failures:
        print(f"{len(failures)} include(s) point the wrong way.")
        return 1
    print("Every include points the allowed way.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
