#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/constants.hpp"
#include "platform/credential_store.hpp"
#include "platform/known_folders.hpp"

namespace tessaryn::platform {
namespace {

// Longest "{hex service}.{hex account}" file name; leaves room for the temporary name's
// prefix and suffix within the usual 255-byte limit.
constexpr std::size_t max_file_name = 200;

CredentialError error_of(int code, std::string_view what) {
  CredentialErrorKind kind = CredentialErrorKind::other;
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      kind = CredentialErrorKind::not_found;
      break;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EISDIR:
      kind = CredentialErrorKind::access_denied;
      break;
    case ENAMETOOLONG:
      kind = CredentialErrorKind::too_long;
      break;
    default:
      break;
  }
  return CredentialError{kind, std::string(what) + ": " + std::system_category().message(code)};
}

CredentialError refused(std::string detail) {
  return CredentialError{CredentialErrorKind::access_denied, std::move(detail)};
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

// Never the raw names: hex leaves no separator or dot-dot for a name to smuggle in.
std::string file_name(const CredentialKey& key) {
  return hex(key.service) + "." + hex(key.account);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void sync_folder(const std::filesystem::path& folder) {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::optional<std::filesystem::path> folder)
      : folder_(std::move(folder)) {}

  CredentialResult<SecretString> read(const CredentialKey& key) override {
    if (auto checked = check_key(key); !checked) return std::unexpected(checked.error());
    if (!folder_) return std::unexpected(no_folder());
    Descriptor fd(::open(entry_path(key).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(error_of(errno, "cannot open the credential"));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return std::unexpected(error_of(errno, "cannot inspect the credential"));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(refused("the credential is not a file"));
    if (st.st_uid != ::geteuid()) {
      return std::unexpected(refused("the credential belongs to another user"));
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      return std::unexpected(refused("the credential is open to other users"));
    }
    // Room for the largest secret and one byte more, so the buffer never moves (a move
    // would leave an unwiped copy behind).
    std::string buffer;
    buffer.reserve(credential_secret_limit + 1);
    buffer.resize(credential_secret_limit + 1);
    std::size_t used = 0;
    while (used < buffer.size()) {
      ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        int code = errno;
        wipe(buffer);
        return std::unexpected(error_of(code, "cannot read the credential"));
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    if (used > credential_secret_limit) {
      wipe(buffer);
      return std::unexpected(CredentialError{CredentialErrorKind::undecodable,
                                             "the stored credential exceeds the size limit"});
    }
    buffer.resize(used);
    if (!is_valid_utf8(buffer)) {
      wipe(buffer);
      return std::unexpected(
          CredentialError{CredentialErrorKind::undecodable, "the stored credential is not UTF-8"});
    }
    return SecretString::adopt(std::move(buffer));
  }

  CredentialResult<void> replace(const CredentialKey& key, std::string_view secret) override {
    if (auto checked = check_key(key); !checked) return std::unexpected(checked.error());
    if (!folder_) return std::unexpected(no_folder());
    if (secret.size() > credential_secret_limit) {
      return std::unexpected(
          CredentialError{CredentialErrorKind::too_long, "the secret exceeds 2560 bytes"});
    }
    if (auto ready = prepare_folder(); !ready) return std::unexpected(ready.error());

    const auto target = entry_path(key);
    std::filesystem::path temporary;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
      temporary = *folder_ / (".tmp-" + unique_suffix());
      raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   S_IRUSR | S_IWUSR);
      if (raw < 0 && errno != EEXIST) break;
    }
    if (raw < 0) return std::unexpected(error_of(errno, "cannot create the credential"));
    Descriptor fd(raw);

    auto fail = [&](int code, std::string_view what) {
      ::close(fd.release());
      ::unlink(temporary.c_str());
      return std::unexpected(error_of(code, what));
    };
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
      return fail(errno, "cannot protect the credential");
    }
    std::size_t written = 0;
    while (written < secret.size()) {
      ssize_t n = ::write(fd.get(), secret.data() + written, secret.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno, "cannot write the credential");
      }
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno, "cannot write the credential");
    if (::close(fd.release()) != 0) {
      int code = errno;
      ::unlink(temporary.c_str());
      return std::unexpected(error_of(code, "cannot write the credential"));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      int code = errno;
      ::unlink(temporary.c_str());
      return std::unexpected(error_of(code, "cannot replace the credential"));
    }
    sync_folder(*folder_);
    return {};
  }

  CredentialResult<void> remove(const CredentialKey& key) override {
    if (auto checked = check_key(key); !checked) return std::unexpected(checked.error());
    if (!folder_) return std::unexpected(no_folder());
    if (::unlink(entry_path(key).c_str()) != 0) {
      return std::unexpected(error_of(errno, "cannot delete the credential"));
    }
    sync_folder(*folder_);
    return {};
  }

 protected:
  CredentialResult<void> check_key(const CredentialKey& key) override {
    if (auto checked = CredentialStore::check_key(key); !checked) return checked;
    if (file_name(key).size() > max_file_name) {
      return std::unexpected(
          CredentialError{CredentialErrorKind::too_long, "the credential names are too long"});
    }
    return {};
  }

 private:
  static CredentialError no_folder() {
    return CredentialError{CredentialErrorKind::other, "no data folder for credentials"};
  }

  std::filesystem::path entry_path(const CredentialKey& key) const {
    return *folder_ / file_name(key);
  }

  static std::string unique_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" +
           std::to_string(counter++);
  }

  // The folder exists, is a real directory of this user and is closed to everyone else.
  CredentialResult<void> prepare_folder() const {
    std::error_code ec;
    if (folder_->has_parent_path()) {
      std::filesystem::create_directories(folder_->parent_path(), ec);
      if (ec) return std::unexpected(error_of(ec.value(), "cannot create the credential folder"));
    }
    if (::mkdir(folder_->c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      return std::unexpected(error_of(errno, "cannot create the credential folder"));
    }
    Descriptor dir(::open(folder_->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(error_of(errno, "cannot open the credential folder"));
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
      return std::unexpected(error_of(errno, "cannot inspect the credential folder"));
    }
    if (st.st_uid != ::geteuid()) {
      return std::unexpected(refused("the credential folder belongs to another user"));
    }
    if ((st.st_mode & 07777) != S_IRWXU && ::fchmod(dir.get(), S_IRWXU) != 0) {
      return std::unexpected(error_of(errno, "cannot protect the credential folder"));
    }
    return {};
  }

  std::optional<std::filesystem::path> folder_;
};

}  // namespace

std::optional<std::filesystem::path> default_credential_folder() {
  auto data = known_folder(KnownFolder::local_app_data);
  if (!data) return std::nullopt;
  return *data / std::string(constants::application_identifier) / "credentials";
}

std::unique_ptr<CredentialStore> make_file_credential_store(std::filesystem::path folder) {
  return std::make_unique<FileCredentialStore>(std::move(folder));
}

std::unique_ptr<CredentialStore> make_system_credential_store() {
  return std::make_unique<FileCredentialStore>(default_credential_folder());
}

std::string system_credential_store_location() {
  if (auto folder = default_credential_folder()) return path_to_utf8_lossy(*folder);
  return "the Tessaryn credential folder";
}

}  // namespace tessaryn::platform
