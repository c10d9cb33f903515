#pragma once
// An in-memory credential store for tests: entries the test can seed (also with bytes that are
// not UTF-8) and inspect, failures injected per operation and entry, and a log of every call
// (names only, never secrets). Stored texts are wiped when replaced, deleted or dropped.
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/credential_store.hpp"

namespace tessaryn::platform {

class FakeCredentialStore final : public CredentialStore {
 public:
  enum class Operation { open, read, replace, remove };
  struct Call {
    Operation operation;
    CredentialKey key;
    friend bool operator==(const Call&, const Call&) = default;
  };

  FakeCredentialStore() = default;
  FakeCredentialStore(const FakeCredentialStore&) = delete;
  FakeCredentialStore& operator=(const FakeCredentialStore&) = delete;
  ~FakeCredentialStore() override {
    for (auto& [key, value] : entries_) wipe(value);
  }

  // Seeds an entry with raw bytes; not logged.
  void put(std::string_view service, std::string_view account, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[CredentialKey{std::string(service), std::string(account)}];
    wipe(slot);
    slot.assign(bytes);
  }
  // The stored bytes, or none; not logged.
  std::optional<std::string> stored(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(CredentialKey{std::string(service), std::string(account)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // The operation fails with the error: for one entry or (without a key) for all, `times`
  // times or (negative) until cleared. Later rules are consulted first.
  void fail(Operation operation, CredentialError error, std::optional<CredentialKey> key = {},
            int times = -1) {
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{operation, std::move(key), std::move(error), times});
  }
  void clear_failures() {
    std::lock_guard lock(mutex_);
    rules_.clear();
  }
  void set_secret_limit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(Operation operation) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& call : calls_) n += call.operation == operation ? 1 : 0;
    return n;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  CredentialResult<SecretString> read(const CredentialKey& key) override {
    std::lock_guard lock(mutex_);
    if (auto failed = begin(Operation::read, key); !failed) return std::unexpected(failed.error());
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::unexpected(not_found());
    if (!is_valid_utf8(it->second)) {
      return std::unexpected(
          CredentialError{CredentialErrorKind::undecodable, "the stored credential is not UTF-8"});
    }
    return SecretString(it->second);
  }

  CredentialResult<void> replace(const CredentialKey& key, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (auto failed = begin(Operation::replace, key); !failed) return failed;
    if (secret.size() > limit_) {
      return std::unexpected(
          CredentialError{CredentialErrorKind::too_long, "the secret exceeds the limit"});
    }
    auto& slot = entries_[key];
    wipe(slot);
    slot.assign(secret);
    return {};
  }

  CredentialResult<void> remove(const CredentialKey& key) override {
    std::lock_guard lock(mutex_);
    if (auto failed = begin(Operation::remove, key); !failed) return failed;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::unexpected(not_found());
    wipe(it->second);
    entries_.erase(it);
    return {};
  }

 protected:
  CredentialResult<void> check_key(const CredentialKey& key) override {
    std::lock_guard lock(mutex_);
    return begin(Operation::open, key);
  }

 private:
  struct Rule {
    Operation operation;
    std::optional<CredentialKey> key;
    CredentialError error;
    int remaining;
  };

  static CredentialError not_found() {
    return CredentialError{CredentialErrorKind::not_found, "no such credential"};
  }

  // Logs the call, then applies the first matching rule and the name checks.
  CredentialResult<void> begin(Operation operation, const CredentialKey& key) {
    calls_.push_back(Call{operation, key});
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (it->operation != operation || it->remaining == 0) continue;
      if (it->key && *it->key != key) continue;
      if (it->remaining > 0) --it->remaining;
      return std::unexpected(it->error);
    }
    return CredentialStore::check_key(key);
  }

  mutable std::mutex mutex_;
  std::map<CredentialKey, std::string> entries_;
  std::vector<Rule> rules_;
  std::vector<Call> calls_;
  std::size_t limit_ = credential_secret_limit;
};

}  // namespace tessaryn::platform
