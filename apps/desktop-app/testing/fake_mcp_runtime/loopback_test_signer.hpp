#pragma once
// A stand-in for the trust subsystem's proof signer in proxy tests: a loopback listener that
// accepts connections (and closes them) until it is stopped, with a fixed token.
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/mcp_proxy.hpp"

namespace tessaryn::testing {

class LoopbackTestSigner final : public McpProofSigner {
 public:
  explicit LoopbackTestSigner(const Executor& executor)
      : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
            executor, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0))),
        token_("test-proof-token"),
        port_(acceptor_->local_endpoint().port()) {
    spawn_detached(executor, accept_loop(acceptor_));
  }
  std::uint16_t port() const override { return port_; }
  const SecretString& token() const override { return token_; }
  Task<void> stop() override {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    token_.clear();
    co_return;
  }

 private:
  static Task<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    for (;;) {
      boost::system::error_code error;
      auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      socket.close(error);
    }
  }

  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  SecretString token_;
  std::uint16_t port_ = 0;
};

// A signer starter for McpProxyServices.
inline Task<Result<std::unique_ptr<McpProofSigner>>> start_loopback_test_signer(std::string) {
  const Executor executor = co_await asio::this_coro::executor;
  co_return std::unique_ptr<McpProofSigner>(std::make_unique<LoopbackTestSigner>(executor));
}

}  // namespace tessaryn::testing
