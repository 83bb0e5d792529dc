#include "platform/security/keychain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/container.h"

namespace platform::security {
namespace fs = std::filesystem;
namespace {

// File layout, one line each:
//   marrow-vellum-keychain 1
//   item <account> <generic or -> <accessibility> <data>
// Every byte field is written as "v" followed by its base64url form, so an empty field is still a
// word and no field can hold a space or a line break.
constexpr char kHeader[] = "marrow-vellum-keychain 1";
constexpr char kSuffix[] = ".keychain";
// The longest service whose file name, and the atomic write's temporary name beside it, fit in the
// 255 bytes a name may have: base64url (unpadded) grows the service by a third. A service is a
// bundle identifier or a fixed name of the app; this holds any of them.
constexpr size_t kMaxServiceBytes = 168;
constexpr size_t base64urlBytes(size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }
static_assert(base64urlBytes(kMaxServiceBytes) + sizeof(kSuffix) - 1 +
                      platform::kAtomicTempSuffixMaxBytes <=
                  255,
              "the temporary file of the longest service must have a valid name");
static_assert(base64urlBytes(kMaxServiceBytes + 1) + sizeof(kSuffix) - 1 +
                      platform::kAtomicTempSuffixMaxBytes >
                  255,
              "the bound is the longest service that fits");
// A service's file, read and written alike: the keychain never writes a file it would not read.
// Its items are a password hash and a few identifiers, some hundred bytes.
constexpr size_t kMaxFileBytes = size_t{4} << 20;

ABSL_CONST_INIT platform::dispatch::ProcessMutex g_keychain_mu_holder;
ABSL_CONST_INIT absl::Mutex& g_keychain_mu = g_keychain_mu_holder.get();

using ItemMap = std::map<std::string, KeychainItem>;

absl::string_view view(std::string_view s) { return absl::string_view(s.data(), s.size()); }

std::string encodeField(std::string_view bytes) {
  return absl::StrCat("v", absl::WebSafeBase64Escape(view(bytes)));
}

bool decodeField(absl::string_view word, std::string* out) {
  if (word.empty() || word[0] != 'v') return false;
  absl::string_view encoded = word.substr(1);
  if (!decodeURLSafeBase64(std::string_view(encoded.data(), encoded.size()), out)) return false;
  // Only the form we write is accepted, so one item has exactly one spelling.
  return absl::WebSafeBase64Escape(*out) == encoded;
}

std::string serialize(const ItemMap& items) {
  std::string out = absl::StrCat(kHeader, "\n");
  for (const auto& [account, item] : items) {
    absl::StrAppend(&out, "item ", encodeField(account), " ",
                    item.generic ? encodeField(*item.generic) : std::string("-"), " ",
                    static_cast<int>(item.accessible), " ", encodeField(item.data), "\n");
  }
  return out;
}

absl::StatusOr<ItemMap> parse(std::string_view service, std::string_view text,
                              const fs::path& path) {
  auto damaged = [&](std::string_view why) {
    return absl::DataLossError(
        absl::StrCat("keychain file is damaged (", std::string(why), "): ", path.string()));
  };
  std::vector<absl::string_view> lines = absl::StrSplit(view(text), '\n');
  if (lines.size() < 2 || lines.front() != kHeader || !lines.back().empty()) {
    return damaged("header");
  }
  ItemMap items;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::vector<absl::string_view> words = absl::StrSplit(lines[i], ' ');
    if (words.size() != 5 || words[0] != "item") return damaged("item line");
    KeychainItem item;
    item.service = std::string(service);
    if (!decodeField(words[1], &item.account)) return damaged("account");
    if (words[2] != "-") {
      std::string generic;
      if (!decodeField(words[2], &generic)) return damaged("generic attribute");
      item.generic = std::move(generic);
    }
    if (words[3].size() != 1 || words[3][0] < '0' || words[3][0] > '3') {
      return damaged("accessibility");
    }
    item.accessible = static_cast<KeychainAccessibility>(words[3][0] - '0');
    if (!decodeField(words[4], &item.data)) return damaged("data");
    std::string account = item.account;
    if (!items.emplace(std::move(account), std::move(item)).second) {
      return damaged("duplicate account");
    }
  }
  return items;
}

absl::StatusOr<ItemMap> load(std::string_view service, const fs::path& path)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_keychain_mu) {
  absl::StatusOr<std::string> text = platform::readFile(path, kMaxFileBytes);
  if (absl::IsNotFound(text.status())) return ItemMap{};
  if (absl::IsResourceExhausted(text.status())) {
    // Not ours to read, nor to replace: its items stay where they are.
    return absl::ResourceExhaustedError(absl::StrCat("keychain file is larger than the ",
                                                     kMaxFileBytes,
                                                     " bytes a service's file may "
                                                     "hold: ",
                                                     path.string()));
  }
  if (!text.ok()) return text.status();
  return parse(service, *text, path);
}

