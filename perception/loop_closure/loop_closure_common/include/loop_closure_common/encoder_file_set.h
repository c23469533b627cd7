#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_ENCODER_FILE_SET_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_ENCODER_FILE_SET_H_

// The version, latest and id rules that every encoder-file reader applies to the files of one
// kind (see the load-all contract in loop_closure_file_reader_base.h).
//
//   StoreEncoderFiles<ProjectionMatrixData>(names, folder,
//       [&](size_t i, ProjectionMatrixData* record) { return Read(names[i], record); },
//       &matrices, &latest_id);

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/generic/unique_id.h"
#include "base/logging/logging.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_reader_base.h"

namespace loop_closure {

// The newest format version; files of later versions are kept but never become the latest.
constexpr int kLatestSupportedEncoderVersion = 6;

// Clears `records` and reads names[i] through `read(i, record)` in the order given, skipping (with
// the readers' log lines) names without a version, files that do not read, files whose stored
// version differs from their name's, and records without a valid id. The first record of a given
// id wins; the latest id becomes that of the first record of the highest version not above 6,
// and stays as it was (with an ERROR naming `set_name`) when there is none.
template <typename Record>
void StoreEncoderFiles(
    const std::vector<std::string>& names, const std::string& set_name,
    const std::function<bool(size_t, Record*)>& read,
    std::unordered_map<generic::UniqueId, Record, generic::UniqueIdHash>* records,
    generic::UniqueId* latest_id) {
  records->clear();
  std::vector<std::pair<int, size_t>> candidates;  // (version in the name, index in names)
  for (size_t i = 0; i < names.size(); ++i) {
    const int version = ExtractVersionNumberFromFilename(names[i]);
    if (version == -1) {
      LOG(WARNING) << "Failed to extract version number from " << names[i];
      continue;
    }
    candidates.emplace_back(version, i);
  }

  int best = -1;
  for (const auto& candidate : candidates) {
    Record stored_type;
    const bool ok = read(candidate.second, &stored_type);
    if (stored_type.version != candidate.first) {
      LOG(ERROR) << "File " << names[candidate.second] << " has version " << candidate.first
                 << " encoded in filename, but internally stores " << stored_type.version;
      continue;
    }
    if (!ok) continue;
    // Reported like a failed check, but a bad file must not end the process: the record is
    // skipped as every other unusable file is.
    if (!stored_type.id.IsValid()) {
      LOG(ERROR) << "Check failed: stored_type.id.IsValid() ";
      continue;
    }
    if (stored_type.version > best && stored_type.version <= kLatestSupportedEncoderVersion) {
      *latest_id = stored_type.id;
      best = stored_type.version;
    }
    const generic::UniqueId id = stored_type.id;
    records->emplace(id, std::move(stored_type));
  }
  if (best == -1) LOG(ERROR) << "Could not find at least one file in " << set_name << ".";
}

}  // namespace loop_closure

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_ENCODER_FILE_SET_H_
