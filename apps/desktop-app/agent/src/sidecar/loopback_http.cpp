#include "sidecar/loopback_http.hpp"

#include <charconv>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/secret.hpp"

namespace tessaryn {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view loopback_prefix = "http://127.0.0.1:";

// The fields of a request hold the control token: their memory is wiped before it is freed.
using WipedFields = http::basic_fields<WipingAllocator<char>>;
// The body is sent from the caller's buffer: a request may carry a megabyte of copied text,
// which the caller wipes, and a copy here would be neither cheap nor wiped.
using Request = http::request<http::span_body<const char>, WipedFields>;

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using WipedStringBody = http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;

constexpr std::size_t large_body_bytes = 64 * 1024;

}  // namespace

std::optional<LoopbackUrl> parse_loopback_url(std::string_view url) {
  if (!url.starts_with(loopback_prefix)) return std::nullopt;
  url.remove_prefix(loopback_prefix.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(url.data(), url.data() + slash, port);
  if (ec != std::errc() || end != url.data() + slash || port == 0 || port > 65535) return std::nullopt;
  if (url[0] == '0') return std::nullopt;
  return LoopbackUrl{static_cast<std::uint16_t>(port), std::string(url.substr(slash))};
}

std::string loopback_base_url(std::uint16_t port) { return std::string(loopback_prefix) + std::to_string(port); }

Task<std::expected<LoopbackReply, LoopbackFailure>> loopback_http_exchange(const LoopbackRequest& request,
                                                                          unsigned expected_status,
                                                                          std::chrono::milliseconds limit,
                                                                          std::size_t max_body) {
  const auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(limit);
  const asio::ip::tcp::endpoint peer(asio::ip::make_address_v4("127.0.0.1"), request.url.port);

  Request message;
  message.method_string(request.method);
  message.target(request.url.target);
  message.version(11);
  const std::string host = "127.0.0.1:" + std::to_string(request.url.port);
  message.set(http::field::host, host);
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  message.set(http::field::connection, "close");
  message.body() = boost::span<const char>(request.body.data(), request.body.size());
  message.prepare_payload();

  boost::system::error_code ec;
  co_await stream.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(LoopbackFailure::no_response);
  co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(LoopbackFailure::no_response);

  // The reply may carry copied content (a redacted text): the read buffer and the body, which
  // grows as it arrives, free only wiped memory, and the caller gets one copy it wipes.
  beast::basic_flat_buffer<WipingAllocator<char>> buffer;
  http::response_parser<WipedStringBody> parser;
  parser.body_limit(max_body);
  parser.header_limit(16 * 1024);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(LoopbackFailure::no_response);

  LoopbackReply reply;
  reply.status = parser.get().result_int();
  if (reply.status != expected_status) co_return reply;
  // Reads are as large as the buffer's room: a redacted text of a megabyte would otherwise come
  // in thousands of 512-byte pieces.
  if (parser.content_length().value_or(0) > buffer.capacity()) buffer.reserve(large_body_bytes);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return reply;
  const WipedString& body = parser.get().body();
  reply.body.reserve(body.size());
  reply.body.append(body.data(), body.size());
  reply.body_read = true;
  co_return reply;
}

}  // namespace tessaryn