absl::Status store(const fs::path& folder, const fs::path& path, const ItemMap& items)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_keychain_mu) {
  if (items.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return absl::InternalError(
          absl::StrCat("cannot remove keychain file ", path.string(), ": ", std::strerror(errno)));
    }
    return absl::OkStatus();
  }
  std::string bytes = serialize(items);
  if (bytes.size() > kMaxFileBytes) {
    // Written, it could not be read back, and every item of the service would be lost with it.
    return absl::ResourceExhaustedError(absl::StrCat(
        "the keychain items of this service would take ", bytes.size(), " bytes, more than the ",
        kMaxFileBytes, " a service's file may hold; nothing was changed"));
  }
  if (absl::Status s = platform::createDirectories(folder); !s.ok()) return s;
  // The folder may predate us with looser permissions; secrets need it private.
  if (::chmod(folder.c_str(), 0700) != 0) {
    return absl::InternalError(absl::StrCat("cannot make keychain folder private ", folder.string(),
                                            ": ", std::strerror(errno)));
  }
  return platform::writeFileAtomically(path, bytes, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

Keychain::Keychain(fs::path folder) : folder_(std::move(folder)) {}

fs::path Keychain::folder() const {
  return folder_.empty() ? platform::Container::library() / "Keychains" : folder_;
}

absl::StatusOr<fs::path> Keychain::fileForService(std::string_view service) const {
  if (service.empty()) return absl::InvalidArgumentError("keychain service must not be empty");
  if (service.size() > kMaxServiceBytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("keychain service longer than ", kMaxServiceBytes, " bytes"));
  }
  // base64url uses letters, digits, '-' and '_' only: never '/', never "." or "..".
  return folder() / absl::StrCat(absl::WebSafeBase64Escape(view(service)), kSuffix);
}

namespace {

enum class Write { kAdd, kUpdate, kSet };

absl::Status writeItem(const Keychain& keychain, const KeychainItem& item, Write mode) {
  absl::StatusOr<fs::path> path = keychain.fileForService(item.service);
  if (!path.ok()) return path.status();
  absl::MutexLock lock(&g_keychain_mu);
  absl::StatusOr<ItemMap> items = load(item.service, *path);
  if (!items.ok()) return items.status();
  auto it = items->find(item.account);
  if (mode == Write::kAdd && it != items->end()) {
    return absl::AlreadyExistsError("keychain item already exists");
  }
  if (mode == Write::kUpdate && it == items->end()) {
    return absl::NotFoundError("keychain item not found");
  }
  (*items)[item.account] = item;
  return store(keychain.folder(), *path, *items);
}

}  // namespace

absl::Status Keychain::addItem(const KeychainItem& item) {
  return writeItem(*this, item, Write::kAdd);
}

absl::Status Keychain::updateItem(const KeychainItem& item) {
  return writeItem(*this, item, Write::kUpdate);
}

absl::Status Keychain::setItem(const KeychainItem& item) {
  return writeItem(*this, item, Write::kSet);
}

absl::StatusOr<KeychainItem> Keychain::copyItem(std::string_view service,
                                                std::string_view account) const {
  absl::StatusOr<fs::path> path = fileForService(service);
  if (!path.ok()) return path.status();
  absl::MutexLock lock(&g_keychain_mu);
  absl::StatusOr<ItemMap> items = load(service, *path);
  if (!items.ok()) return items.status();
  auto it = items->find(std::string(account));
  if (it == items->end()) return absl::NotFoundError("keychain item not found");
  return it->second;
}

absl::Status Keychain::deleteItem(std::string_view service, std::string_view account) {
  absl::StatusOr<fs::path> path = fileForService(service);
  if (!path.ok()) return path.status();
  absl::MutexLock lock(&g_keychain_mu);
  absl::StatusOr<ItemMap> items = load(service, *path);
  if (!items.ok()) return items.status();
  if (items->erase(std::string(account)) == 0) {
    return absl::NotFoundError("keychain item not found");
  }
  return store(folder(), *path, *items);
}

absl::StatusOr<std::vector<KeychainItem>> Keychain::items(std::string_view service) const {
  absl::StatusOr<fs::path> path = fileForService(service);
  if (!path.ok()) return path.status();
  absl::MutexLock lock(&g_keychain_mu);
  absl::StatusOr<ItemMap> items = load(service, *path);
  if (!items.ok()) return items.status();
  std::vector<KeychainItem> out;
  out.reserve(items->size());
  for (auto& [account, item] : *items) out.push_back(std::move(item));
  return out;
}

}  // namespace platform::security
