#include "kx/perception/loop_closure_file_reader_embedded.h"

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/logging/logging.h"
#include "perception/mapping/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/LocalizationEncoders.pb.h"
#include "perception/mapping/sparse_mapping_protobuf_msgs/src/conversion_functions.h"

namespace kx {
namespace perception {
namespace {

constexpr char kProjectionMatrixPath[] = "share/lens_invariant_ocvfreak/projection_matrices";
constexpr char kInvertedMultiIndexPath[] = "share/lens_invariant_ocvfreak/inverted_multi_indices";
constexpr char kProductQuantizerPath[] = "share/lens_invariant_ocvfreak/product_quantizers";
// The newest format version; files of later versions are kept but never become the latest.
constexpr int kLatestSupportedVersion = 6;

// Parses one entry into `value` and converts it; false on either failure.
template <typename Message, typename Record>
bool ParseEntry(const EmbeddedFile& file, Record* value) {
  CHECK_NOTNULL(value);
  Message message;
  // An encoder never comes near 2 GB; a larger size cannot be a valid entry.
  if (file.size > static_cast<size_t>(INT32_MAX) ||
      !message.ParsePartialFromArray(file.data, static_cast<int>(file.size))) {
    LOG(ERROR) << "Could not read protobuf file from " << file.name;
    return false;
  }
  return sparse_mapping_protobuf_msgs::ConvertFromProto(message, value);
}

template <typename Message, typename Record>
void LoadAll(const EmbeddedFile* files, size_t count, const std::string& base_path,
             std::unordered_map<generic::UniqueId, Record, generic::UniqueIdHash>* file_storage,
             generic::UniqueId* latest_id) {
  CHECK_NOTNULL(file_storage);
  CHECK_NOTNULL(latest_id);
  file_storage->clear();

  std::vector<std::pair<int, size_t>> candidates;  // (version in the name, table index)
  for (size_t i = 0; i < count; ++i) {
    const std::string name = files[i].name;
    LOG(INFO) << "file=" << name << " base_path=" << base_path;
    if (name.compare(0, base_path.size(), base_path) != 0) {
      LOG(INFO) << "no match to base path, skipping.";
      continue;
    }
    const int version = loop_closure::ExtractVersionNumberFromFilename(name);
    if (version == -1) {
      LOG(WARNING) << "Failed to extract version number from " << name;
      continue;
    }
    candidates.emplace_back(version, i);
  }

  int latest = -1;
  for (const auto& candidate : candidates) {
    const EmbeddedFile& file = files[candidate.second];
    Record stored_type;
    const bool ok = ParseEntry<Message>(file, &stored_type);
    if (stored_type.version != candidate.first) {
      LOG(ERROR) << "File " << file.name << " has version " << candidate.first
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
    if (stored_type.version <= kLatestSupportedVersion && stored_type.version > latest) {
      *latest_id = stored_type.id;
      latest = stored_type.version;
    }
    file_storage->emplace(stored_type.id, std::move(stored_type));
  }
  if (latest == -1) {
    LOG(ERROR) << "Could not find at least one file in " << base_path << ".";
  }
}

}  // namespace

LoopClosureFileReaderEmbedded::LoopClosureFileReaderEmbedded(const EmbeddedFile* files,
                                                             size_t count)
    : files_(files), count_(count) {}

LoopClosureFileReaderEmbedded::~LoopClosureFileReaderEmbedded() = default;

std::unique_ptr<loop_closure::LoopClosureFileReaderBase> LoopClosureFileReaderEmbedded::Clone()
    const {
  return std::make_unique<LoopClosureFileReaderEmbedded>(files_, count_);
}

bool LoopClosureFileReaderEmbedded::LoadProjectionMatrix(
    const std::string& filename, loop_closure::ProjectionMatrixData* projection_matrix) {
  CHECK_NOTNULL(projection_matrix);
  LOG(ERROR) << "Unimplemented, seems to be unused: LoadProjectionMatrix";
  return false;
}

bool LoopClosureFileReaderEmbedded::LoadInvertedMultiIndex(
    const std::string& filename,
    loop_closure::InvertedMultiIndexQuantizerData* inverted_multi_index) {
  CHECK_NOTNULL(inverted_multi_index);
  LOG(ERROR) << "Unimplemented, seems to be unused: LoadInvertedMultiIndex";
  return false;
}

bool LoopClosureFileReaderEmbedded::LoadProductQuantizer(
    const std::string& filename, loop_closure::ProductQuantizerData* product_quantizer) {
  CHECK_NOTNULL(product_quantizer);
  LOG(ERROR) << "Unimplemented, seems to be unused: LoadProductQuantizer";
  return false;
}

void LoopClosureFileReaderEmbedded::LoadAllProjectionMatrices(
    const std::string& feature_descriptor, loop_closure::ProjectionMatrixMap* projection_matrices,
    generic::UniqueId* latest_projection_matrix_id) {
  CHECK_NOTNULL(projection_matrices);
  CHECK_NOTNULL(latest_projection_matrix_id);
  LoadAll<sparse_mapping_protobuf_msgs::DescriptorProjectionMatrix>(
      files_, count_, kProjectionMatrixPath, projection_matrices, latest_projection_matrix_id);
}

void LoopClosureFileReaderEmbedded::LoadAllInvertedMultiIndices(
    const std::string& feature_descriptor, loop_closure::QuantizerMap* inverted_multi_indices,
    generic::UniqueId* latest_inverted_multi_index_id) {
  CHECK_NOTNULL(inverted_multi_indices);
  CHECK_NOTNULL(latest_inverted_multi_index_id);
  LoadAll<sparse_mapping_protobuf_msgs::InvertedMultiIndexQuantizer>(
      files_, count_, kInvertedMultiIndexPath, inverted_multi_indices,
      latest_inverted_multi_index_id);
}

void LoopClosureFileReaderEmbedded::LoadAllProductQuantizers(
    const std::string& feature_descriptor, loop_closure::ProductQuantizerMap* product_quantizers,
    generic::UniqueId* latest_product_quantizer_id) {
  CHECK_NOTNULL(product_quantizers);
  CHECK_NOTNULL(latest_product_quantizer_id);
  LoadAll<sparse_mapping_protobuf_msgs::InvertedMultiIndexProductQuantizer>(
      files_, count_, kProductQuantizerPath, product_quantizers, latest_product_quantizer_id);
}

}  // namespace perception
}  // namespace kx
