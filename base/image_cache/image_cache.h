#ifndef BASE_IMAGE_CACHE_IMAGE_CACHE_H_
#define BASE_IMAGE_CACHE_IMAGE_CACHE_H_

// A bounded cache of camera images that hands out claim checks in their stead.
//
// The cache holds the only strong reference to each cached image. A claim check is a small
// copyable value carrying the image's metadata and a weak reference; the graph moves claim checks
// around, never images, so camera memory stays bounded by the capacity however many messages are
// queued. A consumer that needs the pixels locks the image for the span of its work:
//
//   auto cache = ImageCache<Image, MetaData>::Create(6, DropPolicy::kDropOldest, false);
//   bool added = false;
//   ClaimCheck<Image, MetaData> check = cache->AddToCache(image, &added);
//   ...
//   ScopedConstPtr<Image, MetaData> locked(check, RegistrationInfo(__FILE__, __PRETTY_FUNCTION__,
//                                                                  __LINE__));
//   if (locked.IsValid()) Use(*locked); else UseMetadata(*check.metadata());
//
// When the last copy of a claim check goes and nobody holds the image locked, its entry is
// evicted at once. Claim checks and locks may outlive the cache: they then do nothing and find no
// image. The cache also keeps registration bookkeeping per code location ("<function> at
// <file>:<line>"): outstanding locks, held time and locks that found their image gone.
//
// Requirements: ImageT has a member `id` (generic::UniqueId); MetaDataT is constructible from a
// const ImageT&.

#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/generic/mutex.h"
#include "base/generic/unique_id.h"
#include "base/logging/logging.h"

namespace image_cache {

// What AddToCache does when the cache is full.
enum class DropPolicy : int {
  kDropOldest = 0,  // evict the oldest image nobody holds locked; none free: do not add
  kRejectNew = 1,   // do not add
  kBlock = 2,       // wait until an eviction makes room
};

// The code location that locks an image; `name` is the key of the cache's bookkeeping.
struct RegistrationInfo {
  RegistrationInfo(const char* file_in, const char* function_in, int32_t line_in)
      : file(file_in),
        function(function_in),
        line(line_in),
        name(std::string(function_in) + " at " + file_in + ":" + std::to_string(line_in)) {}

  const char* file;
  const char* function;
  int32_t line;
  std::string name;
};

template <typename ImageT, typename MetaDataT>
class ImageCache;
template <typename ImageT, typename MetaDataT>
class ScopedConstPtr;

// Only the cache can make one, so only the cache makes claim checks that refer to images.
template <typename ImageT, typename MetaDataT>
class ClaimCheckConstructorPasskey {
 private:
  ClaimCheckConstructorPasskey() {}
  friend class ImageCache<ImageT, MetaDataT>;
};

template <typename ImageT, typename MetaDataT>
class ClaimCheck {
 public:
  using RegistrationCallback = std::function<void(const RegistrationInfo&)>;

  // An empty claim check: no metadata, no image.
  ClaimCheck() = default;

  // A claim check on a cached image. `release` runs once, when the last copy goes.
  ClaimCheck(const ClaimCheckConstructorPasskey<ImageT, MetaDataT>& /*passkey*/,
             const std::weak_ptr<const ImageT>& image,
             const std::shared_ptr<const MetaDataT>& metadata,
             const std::function<void()>& release, const RegistrationCallback& on_promotion,
             const RegistrationCallback& on_demotion,
             const RegistrationCallback& on_failed_promotion)
      : release_token_(nullptr, CallOnLastCopy{release}),
        image_(image),
        metadata_(metadata),
        on_promotion_(on_promotion),
        on_demotion_(on_demotion),
        on_failed_promotion_(on_failed_promotion) {
    CHECK(metadata_);
  }

  // A claim check that carries metadata only; locking it never yields an image.
  explicit ClaimCheck(const std::shared_ptr<const MetaDataT>& metadata) : metadata_(metadata) {}

  ClaimCheck(const ClaimCheck&) = default;
  ClaimCheck& operator=(const ClaimCheck&) = default;
  ClaimCheck(ClaimCheck&&) = default;
  ClaimCheck& operator=(ClaimCheck&&) = default;

  // Null only for an empty claim check.
  const std::shared_ptr<const MetaDataT>& metadata() const { return metadata_; }

 private:
  friend class ScopedConstPtr<ImageT, MetaDataT>;

  struct CallOnLastCopy {
    std::function<void()> release;
    template <typename Pointer>
    void operator()(Pointer /*unused*/) const {
      if (release) release();
    }
  };

