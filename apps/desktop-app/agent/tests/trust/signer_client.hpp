#pragma once
// A client of the loopback proof signer as other processes meet it: a blocking TCP connection on
// 127.0.0.1 that writes its request, half-closes and reads to the end of the stream.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "trust/data_plane_proof.hpp"

namespace tessaryn::testing {

using tcp = boost::asio::ip::tcp;

// SHA-256 of no bytes.
inline constexpr std::string_view empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

inline std::string sign_request_text(std::string_view token, std::string_view method = "POST",
                              std::string_view extra_member = {}, std::string_view schema = "1",
                              std::string_view body_hash = empty_hash) {
  std::string text = "{\"schemaVersion\":" + std::string(schema) + ",\"token\":\"" + std::string(token) +
                     "\",\"method\":\"" + std::string(method) + "\",\"path\":\"/v1/events?b=1&a=2\",\"bodyHash\":\"" +
                     std::string(body_hash) + "\"";
  if (!extra_member.empty()) text += "," + std::string(extra_member);
  return text + "}";
}

struct SignerClient {
  boost::asio::io_context io;
  tcp::socket socket{io};

  explicit SignerClient(std::uint16_t port) {
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  }
  void send(std::string_view bytes) { boost::asio::write(socket, boost::asio::buffer(bytes)); }
  void half_close() { socket.shutdown(tcp::socket::shutdown_send); }
  // Everything until the signer closes.
  std::string read_all() {
    std::string reply;
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), error);
    return reply;
  }
  std::string exchange(std::string_view bytes) {
    send(bytes);
    half_close();
    return read_all();
  }
};

// Whether a signer's reply headers prove the request (service, method, path, body hash) with
// the device key `key`.
inline bool proof_headers_verify(const nlohmann::json& headers, const Ed25519PublicKey& key, std::string_view service,
                                 std::string_view method, std::string_view path, std::string_view body_hash) {
  auto text = [&](const char* name) { return headers.value(name, std::string()); };
  const std::string message = data_plane_proof_message(
      service, text("x-tessaryn-device-id"), text("x-tessaryn-grant-id"), method, path, body_hash,
      text("x-tessaryn-proof-timestamp"), text("x-tessaryn-proof-counter"), text("x-tessaryn-proof-nonce"));
  const auto signature = base64_decode(text("x-tessaryn-proof-signature"));
  return signature && ed25519_verify(key, message, *signature);
}

// The request a client of the signer writes.
inline std::string sign_request_json(std::string_view token, std::string_view method, std::string_view path,
                                     std::string_view body_hash) {
  return nlohmann::json{{"schemaVersion", 1},
                        {"token", std::string(token)},
                        {"method", std::string(method)},
                        {"path", std::string(path)},
                        {"bodyHash", std::string(body_hash)}}
      .dump();
}

}  // namespace tessaryn::testing
