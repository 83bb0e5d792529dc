#include "app/thumbnail_fetcher.h"

#include <sys/stat.h>

#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "app/file.h"
#include "platform/dispatch/queue.h"
#include "platform/uikit/application.h"

using platform::URL;
using platform::thumbnails::QLThumbnailGenerationRequest;
using platform::thumbnails::QLThumbnailGenerator;
using platform::thumbnails::QLThumbnailRepresentation;

std::shared_ptr<ThumbnailFetcher> ThumbnailFetcher::shared() {
  static const auto* shared = new std::shared_ptr<ThumbnailFetcher>(make());
  return *shared;
}

std::optional<ThumbnailFetcher::FileIdentity> ThumbnailFetcher::identityOf(const URL& url) {
  absl::StatusOr<std::filesystem::path> path = url.filePath();
  if (!path.ok()) return std::nullopt;
  struct stat st {};
  // Links are never followed in the vault's folder (see fetchThumbnail).
  if (::lstat(path->c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

ThumbnailFetcher::Image ThumbnailFetcher::cachedImage(const URL& url) {
  // The file is looked at only when there is an entry to check: a listing asks for every file.
  Entry entry;
  {
    absl::MutexLock lock(&mu_);
    auto it = imageCache_.find(url);
    if (it == imageCache_.end()) return nullptr;
    entry = it->second;
  }
  const std::optional<FileIdentity> identity = identityOf(url);
  if (identity && entry.identity == *identity) return entry.image;
  absl::MutexLock lock(&mu_);
  auto it = imageCache_.find(url);
  // Made from a file that is no longer there (unless a fresh one came meanwhile).
  if (it != imageCache_.end() && it->second.image == entry.image) imageCache_.erase(it);
  return nullptr;
}

size_t ThumbnailFetcher::cacheCount() const {
  absl::MutexLock lock(&mu_);
  return imageCache_.size();
}

void ThumbnailFetcher::removeAllObjects() {
  absl::MutexLock lock(&mu_);
  imageCache_.clear();
}

void ThumbnailFetcher::keepOnly(const std::vector<URL>& urls) {
  const absl::flat_hash_set<URL> listed(urls.begin(), urls.end());
  absl::MutexLock lock(&mu_);
  absl::erase_if(imageCache_, [&](const auto& entry) { return !listed.contains(entry.first); });
}

void ThumbnailFetcher::fetchThumbnail(const URL& url, Completion completion) {
  if (Image cached = cachedImage(url)) {
    platform::dispatch::mainQueue()->async(
        [cached = std::move(cached), completion = std::move(completion)] { completion(cached); });
    return;
  }
  // The identity is taken before the picture is made: should the file change meanwhile, the entry
  // is stale at once and the next request makes a new one.
  std::optional<FileIdentity> identity = identityOf(url);
  // A link in the vault's folder is not followed: its picture would come from wherever it points,
  // a file the vault does not hold (and does not serve). It shows its kind's icon.
  if (absl::StatusOr<std::filesystem::path> path = url.filePath(); path.ok()) {
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      platform::dispatch::mainQueue()->async([url, completion = std::move(completion)] {
        completion(fileIcon(url, FileIconSize::kLargest));
      });
      return;
    }
  }
  QLThumbnailGenerationRequest request{
      url, {250, 250}, 1.0, platform::thumbnails::kQLThumbnailRepresentationTypeThumbnail};
  auto generator = QLThumbnailGenerator::make();
  std::weak_ptr<ThumbnailFetcher> weak = weak_from_this();
  generator->generateBestRepresentation(
      request, [weak, url, completion = std::move(completion), identity, generator](
                   std::shared_ptr<const QLThumbnailRepresentation> representation,
                   absl::Status error) mutable {
        platform::dispatch::mainQueue()->async(
            [weak, url, completion = std::move(completion), identity,
             representation = std::move(representation), error = std::move(error)] {
              finishRequest(weak, url, completion, representation, error, identity);
            });
      });
}

void ThumbnailFetcher::finishRequest(
    const std::weak_ptr<ThumbnailFetcher>& fetcher, const URL& url, const Completion& completion,
    const std::shared_ptr<const QLThumbnailRepresentation>& representation,
    const absl::Status& error, const std::optional<FileIdentity>& identity) {
  if (representation && representation->UIImage()) {
    const Image& image = representation->UIImage();
    if (auto self = fetcher.lock(); self && identity) {
      absl::MutexLock lock(&self->mu_);
      self->imageCache_[url] = Entry{image, *identity};
    }
    completion(image);
    return;
  }
  if (error.code() == absl::StatusCode::kNotFound) {
    platform::uikit::consolePrint(absl::StrCat(
        "No thumbnail for \"", absl::CHexEscape(url.lastPathComponent()), "\": the file is gone"));
  }
  completion(fileIcon(url, FileIconSize::kLargest));
}
