/*
 * Keeps a growing window of keyframes with a parallel vector of flags saying which of them are to
 * be marginalized. AddKeyframe normally decides the new keyframe's flag, appends to both vectors
 * and updates the full state; a caller can then read the two groups and call ResetToLastKeyframe,
 * which carries the last keyframe over as the start of the next window. One policy follows the
 * caller's requests up to a length, the other marks by position alone. The two vectors must keep
 * equal length, because a flag is matched to its keyframe only by index.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/marginalization_strategy.h"

#include <iomanip>
#include <sstream>

#include "base/logging/logging.h"

namespace visual_inertial_optimization {

using map_structure::DPtr;
using map_structure::Keyframe;

MarginalizationStrategy::~MarginalizationStrategy() = default;

void MarginalizationStrategy::CheckInvariants() const {
  CHECK_EQ(keyframes_.size(), is_marginalized_.size());
  // front() and back() of an empty window do not exist.
  CHECK(!is_marginalized_.empty());
  CHECK_EQ(is_marginalized_.front(), false);
  // The last keyframe must stay unmarked because ResetToLastKeyframe carries it into the next
  // window.
  CHECK_EQ(is_marginalized_.back(), false);
}

void MarginalizationStrategy::ResetToLastKeyframe() {
  CHECK(!keyframes_.empty());
  // A copy, not a reference: clear() below destroys the vector's elements before the keyframe is
  // pushed back.
  const DPtr<Keyframe> last_keyframe = keyframes_.back();
  CHECK(last_keyframe.IsResident());
  window_full_ = false;
  keyframes_.clear();
  is_marginalized_.clear();
  keyframes_.push_back(last_keyframe);
  is_marginalized_.push_back(false);
}

MarginalizationStrategy::ConstIterator MarginalizationStrategy::FindRangeEnd(
    ConstIterator range_start, bool value) const {
  CHECK_EQ(keyframes_.size(), is_marginalized_.size());
  CHECK(keyframes_.begin() <= range_start);
  CHECK(range_start < keyframes_.end());
  // The iterator belongs to keyframes_, so it is turned into an index that is valid for the flags
  // as well. An empty window has no valid start and already fails the checks above.
  size_t i = static_cast<size_t>(range_start - keyframes_.begin());
  while (i < is_marginalized_.size() && static_cast<bool>(is_marginalized_[i]) == value) ++i;
  return keyframes_.begin() + i;
}

void MarginalizationStrategy::GetMarginalizedKeyframes(
    KeyframeVector* marginalized_keyframes) const {
  CHECK(marginalized_keyframes != nullptr);
  CollectKeyframes(true, marginalized_keyframes);
}

void MarginalizationStrategy::GetNonMarginalizedKeyframes(
    KeyframeVector* non_marginalized_keyframes) const {
  CHECK(non_marginalized_keyframes != nullptr);
  CollectKeyframes(false, non_marginalized_keyframes);
}

void MarginalizationStrategy::CollectKeyframes(bool marginalized, KeyframeVector* out) const {
  CHECK_EQ(keyframes_.size(), is_marginalized_.size());
  out->clear();
  for (size_t i = 0; i < keyframes_.size(); ++i) {
    if (static_cast<bool>(is_marginalized_[i]) == marginalized) out->push_back(keyframes_[i]);
  }
}

ExternalMarginalizationStrategy::ExternalMarginalizationStrategy(uint64_t max_num_keyframes)
    : max_num_keyframes_(max_num_keyframes) {}

void ExternalMarginalizationStrategy::AddKeyframe(const DPtr<Keyframe>& keyframe,
                                                  bool marginalize_requested,
                                                  bool* should_marginalize_keyframe_ptr) {
  CHECK(keyframe.IsResident());
  CHECK(should_marginalize_keyframe_ptr != nullptr);
  keyframes_.push_back(keyframe);
  // The size already includes the new keyframe, so with a maximum of 25 the 25th call fills the
  // window. Its request is overridden, which keeps the end of a full window unmarked as the base
  // check demands.
  if (keyframes_.size() >= max_num_keyframes_) {
    *should_marginalize_keyframe_ptr = false;
    window_full_ = true;
  } else {
    *should_marginalize_keyframe_ptr = marginalize_requested;
  }
  is_marginalized_.push_back(*should_marginalize_keyframe_ptr);
}

FixedMarginalizationStrategy::FixedMarginalizationStrategy(uint64_t retain_n_keyframes,
                                                           uint64_t marginalize_n_keyframes,
                                                           bool enable_debug_output)
    : retain_n_keyframes_(retain_n_keyframes),
      marginalize_n_keyframes_(marginalize_n_keyframes),
      enable_debug_output_(enable_debug_output) {}

void FixedMarginalizationStrategy::AddKeyframe(const DPtr<Keyframe>& keyframe,
                                               bool /*marginalize_requested*/,
                                               bool* should_marginalize_keyframe_ptr) {
  CHECK(keyframe.IsResident());
  CHECK(should_marginalize_keyframe_ptr != nullptr);
  *should_marginalize_keyframe_ptr = false;
  window_full_ = false;
  // Leaves before anything is stored: the window stays empty and never becomes full, and
  // CheckInvariants would abort on it.
  if (marginalize_n_keyframes_ == 0) return;

  // Taken before the push, so n is the index the new keyframe will get. With 5 retained and 20
  // marginalized, n from 0 to 4 stays, 5 to 24 is marked, and 25 stays as the end keyframe and
  // fills the window.
  const size_t n = keyframes_.size();
  bool marginalize = false;
  if (n < retain_n_keyframes_) {
    marginalize = false;
  } else if (n >= retain_n_keyframes_ + marginalize_n_keyframes_) {
    marginalize = false;
    window_full_ = true;
  } else {
    marginalize = true;
  }
  *should_marginalize_keyframe_ptr = marginalize;
  keyframes_.push_back(keyframe);
  is_marginalized_.push_back(marginalize);
  // Logging waits until both vectors hold the end keyframe, because LogWindow prints it and checks
  // its position.
  if (window_full_ && enable_debug_output_) LogWindow();
}

