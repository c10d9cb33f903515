#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace tessaryn::testing {

// A file under the source tree, as a path the running test can open (under Wine the
// Linux root is the drive Z:).
std::filesystem::path source_path(std::string_view relative);

// A fresh, empty scratch folder for one test; removed when the test program ends normally.
std::filesystem::path scratch_dir(std::string_view name);

// The text of a file another process puts in place whole by a rename, or "" while it cannot be
// read yet: Windows refuses to open it for a moment after it appears, while the rename still
// holds it open for deletion.
std::string read_published_file(const std::filesystem::path& path);

// Whether this system lets a test make symbolic links in DIR (Wine claims success and makes none).
bool can_make_symlinks(const std::filesystem::path& dir);

// Waits in real time, at most LIMIT, for a condition another thread or process makes true; the
// result is the condition at the end.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The folder the running test executable sits in (the test child is built beside it).
std::filesystem::path executable_dir();

// The running test executable itself, for tests that start it again in another role (empty when
// the system does not say).
std::filesystem::path executable_path();
// The small child program of process tests (testing/win-child), beside the running test.
std::filesystem::path test_child_path();

// Marks the calling thread as a peer the test plays (a fake server's thread, or the test's own
// while it acts as another program): what it frees is that peer's business, and the freed-memory
// check passes over it. `false` ends it.
void mark_peer_thread(bool peer = true);
bool on_peer_thread();

}  // namespace tessaryn::testing
