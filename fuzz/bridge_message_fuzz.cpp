// The page bridge: a page's message is read the same after the shell writes it back; the wire
// texts the shell sends (replies to the message's id, events) are strict JSON; and the script
// that hands a text to the page is pure ASCII, one line, whose literal reads back as the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "shell/shell_core.hpp"

namespace {

using tessaryn::PageMessage;

void check_page_script(std::string_view wire_text) {
  const std::string script = tessaryn::page_receive_script(wire_text);
  constexpr std::string_view head = "window.__tessaryn_receive(";
  constexpr std::string_view tail = ");";
  FUZZ_CHECK(script.starts_with(head) && script.ends_with(tail));
  for (char c : script) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
  auto literal = tessaryn::parse_json_strict(
      std::string_view(script).substr(head.size(), script.size() - head.size() - tail.size()));
  FUZZ_CHECK(literal.has_value() && literal->is_string());
  FUZZ_CHECK(literal->get<std::string>() == tessaryn::utf8_lossy(wire_text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  check_page_script(text);

  const PageMessage message = tessaryn::read_page_message(text);
  if (message.kind == PageMessage::Kind::not_an_object || message.kind == PageMessage::Kind::no_valid_id) return 0;
  FUZZ_CHECK(message.id.is_number_integer() || message.id.is_number_unsigned());

  for (const auto& reply : {tessaryn::InvokeReply::failure(std::string(tessaryn::malformed_command_sentence)),
                            tessaryn::InvokeReply::success(nlohmann::ordered_json::parse(message.arguments.dump()))}) {
    const std::string wire = tessaryn::reply_wire_text(message.id, reply);
    auto parsed = tessaryn::parse_json_strict(wire);
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK((*parsed)["id"] == message.id && (*parsed)["ok"] == reply.ok);
    check_page_script(wire);
  }
  if (message.kind != PageMessage::Kind::command) return 0;
  FUZZ_CHECK(!message.command.empty() && message.arguments.is_object());

  nlohmann::ordered_json written;
  written["id"] = message.id;
  written["cmd"] = message.command;
  written["args"] = message.arguments;
  const PageMessage again = tessaryn::read_page_message(written.dump());
  FUZZ_CHECK(again.kind == PageMessage::Kind::command);
  FUZZ_CHECK(again.id == message.id && again.command == message.command && again.arguments == message.arguments);

  const std::string event = tessaryn::event_wire_text(message.command, nlohmann::ordered_json::parse(message.arguments.dump()));
  FUZZ_CHECK(tessaryn::parse_json_strict(event).has_value());
  return 0;
}