void FixedMarginalizationStrategy::LogWindow() const {
  const auto timestamp = [](const DPtr<Keyframe>& keyframe) {
    std::ostringstream text;
    text << std::setprecision(10) << keyframe->timestamp;
    return text.str();
  };
  LOG(INFO) << "keep kfs: ";
  const ConstIterator end_of_keep_kfs = FindRangeEnd(keyframes_.cbegin(), false);
  // At least one retained keyframe is needed, because the last of them is read below through
  // end_of_keep_kfs - 1.
  CHECK(end_of_keep_kfs > keyframes_.cbegin());
  for (ConstIterator it = keyframes_.cbegin(); it != end_of_keep_kfs; ++it) {
    LOG(INFO) << " ts: " << timestamp(*it);
  }
  LOG(INFO) << "Begin kf ts: " << timestamp(*(end_of_keep_kfs - 1));
  LOG(INFO) << "Marginalization kfs: ";
  const ConstIterator end_of_marg_kfs = FindRangeEnd(end_of_keep_kfs, true);
  for (ConstIterator it = end_of_keep_kfs; it != end_of_marg_kfs; ++it) {
    LOG(INFO) << " ts: " << timestamp(*it);
  }
  // The marked run has to stop right before a single end keyframe; with 5 retained and 20 marked
  // that is index 25 of 26.
  CHECK(end_of_marg_kfs == (keyframes_.cend() - 1));
  LOG(INFO) << "End kf ts: " << timestamp(keyframes_.back());
}

void FixedMarginalizationStrategy::CheckInvariants() const {
  MarginalizationStrategy::CheckInvariants();
  // Only a window of exactly this length passes, for instance 5 + 20 + 1 = 26 keyframes, so the
  // check fits between adding the end keyframe and the reset. It also keeps the indexing below in
  // range.
  CHECK(is_marginalized_.size() == retain_n_keyframes_ + marginalize_n_keyframes_ + 1);
  for (size_t i = 0; i < retain_n_keyframes_; ++i) {
    CHECK(!is_marginalized_[i]);
  }
  for (size_t i = retain_n_keyframes_; i < retain_n_keyframes_ + marginalize_n_keyframes_; ++i) {
    CHECK(is_marginalized_[i]);
  }
  CHECK(!is_marginalized_[retain_n_keyframes_ + marginalize_n_keyframes_]);
}

}  // namespace visual_inertial_optimization
