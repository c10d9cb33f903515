/*
 * Wraps the system replace-file operations so a test can make one replace step fail with an
 * injected access-denied error, or run the `after` hook once a step succeeds. create_new records
 * each handle's path in a mutex-guarded map, so the handle-based steps (attributes, write, flush)
 * can match fail_at and only_file by path. The recheck and move failures fire only once per
 * object, so a retry goes through. pump_until drives the runtime until a test's condition holds.
 */
#include "mcp_test_support.hpp"

#include <chrono>
#include <thread>

namespace tessaryn::testing {

bool pump_until(Runtime& runtime, const std::function<bool()>& done) {
  // The deadline stops a test whose condition never holds, and yielding lets pool threads progress
  // between passes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    runtime.run_until_idle();
    std::this_thread::yield();
  }
  // Checked again so a condition that became true on the last pass still counts.
  return done();
}

namespace {

std::unexpected<FileError> refused(int code, std::string message) {
  // Code 5 maps to access_denied and any other code to other.
  return std::unexpected(FileError{code == 5 ? FileErrorKind::access_denied : FileErrorKind::other, code,
                                   std::move(message)});
}

}  // namespace

bool FaultyReplaceOps::fails(ReplaceStep step, const std::filesystem::path& path) const {
  // An empty only_file matches every path; otherwise it is a substring of the file name, e.g.
  // "mcp" matches "mcp.json.tmp".
  return fail_at == step && (only_file.empty() || path.filename().string().find(only_file) != std::string::npos);
}

std::filesystem::path FaultyReplaceOps::path_of(Handle file) {
  std::lock_guard lock(mutex_);
  // For an unknown handle, operator[] inserts and returns an empty path.
  return paths_[file];
}

platform::FileResult<platform::ReplaceFileOps::Handle> FaultyReplaceOps::create_new(
    const std::filesystem::path& path, const std::filesystem::path& like, const platform::PreservedAttributes& attributes) {
  if (fails(ReplaceStep::create, path)) return refused(5, "injected failure");
  // Recorded before the real call, so it lists attempts even when the real creation fails.
  created.push_back(path);
  auto handle = real().create_new(path, like, attributes);
  if (handle) {
    std::lock_guard lock(mutex_);
    paths_[*handle] = path;
  }
  return done(ReplaceStep::create, path, std::move(handle));
}

platform::FileResult<void> FaultyReplaceOps::set_attributes(Handle file, const platform::PreservedAttributes& attributes) {
  const auto path = path_of(file);
  if (fails(ReplaceStep::attributes, path)) return refused(5, "injected failure");
  return done(ReplaceStep::attributes, path, real().set_attributes(file, attributes));
}

platform::FileResult<void> FaultyReplaceOps::write_all(Handle file, std::string_view bytes) {
  const auto path = path_of(file);
  if (fails(ReplaceStep::write, path)) {
    (void)real().write_all(file, bytes.substr(0, bytes.size() / 2));  // a partial write
    return refused(5, "injected failure");
  }
  return done(ReplaceStep::write, path, real().write_all(file, bytes));
}

platform::FileResult<void> FaultyReplaceOps::flush(Handle file) {
  const auto path = path_of(file);
  if (fails(ReplaceStep::flush, path)) return refused(5, "injected failure");
  return done(ReplaceStep::flush, path, real().flush(file));
}

platform::FileResult<FileMetadata> FaultyReplaceOps::read_symlink_metadata(const std::filesystem::path& path) {
  // Only the first matching recheck fails; later ones reach the real file system.
  if (fails(ReplaceStep::recheck, path) && !rechecked_) {
    rechecked_ = true;
    return refused(5, "injected failure");
  }
  return done(ReplaceStep::recheck, path, real().read_symlink_metadata(path));
}

platform::FileResult<void> FaultyReplaceOps::keep_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (fails(ReplaceStep::keep_copy, from)) return refused(5, "injected failure");
  return done(ReplaceStep::keep_copy, from, real().keep_copy(from, to));
}

platform::FileResult<void> FaultyReplaceOps::move_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Matched on the destination path.
  if (fails(ReplaceStep::move, to) && !moved_) {
    moved_ = true;
    return refused(5, "injected failure");
  }
  if (windows_rules) {
    auto target = real().read_symlink_metadata(to);
    // A read-only destination is refused before the real rename is tried.
    if (target && (target->attributes & file_attribute_readonly)) return refused(5, "Access is denied.");
  }
  auto moved = real().move_replace(from, to);
  // Only successful renames are recorded, in call order.
  if (moved) renames.emplace_back(from, to);
  return done(ReplaceStep::move, to, std::move(moved));
}

}  // namespace tessaryn::testing
