/*
 * Runs one contract against each CredentialStore that stores() lists: the platform store, a file
 * store or Credential Manager, and FakeCredentialStore. Each test gets a fresh store and its own
 * service name from SetUp. TearDown deletes every account the tests use, because the real stores
 * persist. Separate tests cover is_valid_utf8, the fake's failure injection and call log, and
 * describe().
 */
#include "platform/credential_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/fakes/fake_credential_store.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::platform {
namespace {

// The same contract for every store: the real one of this target and the fake.
struct StoreUnderTest {
  std::string name;
  // A factory rather than an instance, so each test builds its own store.
  std::function<std::unique_ptr<CredentialStore>()> make;
};

std::string unique_service() {
  // Credential Manager outlives the test, so every run uses its own service name.
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The steady_clock tick count differs between runs on one machine, so leftovers from earlier
  // runs stay under other services.
  return "com.tessaryn.test" + std::to_string(stamp);
}

class CredentialStoreContract : public ::testing::TestWithParam<StoreUnderTest> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    service_ = unique_service();
  }
  void TearDown() override {
    // Lists every account any contract test opens. Errors are discarded because most of these
    // entries will not exist, and delete reports not_found for them.
    for (const char* account : {"one", "two", "endpoint.credential-vault.v1", "../../escape"}) {
      if (auto entry = store_->open(service_, account)) (void)entry->delete_entry();
    }
  }
  CredentialEntry entry(std::string_view account) {
    auto opened = store_->open(service_, account);
    // describe() puts the error's kind and message into the failure output.
    EXPECT_TRUE(opened) << describe(opened.error());
    return *opened;
  }

  std::unique_ptr<CredentialStore> store_;
  std::string service_;
};

TEST_P(CredentialStoreContract, AMissingEntryIsNotFound) {
  auto e = entry("one");
  auto read = e.read_secret();
  // Both read and delete report not_found for an entry that was never written, rather than an
  // empty value or a silent success.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialErrorKind::not_found);
  auto removed = e.delete_entry();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, CredentialErrorKind::not_found);
}

TEST_P(CredentialStoreContract, WritesReadsReplacesAndDeletes) {
  auto e = entry("endpoint.credential-vault.v1");
  const std::string first = R"({"schema_version":1,"values":{},"tombstones":[]})";
  ASSERT_TRUE(e.replace_secret(first));
  auto read = e.read_secret();
  ASSERT_TRUE(read) << describe(read.error());
  EXPECT_EQ(read->expose(), first);

  // Multibyte UTF-8 with three- and four-byte characters, quotes and a newline must come back byte
  // for byte.
  const std::string second = "Zürich ✓ 𝄞 \"quoted\"\nline";
  ASSERT_TRUE(e.replace_secret(second));
  EXPECT_EQ(e.read_secret()->expose(), second);

  ASSERT_TRUE(e.delete_entry());
  EXPECT_EQ(e.read_secret().error().kind, CredentialErrorKind::not_found);
}

TEST_P(CredentialStoreContract, EntriesAreKeptApartByServiceAndAccount) {
  auto one = entry("one");
  auto two = entry("two");
  // The same account under another service is a separate entry, so it reads not_found even after
  // "one" is written.
  auto other_service = store_->open(service_ + ".other", "one");
  ASSERT_TRUE(other_service);
  ASSERT_TRUE(one.replace_secret("first"));
  ASSERT_TRUE(two.replace_secret("second"));
  EXPECT_EQ(one.read_secret()->expose(), "first");
  EXPECT_EQ(two.read_secret()->expose(), "second");
  EXPECT_EQ(other_service->read_secret().error().kind, CredentialErrorKind::not_found);
  ASSERT_TRUE(one.delete_entry());
  EXPECT_EQ(two.read_secret()->expose(), "second");
}

