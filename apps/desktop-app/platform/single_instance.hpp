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
// single_instance_message_limit bytes.
#include <array>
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
  bool forwarded = false;                   // set when another instance runs and got our arguments
};

// `name` e.g. "com.tessaryn.desktop": letters, digits, '.', '-' and '_' only. Fails with a
// sentence only when this process could neither become the first instance nor forward.
Result<SingleInstanceClaim> claim_single_instance(std::string_view name,
                                                  const std::vector<std::string>& arguments,
                                                  const std::string& cwd,
                                                  ForwardedLaunchHandler on_forwarded);

// Letters, digits, '.', '-' and '_', at most 64 characters, not "." or "..".
bool is_usable_single_instance_name(std::string_view name);

// The message text for a launch, and its reading (a failure for anything malformed or too
// long). Shared by both systems and open to tests.
std::string encode_forwarded_launch(const ForwardedLaunch& launch);
Result<ForwardedLaunch> decode_forwarded_launch(std::string_view message);

// On the wire a message is its length in 4 bytes, least significant first, then its text.
std::string frame_forwarded_message(std::string_view message);
// The length a 4-byte header announces; none when it exceeds single_instance_message_limit.
std::optional<std::size_t> forwarded_message_size(const std::array<char, 4>& header);

}  // namespace tessaryn::platform
