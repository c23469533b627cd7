#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MARGINALIZATION_STRATEGY_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MARGINALIZATION_STRATEGY_H_

// The keyframe window of the map being built, and which of its keyframes the next sparsification
// removes. The map manager hands every new keyframe to `AddKeyframe`; once `IsWindowFull` the
// map is optimised and sparsified, and `ResetToLastKeyframe` starts the next window.
//
//   FixedMarginalizationStrategy strategy(5, 20, false);
//   bool marginalize = false;
//   strategy.AddKeyframe(keyframe, false, &marginalize);
//   if (strategy.IsWindowFull()) { ...; strategy.ResetToLastKeyframe(); }
//
// Fixed(r, m): r kept keyframes, m marked ones, one end keyframe (r + m + 1 in a full window).
// External(n): the caller marks keyframes; the window is full from its n-th keyframe on.

#include <cstdint>
#include <vector>

#include "perception/map_data/map_structure/dptr.h"
#include "perception/map_data/map_structure/keyframe.h"

namespace visual_inertial_optimization {

class MarginalizationStrategy {
 public:
  using KeyframeVector = std::vector<map_structure::DPtr<map_structure::Keyframe>>;
  using ConstIterator = KeyframeVector::const_iterator;

  virtual ~MarginalizationStrategy();

  // Appends `keyframe` and reports in `*should_marginalize_keyframe_ptr` whether it is marked.
  virtual void AddKeyframe(const map_structure::DPtr<map_structure::Keyframe>& keyframe,
                           bool marginalize_requested, bool* should_marginalize_keyframe_ptr) = 0;
  // Fatal on a broken window.
  virtual void CheckInvariants() const;
  virtual bool IsWindowFull() const { return window_full_; }
  // Keeps only the last keyframe, unmarked; the window is no longer full.
  virtual void ResetToLastKeyframe();

  ConstIterator KeyframesBegin() const { return keyframes_.cbegin(); }
  ConstIterator KeyframesEnd() const { return keyframes_.cend(); }
  const KeyframeVector& keyframes() const { return keyframes_; }
  const std::vector<uint8_t>& is_marginalized() const { return is_marginalized_; }

  // The first position at or after `range_start` whose flag differs from `value`, or the end.
  ConstIterator FindRangeEnd(ConstIterator range_start, bool value) const;
  // Clear the output, then append the marked (unmarked) keyframes in window order.
  void GetMarginalizedKeyframes(KeyframeVector* marginalized_keyframes) const;
  void GetNonMarginalizedKeyframes(KeyframeVector* non_marginalized_keyframes) const;

 protected:
  MarginalizationStrategy() = default;
  // The keyframes whose flag equals `marginalized`, in window order.
  void CollectKeyframes(bool marginalized, KeyframeVector* out) const;

  KeyframeVector keyframes_;
  std::vector<uint8_t> is_marginalized_;
  bool window_full_ = false;
};

class ExternalMarginalizationStrategy : public MarginalizationStrategy {
 public:
  explicit ExternalMarginalizationStrategy(uint64_t max_num_keyframes);

  // Keeps the caller's request until the window reaches its length; from then on every keyframe
  // is unmarked and the window stays full until reset.
  void AddKeyframe(const map_structure::DPtr<map_structure::Keyframe>& keyframe,
                   bool marginalize_requested, bool* should_marginalize_keyframe_ptr) override;

 private:
  uint64_t max_num_keyframes_;
};

class FixedMarginalizationStrategy : public MarginalizationStrategy {
 public:
  FixedMarginalizationStrategy(uint64_t retain_n_keyframes, uint64_t marginalize_n_keyframes,
                               bool enable_debug_output);

  // `marginalize_requested` is ignored. With nothing to marginalise no keyframe is stored.
  void AddKeyframe(const map_structure::DPtr<map_structure::Keyframe>& keyframe,
                   bool marginalize_requested, bool* should_marginalize_keyframe_ptr) override;
  // The base checks, then the exact shape of a full window.
  void CheckInvariants() const override;

 private:
  void LogWindow() const;

  uint64_t retain_n_keyframes_;
  uint64_t marginalize_n_keyframes_;
  bool enable_debug_output_;
};

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MARGINALIZATION_STRATEGY_H_
