/*
 * Selects keypoint-to-landmark matches by how well keyframes support them, and remembers recent
 * matches per feature. One filter pools the matches of well-supported keyframes into a single set;
 * the other searches breadth first for matches linked through shared keyframes and returns the
 * largest groups. The aggregated table works apart from both: Add writes entries for the current
 * map and ends with an ageing pass over the current and previous tables, while Find reads
 * whichever of the two belongs to the requested map.
 */
#include "perception/loop_closure/localization/include/localization/vote_filters.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include "base/logging/logging.h"

namespace localization {
namespace {

// XOR is symmetric, so (1, 2) and (2, 1) collide; that costs time only, since the set still
// compares both members.
struct PairHash {
  size_t operator()(const std::pair<int, int>& p) const {
    return static_cast<size_t>(p.first ^ p.second);
  }
};

}  // namespace

std::vector<map_transport::StructureMatches> LargeComponentBasedFilter::Filter(
    int /*num_keyframes*/, const map_transport::StructureMatches& matches) const {
  std::unordered_map<int, map_transport::StructureMatches> grouped;
  matches.GroupByKeyframe(&grouped);
  // There is one output set whatever the input, so the result is a single empty set when no
  // keyframe qualifies.
  std::vector<map_transport::StructureMatches> result(1);
  std::unordered_set<std::pair<int, int>, PairHash> taken;
  for (const auto& group : grouped) {
    if (static_cast<int>(group.second.size()) < min_num_matches_) continue;
    for (const map_transport::StructureMatch& match : group.second) {
      // A match seen by several qualifying keyframes sits in several groups but is output once. It
      // still counts towards the minimum of each of them, because group sizes are tested before
      // duplicates are dropped.
      if (taken.emplace(match.keypoint_index, match.landmark_index).second) {
        result.front().push_back(match);
      }
    }
  }
  return result;
}

int CovisibilityGraphBasedFilter::NumExploredKeyframes(int num_keyframes_with_matches) const {
  // The product is truncated, raised to at least 5 and capped at the number available: 100 at
  // fraction 0.1 gives 10, 100 at 0 gives 5, and 3 gives 3. The cap keeps the partial sort in
  // Filter within range.
  const int t = static_cast<int>(num_keyframes_with_matches * fraction_of_keyframes_);
  return std::min(num_keyframes_with_matches, std::max(5, t));
}

std::vector<map_transport::StructureMatches> CovisibilityGraphBasedFilter::Filter(
    int num_keyframes, const map_transport::StructureMatches& matches) const {
  if (matches.empty()) return {};
  std::vector<std::vector<int>> keyframe_matches(std::max(num_keyframes, 0));
  for (size_t i = 0; i < matches.size(); ++i) {
    for (const int kf : matches[i].keyframe_indices) {
      // kf indexes keyframe_matches here and expanded later without another test, so a value out
      // of range has to stop here.
      CHECK(kf >= 0 && kf < num_keyframes);
      keyframe_matches[kf].push_back(static_cast<int>(i));
    }
  }
  int with_matches = 0;
  for (const std::vector<int>& list : keyframe_matches) with_matches += list.empty() ? 0 : 1;
  const int n = NumExploredKeyframes(with_matches);
  std::vector<int> order(keyframe_matches.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
  // Only the first n places need ordering. n is at most the number of non-empty lists, so
  // keyframes without matches are not picked; ties fall in no fixed order.
  std::partial_sort(order.begin(), order.begin() + n, order.end(), [&](int a, int b) {
    return keyframe_matches[a].size() > keyframe_matches[b].size();
  });
  // Unexplored keyframes count as expanded, so they never link matches.
  std::vector<char> expanded(keyframe_matches.size(), 1);
  for (int i = 0; i < n; ++i) expanded[order[i]] = 0;

  std::vector<char> visited(matches.size(), 0);
  std::vector<std::vector<int>> components;
  std::deque<int> queue;
  for (size_t seed = 0; seed < matches.size(); ++seed) {
    if (visited[seed]) continue;
    visited[seed] = 1;
    queue.push_back(static_cast<int>(seed));
    std::vector<int> component;
    while (!queue.empty()) {
      const int m = queue.front();
      queue.pop_front();
      component.push_back(m);
      for (const int kf : matches[m].keyframe_indices) {
        if (expanded[kf]) continue;
        // Marking the keyframe means its list is walked once at most over all seeds. Later
        // components cannot need it, as its matches have all joined this one.
        expanded[kf] = 1;
        for (const int other : keyframe_matches[kf]) {
          if (visited[other]) continue;
          visited[other] = 1;
          queue.push_back(other);
        }
      }
    }
    // A match seen by unexplored keyframes alone forms a component of one, so it survives only if
    // the minimum is 1 or less.
    if (static_cast<int>(component.size()) >= min_component_size_) {
      components.push_back(std::move(component));
    }
  }
  const size_t keep = std::min(components.size(),
                               static_cast<size_t>(std::max(max_num_components_, 0)));
  std::partial_sort(components.begin(), components.begin() + keep, components.end(),
                    [](const std::vector<int>& a, const std::vector<int>& b) {
                      return a.size() > b.size();
                    });
  std::vector<map_transport::StructureMatches> result(keep);
  for (size_t c = 0; c < keep; ++c) {
    result[c].reserve(components[c].size());
    for (const int m : components[c]) result[c].push_back(matches[m]);
  }
  return result;
}

int AggregatedStructureMatches::Add(const generic::UniqueId& map_id,
                                    const std::vector<int32_t>& feature_ids,
                                    const map_transport::StructureMatches& structure_matches,
                                    const std::vector<int32_t>& indices) {
  CHECK(feature_ids.size() == structure_matches.size());
  // On an empty range minmax_element returns the end iterator, which must not be dereferenced.
  if (!indices.empty()) {
    const auto it_minmax = std::minmax_element(indices.begin(), indices.end());
    CHECK(*it_minmax.first >= 0);
    CHECK(*it_minmax.second < static_cast<int>(feature_ids.size()));
  }
  // Two maps are kept so that alternating between them loses no table: going back to the previous
  // map swaps the pair, while a third map discards the previous one.
  if (!(map_id == current_map_id_)) {
    if (map_id == previous_map_id_) {
      std::swap(current_map_id_, previous_map_id_);
      std::swap(current_, previous_);
    } else {
      previous_map_id_ = current_map_id_;
      previous_ = std::move(current_);
      current_map_id_ = map_id;
      // A moved-from table has no guaranteed contents, so a fresh one is assigned before the new
      // map's entries go in.
      current_ = Table();
    }
  }
  current_.reserve(current_.size() + indices.size());
  for (const int32_t p : indices) {
    AggregatedMatch& entry = current_[feature_ids[p]];
    // Adding a feature again overwrites its entry and restarts its age.
    entry.age = 0;
    entry.keyframe_indices = structure_matches[p].keyframe_indices;
    entry.landmark_index = structure_matches[p].landmark_index;
  }
  AgeAndPrune(nullptr, nullptr);
  return static_cast<int>(indices.size());
}

// The result points into the table, so it dangles once a later Add erases the entry or drops its
// map.
const AggregatedStructureMatches::AggregatedMatch* AggregatedStructureMatches::Find(
    const generic::UniqueId& map_id, int32_t feature_id) const {
  const Table* table = nullptr;
  if (map_id == current_map_id_) {
    table = &current_;
  } else if (map_id == previous_map_id_) {
    table = &previous_;
  } else {
    return nullptr;
  }
  auto it = table->find(feature_id);
  return it == table->end() ? nullptr : &it->second;
}

int AggregatedStructureMatches::AgeAndPrune(int* num_removed_current, int* num_removed_previous) {
  int removed[2] = {0, 0};
  Table* tables[2] = {&current_, &previous_};
  for (int t = 0; t < 2; ++t) {
    for (auto it = tables[t]->begin(); it != tables[t]->end();) {
      // An entry written at age 0 leaves its own Add at 1, reaches 10 after nine more and is
      // erased by the tenth.
      if (it->second.age >= 10) {
        it = tables[t]->erase(it);
        ++removed[t];
      } else {
        ++it->second.age;
        ++it;
      }
    }
  }
  if (num_removed_current != nullptr) *num_removed_current = removed[0];
  if (num_removed_previous != nullptr) *num_removed_previous = removed[1];
  return removed[0] + removed[1];
}

}  // namespace localization