  std::shared_ptr<std::nullptr_t> release_token_;
  std::weak_ptr<const ImageT> image_;
  std::shared_ptr<const MetaDataT> metadata_;
  RegistrationCallback on_promotion_;
  RegistrationCallback on_demotion_;
  RegistrationCallback on_failed_promotion_;
};

// Holds a claim check's image for its own lifetime, or nothing when the image is gone.
template <typename ImageT, typename MetaDataT>
class ScopedConstPtr {
 public:
  ScopedConstPtr(const ClaimCheck<ImageT, MetaDataT>& claim_check, const RegistrationInfo& info)
      : image_(claim_check.image_.lock()), claim_check_(claim_check), info_(info) {
    if (image_) {
      if (claim_check_.on_promotion_ && claim_check_.on_demotion_) {
        claim_check_.on_promotion_(info_);
      }
    } else if (claim_check_.on_failed_promotion_) {
      claim_check_.on_failed_promotion_(info_);
    }
  }

  ~ScopedConstPtr() {
    if (image_ && claim_check_.on_demotion_) claim_check_.on_demotion_(info_);
    image_.reset();
    // The claim-check copy goes after the image, so that its release can evict the entry.
  }

  ScopedConstPtr(const ScopedConstPtr&) = delete;
  ScopedConstPtr& operator=(const ScopedConstPtr&) = delete;

  bool IsValid() const { return image_ != nullptr; }

  const ImageT& operator*() const {
    CHECK(image_) << "ScopedConstPtr accessed without having valid image";
    return *image_;
  }
  const ImageT* operator->() const {
    CHECK(image_) << "ScopedConstPtr accessed without having valid image";
    return image_.get();
  }

 private:
  std::shared_ptr<const ImageT> image_;
  ClaimCheck<ImageT, MetaDataT> claim_check_;
  RegistrationInfo info_;
};

template <typename ImageT, typename MetaDataT>
class ImageCache {
 public:
  using ClaimCheckT = ClaimCheck<ImageT, MetaDataT>;

  // What the bookkeeping shows of one cached image.
  struct EntryInfo {
    generic::UniqueId image_id;
    bool eviction_pending;
    std::string holder;  // registration name of the image's last lock, "none" before any
  };
  struct DemotionStatistics {
    int32_t count = 0;
    double total_seconds = 0.0;  // summed time between lock and unlock
  };

  static std::shared_ptr<ImageCache> Create(size_t capacity, DropPolicy drop_policy,
                                            bool fatal_on_duplicate) {
    std::shared_ptr<ImageCache> cache(
        new ImageCache(capacity, drop_policy, fatal_on_duplicate));
    cache->weak_self_ = cache;
    return cache;
  }

  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // Adds the image and returns its claim check; *success tells whether it was added. An image
  // that is not added (full cache, duplicate id) gets a claim check with metadata only.
  ClaimCheckT AddToCache(const std::shared_ptr<const ImageT>& image, bool* success) {
    CHECK_NOTNULL(success);
    *success = false;
    std::unique_lock<generic::Mutex> lock(mutex_);
    PurgeEntries(/*try_all=*/false);
    CHECK(image) << "An empty ptr was passed into AddToCache";

    if (entries_.size() == capacity_) {
      switch (drop_policy_) {
        case DropPolicy::kDropOldest:
          for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (TryEvict(it)) break;
          }
          break;
        case DropPolicy::kBlock:
          while (entries_.size() == capacity_) room_available_.wait(lock);
          break;
        default:
          break;
      }
    }
    if (entries_.size() == capacity_) {
      CHECK(drop_policy_ != DropPolicy::kBlock)
          << "It's not possible to fail to add an element with DropPolicy::kBlock";
      return ClaimCheckT(std::make_shared<const MetaDataT>(*image));
    }

    for (const Entry& entry : entries_) {
      if (entry.image->id == image->id) {
        const std::string text = "Duplicate id found: " + entry.image->id.ToString() + " / " +
                                 image->id.ToString();
        if (fatal_on_duplicate_) {
          CHECK(false) << text;
        }
        LOG(WARNING) << text << ". Not added to cache.";
        return ClaimCheckT(std::make_shared<const MetaDataT>(*image));
      }
    }

    const std::weak_ptr<ImageCache> weak_self = weak_self_;
    const generic::UniqueId id = image->id;
    ClaimCheckT claim_check(
        ClaimCheckConstructorPasskey<ImageT, MetaDataT>(), std::weak_ptr<const ImageT>(image),
        std::make_shared<const MetaDataT>(*image),
        [weak_self, id]() {
          if (auto self = weak_self.lock()) self->ReleaseImage(id);
        },
        [weak_self, id](const RegistrationInfo& info) {
          if (auto self = weak_self.lock()) self->RegisterPromotion(id, info);
        },
        [weak_self, id](const RegistrationInfo& info) {
          if (auto self = weak_self.lock()) self->RegisterDemotion(id, info);
        },
        [weak_self](const RegistrationInfo& info) {
          if (auto self = weak_self.lock()) self->RegisterFailedPromotion(info);
        });
    entries_.push_back(Entry{false, image, "none"});
    *success = true;
    return claim_check;
  }