TEST_P(CredentialStoreContract, KeepsToTheSecretLimit) {
  auto e = entry("one");
  // The limit is inclusive: exactly credential_secret_limit bytes are stored, one more is too_long
  // and leaves the old value in place.
  const std::string at_limit(credential_secret_limit, 'k');
  ASSERT_TRUE(e.replace_secret(at_limit));
  EXPECT_EQ(e.read_secret()->size(), credential_secret_limit);
  auto over = e.replace_secret(std::string(credential_secret_limit + 1, 'k'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, CredentialErrorKind::too_long);
  EXPECT_EQ(e.read_secret()->expose(), at_limit);  // the stored value stays
  // An empty secret is stored and reads back as empty, unlike a missing entry, which is not_found.
  ASSERT_TRUE(e.replace_secret(""));
  auto empty = e.read_secret();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_P(CredentialStoreContract, RefusesNamesItCannotUse) {
  struct Names {
    std::string service, account;
  };
  const Names refused[] = {
      {"", "one"}, {service_, ""}, {"com.tessaryn:x", "one"},
      {service_, std::string("a\0b", 3)}, {service_, "\xff\xfe"},
  };
  for (const auto& names : refused) {
    auto opened = store_->open(names.service, names.account);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, CredentialErrorKind::invalid_argument);
  }
  // Separators and dots are ordinary characters of an account name.
  auto escape = entry("../../escape");
  ASSERT_TRUE(escape.replace_secret("inside"));
  EXPECT_EQ(escape.read_secret()->expose(), "inside");
}

std::vector<StoreUnderTest> stores() {
  std::vector<StoreUnderTest> all;
#ifdef _WIN32
  all.push_back({"CredentialManager", [] { return make_system_credential_store(); }});
#else
  all.push_back({"Files", [] {
                   // The file store is rooted in a scratch directory so the tests never touch the
                   // user's real folder.
                   return make_file_credential_store(
                       tessaryn::testing::scratch_dir("credentials") / "credentials");
                 }});
#endif
  all.push_back({"Fake", [] { return std::make_unique<FakeCredentialStore>(); }});
  return all;
}

// Names each instantiation after its store, for example
// Stores/CredentialStoreContract.KeepsToTheSecretLimit/Fake.
INSTANTIATE_TEST_SUITE_P(Stores, CredentialStoreContract, ::testing::ValuesIn(stores()),
                         [](const auto& info) { return info.param.name; });

TEST(Utf8, AcceptsWellFormedTextOnly) {
  // Overlong forms, surrogates, code points above U+10FFFF, lead bytes from F5 up and truncated
  // sequences are refused, including a truncation at the very end after valid text.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                // é
      {"\xe2\x9c\x93", true},            // ✓
      {"\xf0\x9d\x84\x9e", true},        // U+1D11E
      {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF
      {"\x80", false},                   // lone continuation
      {"\xc3", false},                   // cut short
      {"\xc0\xaf", false},               // overlong '/'
      {"\xe0\x80\xaf", false},           // overlong
      {"\xed\xa0\x80", false},           // surrogate
      {"\xf4\x90\x80\x80", false},       // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"ok\xe2\x9c", false},             // cut short at the end
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(bytes), valid) << ::testing::PrintToString(bytes);
  }
}

TEST(FakeCredentialStore, InjectsFailuresAndRecordsCalls) {
  using Op = FakeCredentialStore::Operation;
  FakeCredentialStore fake;
  const CredentialKey vault{"com.tessaryn.device.vault", "endpoint.credential-vault.v1"};
  fake.put(vault.service, vault.account, "{}");
  fake.fail(Op::read, {CredentialErrorKind::access_denied, "locked"}, vault, 1);
  fake.fail(Op::open, {CredentialErrorKind::other, "broken"},
            CredentialKey{vault.service, "device.id"});

  auto entry = fake.open(vault.service, vault.account);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->read_secret().error().kind, CredentialErrorKind::access_denied);
  EXPECT_EQ(entry->read_secret()->expose(), "{}");  // the failure was used up
  EXPECT_EQ(fake.open(vault.service, "device.id").error().kind, CredentialErrorKind::other);

  // With no key, the failure applies to every entry until clear_failures(). A failed replace
  // leaves the stored value unchanged.
  fake.fail(Op::replace, {CredentialErrorKind::too_long, "big"});  // every entry
  EXPECT_EQ(entry->replace_secret("x").error().kind, CredentialErrorKind::too_long);
  EXPECT_EQ(fake.stored(vault.service, vault.account), "{}");
  fake.clear_failures();
  ASSERT_TRUE(entry->replace_secret("new"));
  EXPECT_EQ(fake.stored(vault.service, vault.account), "new");

  // Failed calls are recorded too: both reads, the failed open and both replaces, in the order
  // they were made.
  EXPECT_EQ(fake.calls(),
            (std::vector<FakeCredentialStore::Call>{
                {Op::open, vault},
                {Op::read, vault},
                {Op::read, vault},
                {Op::open, {vault.service, "device.id"}},
                {Op::replace, vault},
                {Op::replace, vault},
            }));
  EXPECT_EQ(fake.count(Op::read), 2u);
}

TEST(FakeCredentialStore, BytesThatAreNotTextAreUndecodable) {
  FakeCredentialStore fake;
  // Bytes that are not UTF-8 open fine but read as undecodable rather than not_found.
  fake.put("com.tessaryn.device.vault", "device.id", std::string("\xff\x00\x01", 3));
  auto entry = fake.open("com.tessaryn.device.vault", "device.id");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->read_secret().error().kind, CredentialErrorKind::undecodable);
}

TEST(CredentialError, DescriptionNamesTheKind) {
  // describe gives the kind's name alone when the message is empty, and "kind: message" otherwise.
  EXPECT_EQ(describe({CredentialErrorKind::not_found, ""}), "not found");
  EXPECT_EQ(describe({CredentialErrorKind::access_denied, "CredReadW failed"}),
            "access denied: CredReadW failed");
}

}  // namespace
}  // namespace tessaryn::platform
