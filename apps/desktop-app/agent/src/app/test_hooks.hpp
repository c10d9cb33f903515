#pragma once
// The agent as end-to-end tests drive it from outside; only the test-hooks build of the program
// (tessaryn-desktop-test-hooks) compiles this. The folder named by TESSARYN_TEST_HOOKS_DIR holds
// "hooks.json" ({"origin": the fake's origin, "policyTrustAnchors": the anchors' JSON text}),
// and the program writes "bridge-port" there: a loopback line channel on which each line the test
// sends is one page message of the main window ({"id":N,"cmd":NAME,"args":{...}}) and each line
// it reads is a reply, an event to the pages, or {"openedUrl": URL} where the agent would have
// opened a browser (none starts).
#ifdef TESSARYN_TEST_HOOKS

namespace tessaryn {

int test_hooks_main(int argc, char** argv);

}  // namespace tessaryn

#endif
