// Turns a file URL into the picture the grid shows for it. Generated thumbnails are kept in memory
// for the rest of the process, so a list rebuilt by a reload shows them at once; the others are
// asked of the platform's thumbnail generator (250 x 250 points at scale 1, thumbnails only).
// Every request ends with exactly one picture delivered on the main queue, never inside the call:
// the thumbnail, or when none can be made the file's largest document icon (icons are never
// cached, so the next request tries again).
//
// A cached thumbnail belongs to the file it was made from: the cache also keeps the file's identity
// (device, inode, size, modification time) and a URL whose file is no longer that one (deleted, or
// replaced under the same name) is a miss. Requests may come from any thread; the cache is written
// on the main queue.
#ifndef APP_THUMBNAIL_FETCHER_H_
#define APP_THUMBNAIL_FETCHER_H_

#include <functional>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"
#include "platform/foundation/url.h"
#include "platform/thumbnails/thumbnail_generator.h"
#include "platform/uikit/image.h"

class ThumbnailFetcher : public std::enable_shared_from_this<ThumbnailFetcher> {
 public:
  using Image = std::shared_ptr<const platform::uikit::UIImage>;
  using Completion = std::function<void(const Image&)>;

  static std::shared_ptr<ThumbnailFetcher> shared();
  static std::shared_ptr<ThumbnailFetcher> make() { return std::make_shared<ThumbnailFetcher>(); }

  // Returns at once; `completion` runs later on the main queue, exactly once.
  void fetchThumbnail(const platform::URL& url, Completion completion);

  // imageCache: the thumbnail made for the file now at `url`, or null.
  Image cachedImage(const platform::URL& url);
  size_t cacheCount() const;
  // Drops everything (what the platform's cache does under memory pressure).
  void removeAllObjects();
  // Drops the thumbnails of files not at any of `urls` (the vault's files as listed now): the
  // cache keeps at most one a file of the vault, however many came and went.
  void keepOnly(const std::vector<platform::URL>& urls);

 private:
  // What tells one file from another at the same path.
  struct FileIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNanos = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct Entry {
    Image image;
    FileIdentity identity;
  };
  static std::optional<FileIdentity> identityOf(const platform::URL& url);

  // On the main queue, with what the generator answered.
  static void finishRequest(
      const std::weak_ptr<ThumbnailFetcher>& fetcher, const platform::URL& url,
      const Completion& completion,
      const std::shared_ptr<const platform::thumbnails::QLThumbnailRepresentation>& representation,
      const absl::Status& error, const std::optional<FileIdentity>& identity);

  mutable absl::Mutex mu_;
  absl::flat_hash_map<platform::URL, Entry> imageCache_ ABSL_GUARDED_BY(mu_);
};

#endif  // APP_THUMBNAIL_FETCHER_H_