  // Bookkeeping snapshots, for statistics printouts and tests.
  size_t size() const {
    std::unique_lock<generic::Mutex> lock(mutex_);
    return entries_.size();
  }
  std::vector<EntryInfo> Entries() const {
    std::unique_lock<generic::Mutex> lock(mutex_);
    std::vector<EntryInfo> result;
    for (const Entry& entry : entries_) {
      result.push_back(EntryInfo{entry.image->id, entry.eviction_pending, entry.holder});
    }
    return result;
  }
  int32_t FailedPromotions(const std::string& name) const {
    std::unique_lock<generic::Mutex> lock(mutex_);
    auto it = failed_promotions_.find(name);
    return it == failed_promotions_.end() ? 0 : it->second;
  }
  DemotionStatistics GetDemotionStatistics(const std::string& name) const {
    std::unique_lock<generic::Mutex> lock(mutex_);
    auto it = demotion_statistics_.find(name);
    return it == demotion_statistics_.end() ? DemotionStatistics() : it->second;
  }
  // Locks taken under `name` and not yet released.
  size_t OutstandingPromotions(const std::string& name) const {
    std::unique_lock<generic::Mutex> lock(mutex_);
    return promotions_.count(name);
  }

 private:
  struct Entry {
    bool eviction_pending;
    std::shared_ptr<const ImageT> image;
    std::string holder;
  };
  struct Promotion {
    int64_t promotion_time_us;
    int64_t demotion_time_us;
    generic::UniqueId image_id;
  };
  using EntryIterator = typename std::deque<Entry>::iterator;

  ImageCache(size_t capacity, DropPolicy drop_policy, bool fatal_on_duplicate)
      : capacity_(capacity), drop_policy_(drop_policy), fatal_on_duplicate_(fatal_on_duplicate) {}

  static int64_t WallClockMicroseconds() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  }

  // Evicts the entry unless somebody still holds its image; then marks it instead. Returns
  // whether it was evicted; on success `it` has been erased.
  bool TryEvict(EntryIterator it) {
    std::weak_ptr<const ImageT> weak_image = it->image;
    it->image.reset();
    std::shared_ptr<const ImageT> still_held = weak_image.lock();
    if (still_held) {
      it->image = std::move(still_held);
      it->eviction_pending = true;
      return false;
    }
    entries_.erase(it);
    if (drop_policy_ == DropPolicy::kBlock) room_available_.notify_all();
    return true;
  }

  void PurgeEntries(bool try_all) {
    for (size_t i = 0; i < entries_.size();) {
      auto it = entries_.begin() + i;
      if ((try_all || it->eviction_pending) && TryEvict(it)) continue;
      ++i;
    }
  }

  void ReleaseImage(const generic::UniqueId& id) {
    std::unique_lock<generic::Mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->image->id == id) {
        TryEvict(it);
        return;
      }
    }
  }

  void RegisterPromotion(const generic::UniqueId& id, const RegistrationInfo& info) {
    std::unique_lock<generic::Mutex> lock(mutex_);
    promotions_.emplace(info.name, Promotion{WallClockMicroseconds(), 0, id});
    for (Entry& entry : entries_) {
      if (entry.image->id == id) entry.holder = info.name;
    }
  }

  void RegisterDemotion(const generic::UniqueId& id, const RegistrationInfo& info) {
    std::unique_lock<generic::Mutex> lock(mutex_);
    auto range = promotions_.equal_range(info.name);
    auto record = range.second;
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.image_id == id) {
        record = it;
        break;
      }
    }
    const bool found = record != range.second;
    CHECK(found) << "Called RegisterDemotion for an object that had not yetbeen promoted.";
    record->second.demotion_time_us = WallClockMicroseconds();
    DemotionStatistics& statistics = demotion_statistics_[info.name];
    statistics.count += 1;
    statistics.total_seconds +=
        static_cast<double>(record->second.demotion_time_us - record->second.promotion_time_us) *
        1000 * 1e-9;
    promotions_.erase(record);
  }

  void RegisterFailedPromotion(const RegistrationInfo& info) {
    std::unique_lock<generic::Mutex> lock(mutex_);
    failed_promotions_[info.name] += 1;
  }

  mutable generic::Mutex mutex_;
  std::condition_variable_any room_available_;
  std::weak_ptr<ImageCache> weak_self_;
  size_t capacity_;
  DropPolicy drop_policy_;
  std::deque<Entry> entries_;
  std::unordered_multimap<std::string, Promotion> promotions_;
  std::unordered_map<std::string, DemotionStatistics> demotion_statistics_;
  std::unordered_map<std::string, int32_t> failed_promotions_;
  bool fatal_on_duplicate_;
};

}  // namespace image_cache

#endif  // BASE_IMAGE_CACHE_IMAGE_CACHE_H_
