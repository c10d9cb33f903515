#pragma once
// One running instance per user and session. A later launch hands its arguments and working
// folder to the first instance and then ends.
//
// Windows: the named mutex "Local\{name}.{user SID}" decides who is first; the first listens
// on the pipe "\\.\pipe\{name}.{user SID}" (current user only, no remote clients).
// Linux: the Unix socket "{name}.sock" in $XDG_RUNTIME_DIR (else a private 0700 folder
// "/tmp/{name}-{uid}"), guarded by an flock'd "{name}.lock" beside it, so a socket left by a
// crashed instance is replaced; a sender of another user is dropped.
//
// The message is one JSON object {"arguments":[...],"cwd":"..."} of at most
// single_instance_message_limit bytes. A launch that does not fit hands over the arguments that
// do, from the first; whenever another instance holds the name, the later launch ends, even when
// nothing reached it.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace tessaryn::platform {

inline constexpr std::size_t single_instance_message_limit = 64 * 1024;
// How long a later launch tries to hand its arguments to the instance holding the name.
inline constexpr std::chrono::milliseconds single_instance_answer_wait{5000};

struct ForwardedLaunch {
  std::vector<std::string> arguments;
  std::string cwd;

  bool operator==(const ForwardedLaunch&) const = default;
};

// Called on a background thread that the primary's hold owns. Releasing the hold waits for a
// running call, so the handler must not wait for the thread that releases it (post instead).
using ForwardedLaunchHandler = std::function<void(ForwardedLaunch)>;

// The primary's hold; releasing it ends listening (joins the thread) and frees the name.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
};

// The hold both systems use: `listen` runs on a thread of the hold's own until `stop` makes it
// return. Releasing the hold stops and joins the thread, or, when the handler released it on
// that very thread, lets the thread end by itself after the call.
class ListeningInstance final : public SingleInstance {
 public:
  ListeningInstance(std::function<void()> listen, std::function<void()> stop);
  ListeningInstance(const ListeningInstance&) = delete;
  ListeningInstance& operator=(const ListeningInstance&) = delete;
  ~ListeningInstance() override;

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

struct SingleInstanceClaim {
  std::unique_ptr<SingleInstance> primary;  // set when this process is the first instance
  // Set when another instance holds the name: this process ends. The instance got our
  // arguments unless `handover_problem` says what of them did not reach it.
  bool forwarded = false;
  std::string handover_problem;
};

// `name` e.g. "com.tessaryn.desktop": letters, digits, '.', '-' and '_' only. Fails with a
// sentence only when this process could not become the first instance and no other instance
// holds the name either.
Result<SingleInstanceClaim> claim_single_instance(std::string_view name,
                                                  const std::vector<std::string>& arguments,
                                                  const std::string& cwd,
                                                  ForwardedLaunchHandler on_forwarded,
                                                  std::chrono::milliseconds answer_wait = single_instance_answer_wait);

// Letters, digits, '.', '-' and '_', at most 64 characters, not "." or "..".
bool is_usable_single_instance_name(std::string_view name);

// The message text for a launch, and its reading (a failure for anything malformed or too
// long). Shared by both systems and open to tests.
std::string encode_forwarded_launch(const ForwardedLaunch& launch);

// The message of the largest part of a launch that fits the limit: its arguments from the first
// on while they fit (the folder too, unless it alone is too long), and a sentence for the log
// when something was left out.
struct FittedLaunch {
  std::string message;
  std::string problem;  // empty when the whole launch fits
};
FittedLaunch fit_forwarded_launch(const ForwardedLaunch& launch);
// The log's sentence when the instance holding the name took nothing within the wait.
inline constexpr char single_instance_no_answer[] =
    "Another instance is running but did not take the launch's arguments; this launch ends.";
Result<ForwardedLaunch> decode_forwarded_launch(std::string_view message);

// On the wire a message is its length in 4 bytes, least significant first, then its text.
std::string frame_forwarded_message(std::string_view message);
// The length a 4-byte header announces; none when it exceeds single_instance_message_limit.
std::optional<std::size_t> forwarded_message_size(const std::array<char, 4>& header);

}  // namespace tessaryn::platform
