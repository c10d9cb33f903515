/*
 * Forwards a second launch to a running instance. The arguments and folder are encoded as JSON,
 * fitted under single_instance_message_limit, and framed with a 4-byte little-endian length, which
 * the receiver reads back and checks against the same limit. Received messages are decoded
 * strictly. ListeningInstance owns the listening thread and stops it on destruction.
 */
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "platform/single_instance.hpp"

namespace tessaryn::platform {

bool is_usable_single_instance_name(std::string_view name) {
  // The name holds 1 to 64 letters, digits, '.', '-' or '_', and "." and ".." are excluded.
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string encode_forwarded_launch(const ForwardedLaunch& launch) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["arguments"] = launch.arguments;
  message["cwd"] = launch.cwd;
  // Arguments on Linux are bytes; what is not UTF-8 travels as U+FFFD rather than failing.
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

FittedLaunch fit_forwarded_launch(const ForwardedLaunch& launch) {
  std::string whole = encode_forwarded_launch(launch);
  // A launch that fits whole is sent with no warning.
  if (whole.size() <= single_instance_message_limit) return {std::move(whole), {}};
  ForwardedLaunch part{{}, launch.cwd};
  // The folder is dropped only when it alone, with no arguments, does not fit.
  if (encode_forwarded_launch(part).size() > single_instance_message_limit) part.cwd.clear();
  // Whole arguments or none: a link cut short would be another link.
  for (const auto& argument : launch.arguments) {
    part.arguments.push_back(argument);
    if (encode_forwarded_launch(part).size() > single_instance_message_limit) {
      part.arguments.pop_back();
      break;
    }
  }
  const std::size_t kept = part.arguments.size();
  // Arguments are kept in order until the first one that would pass the limit, and the message
  // says how many were kept.
  return {encode_forwarded_launch(part),
          "The launch's arguments are too long to hand to the running instance in full; it got the first " +
              std::to_string(kept) + " of " + std::to_string(launch.arguments.size()) + "."};
}

Result<ForwardedLaunch> decode_forwarded_launch(std::string_view message) {
  // The length is checked before parsing, so an oversized message is never parsed.
  if (message.size() > single_instance_message_limit) {
    return fail("The forwarded launch is longer than the limit.");
  }
  // Any local process can send one: read strictly (no byte-order mark, no member twice, nothing
  // after the value, not even after a NUL).
  const auto parsed = parse_json_strict(message);
  if (!parsed || !parsed->is_object()) {
    return fail("The forwarded launch is not a JSON object.");
  }
  const nlohmann::json& value = *parsed;
  const auto arguments = value.find("arguments");
  const auto cwd = value.find("cwd");
  if (arguments == value.end() || !arguments->is_array() || cwd == value.end() ||
      !cwd->is_string()) {
    return fail("The forwarded launch lacks its arguments or its folder.");
  }
  ForwardedLaunch launch;
  for (const auto& argument : *arguments) {
    // An argument that is not a string rejects the whole message.
    if (!argument.is_string()) return fail("The forwarded launch has an argument that is not text.");
    launch.arguments.push_back(argument.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

std::string frame_forwarded_message(std::string_view message) {
  std::string out(4, '\0');
  const auto size = static_cast<std::uint32_t>(message.size());
  // The length is stored low byte first, so a 300-byte message starts with 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
  out.append(message);
  return out;
}

std::optional<std::size_t> forwarded_message_size(const std::array<char, 4>& header) {
  std::uint32_t size = 0;
  // Reads the header from its last byte down, reversing frame_forwarded_message. A size over the
  // limit gives nullopt before any buffer is sized from it.
  for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
  if (size > single_instance_message_limit) return std::nullopt;
  return size;
}

ListeningInstance::ListeningInstance(std::function<void()> listen, std::function<void()> stop)
    : stop_(std::move(stop)), thread_(std::move(listen)) {}

ListeningInstance::~ListeningInstance() {
  // The stop call comes first, so that the listen function can return and the join below can
  // finish.
  stop_();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // released by the handler: the thread ends after the call returns
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace tessaryn::platform
