#!/usr/bin/env python3
"""Start-up overhead of the Windows proxy mode under Wine.

Usage: mcp_proxy_wine.py <Windows build folder> [starts]

The same measurement as mcp_bench's proxy rows, for the Windows programs: the time from just
before `wine <program>` is started to the first instruction of the fake runtime, which writes its
monotonic time at entry. Wine's monotonic clock is the host's CLOCK_MONOTONIC_RAW, so the stamp
and the start time here are on one clock. The reference is the fake runtime started directly
under Wine (Wine's own process start); the other side is the proxy host in front of it (copies of
both programs without debug information). The two
take turns; medians. Runs in the Wine prefix of scripts/wine-run.sh (TESSARYN_WINEPREFIX), whose
wineserver is started first and kept running, as the Windows tests do.
"""
import json
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    build = sys.argv[1]
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run(["bash", os.path.join(here, "..", "scripts", "wine-run.sh"), "--start"], check=True)
    cache = os.environ.get("TESSARYN_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.environ["HOME"], ".cache"), "tessaryn")
    env = dict(os.environ)
    env["WINEPREFIX"] = os.environ.get("TESSARYN_WINEPREFIX") or os.path.join(cache, "wineprefix")
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env.pop("DISPLAY", None)

    root = tempfile.mkdtemp(prefix="tessaryn-bench-proxy-wine-", dir=os.environ.get("TMPDIR", "/tmp"))
    try:
        app = os.path.join(root, "app")
        os.makedirs(app)
        runtime = os.path.join(app, "tessaryn-desktop-runtime.exe")
        host = os.path.join(app, "tessaryn-desktop.exe")
        shutil.copy(os.path.join(build, "bin", "tessaryn-fake-mcp-runtime.exe"), runtime)
        shutil.copy(os.path.join(build, "bin", "tessaryn-mcp-proxy-host.exe"), host)
        # Both without their debug information, as a program is installed: Wine reads the whole
        # file of a 130 MB debug build at every start, which would dominate the figure.
        subprocess.run(["x86_64-w64-mingw32-strip", runtime, host], check=True)
        script = b"j" * (1 << 20)  # the bundled agent script of 1 MiB, hashed on every start
        with open(os.path.join(app, "tessaryn-mcp-agent.cjs"), "wb") as f:
            f.write(script)
        with open(os.path.join(app, "mcp-agent-manifest.json"), "w") as f:
            json.dump({"schemaVersion": 1, "product": "Tessaryn Managed MCP Runtime", "file": "tessaryn-mcp-agent.cjs",
                       "size": len(script), "sha256": hashlib.sha256(script).hexdigest()}, f)
        policy = os.path.join(root, "roaming", "com.tessaryn.desktop", "desktop-agent")
        os.makedirs(policy)
        with open(os.path.join(policy, "policy-bundle.json"), "w") as f:
            f.write("{}")
        stamp = os.path.join(root, "stamp")
        env["FAKE_MCP_RUNTIME_STAMP"] = windows_path(stamp)
        env["TESSARYN_TEST_MCP_CREDENTIAL"] = "tessaryn_sk_bench"
        env["TESSARYN_TEST_ROAMING"] = windows_path(os.path.join(root, "roaming"))

        def start(command):
            if os.path.exists(stamp):
                os.remove(stamp)
            before = time.clock_gettime_ns(time.CLOCK_MONOTONIC_RAW)
            done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
            after = time.clock_gettime_ns(time.CLOCK_MONOTONIC_RAW)
            if done.returncode != 0 or done.stdout or not os.path.exists(stamp):
                sys.exit("start failed (%d): %s" % (done.returncode, done.stderr.decode(errors="replace")))
            with open(stamp) as f:
                entered = int(f.read())
            if not before <= entered <= after:
                sys.exit("the runtime's clock is not the host's CLOCK_MONOTONIC_RAW")
            return (entered - before) / 1e6

        direct_cmd = ["wine", runtime, "server.js"]
        proxy_cmd = ["wine", host, "--mcp-proxy", "--server-name=cursor:bench", "--", "node", "server.js"]
        start(direct_cmd)
        start(proxy_cmd)  # both warm
        direct, proxy = [], []
        for _ in range(starts):
            direct.append(start(direct_cmd))
            proxy.append(start(proxy_cmd))
        d, p = statistics.median(direct), statistics.median(proxy)
        print("starts of each: %d" % starts)
        print("fake runtime under Wine, directly:   median %.1f ms (min %.1f, max %.1f)" % (d, min(direct), max(direct)))
        print("through the proxy host under Wine:   median %.1f ms (min %.1f, max %.1f)" % (p, min(proxy), max(proxy)))
        print("added by the proxy (median difference): %.1f ms" % (p - d))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
