// Serves the agent's embedded front end over loopback HTTP, with the page policy on every response, so
// that the Chromium suite loads exactly what the agent carries. Prints the port on its first line and
// exits when its standard input closes.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "app/app_config.hpp"
#include "app/embedded_assets.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A non-GET request gets 405 and a GET for an unknown path gets 404, both with a plain-text body.
// A known asset is decompressed and sent with its MIME type and the page policy for its path; if
// decompression fails, the reply is a 500 whose body is the error.
http::response<http::string_body> answer(const http::request<http::string_body>& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  // Mirroring keep-alive tells serve whether to read another request on the same connection.
  response.keep_alive(request.keep_alive());
  // Set before any branch, so error replies carry it too.
  response.set(http::field::cache_control, "no-store");
  std::string_view target(request.target().data(), request.target().size());
  const tessaryn::EmbeddedAsset* asset = tessaryn::find_embedded_asset(target);
  if (request.method() != http::verb::get || asset == nullptr) {
    response.result(request.method() == http::verb::get ? http::status::not_found : http::status::method_not_allowed);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "not found\n";
    response.prepare_payload();
    return response;
  }
  auto body = tessaryn::decompress_embedded_asset(*asset);
  if (!body) {
    response.result(http::status::internal_server_error);
    response.body() = body.error();
  } else {
    response.result(http::status::ok);
    response.set(http::field::content_type, std::string(asset->mime_type));
    // The policy is computed per request target, so each page gets the policy for its own path.
    response.set("Content-Security-Policy", tessaryn::page_content_security_policy(tessaryn::build_app_context(), target));
    response.body() = std::move(*body);
  }
  response.prepare_payload();
  return response;
}

// Runs on its own thread per connection, answering requests in turn until a read or write fails or
// a reply is not keep-alive, then closes only the sending side.
void serve(tcp::socket socket) {
  beast::error_code error;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, error);
    if (error) break;
    auto response = answer(request);
    http::write(socket, response, error);
    if (error || !response.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, error);
}

}  // namespace

int main() {
  asio::io_context context;
  // Port 0 lets the system choose a free port; endl flushes it so the parent can read the first
  // line at once.
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << acceptor.local_endpoint().port() << std::endl;

  // Drains standard input; at end of input, _Exit ends the process without running destructors or
  // exit handlers, so the blocked accept loop and detached connection threads need no shutdown.
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::_Exit(0);
  }).detach();

  for (;;) {
    tcp::socket socket(context);
    beast::error_code error;
    acceptor.accept(socket, error);
    // A failed accept is skipped and the loop waits for the next connection.
    if (error) continue;
    std::thread(serve, std::move(socket)).detach();
  }
}
