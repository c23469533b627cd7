/*
 * Loads encoder records from protobuf files on disk. A folder load goes from the root to the
 * descriptor folder and then to a set folder, lists its .p files and passes them to
 * StoreEncoderFiles, which calls back into ReadFile for the records. Single-file loads go straight
 * to ReadFile with the path they are given. File and folder problems are logged and leave the
 * outputs empty or unchanged, while null output pointers are fatal.
 */
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_reader_disk.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "base/engine_data/feature_descriptor_types.h"
#include "base/generic/files.h"
#include "base/generic/properties.h"
#include "base/logging/logging.h"
#include "base/protobuf_io/protobuf_io.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/encoder_file_set.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/include/sparse_mapping_protobuf_msgs/conversion_functions.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/LocalizationEncoders.pb.h"

namespace loop_closure {
namespace {

// Reads and converts one file; the record changes only when both succeed.
template <typename Message, typename Record>
bool ReadFile(const std::string& path, Record* record) {
  Message message;
  Record converted;
  // Conversion runs only on a message that parsed. A file that parses but holds too few matrix
  // values fails here too and logs the same line as an unreadable one.
  if (!protobuf_io::ReadBinaryProtoFromFile(path, &message) ||
      !sparse_mapping_protobuf_msgs::ConvertFromProto(message, &converted)) {
    LOG(ERROR) << "Could not read protobuf file from " << path;
    return false;
  }
  *record = std::move(converted);
  return true;
}

// The descriptor folder, or "" (after logging why) when it cannot be used.
std::string DescriptorFolder(const std::string& root, const std::string& feature_descriptor) {
  // Only one descriptor type is accepted. The text reads like a failed check, but it is just
  // logged and the process goes on.
  if (feature_descriptor != engine_data::kFeatureDetectorLIFT) {
    LOG(ERROR) << "Check failed: feature_descriptor == engine_data::kFeatureDetectorLIFT "
               << "Detector " << feature_descriptor << " not supported.";
    return "";
  }
  const std::string descriptor_sub_path = root + "/" + feature_descriptor;
  if (!generic::DirectoryExists(descriptor_sub_path)) {
    LOG(ERROR) << "Check failed: generic::DirectoryExists(descriptor_sub_path) "
               << "Path for feature-descriptor type " << descriptor_sub_path
               << " does not exist.";
    return "";
  }
  return descriptor_sub_path;
}

// Message is named by the caller because it appears in no parameter; Record is deduced from the
// map. The two must be a pair that ConvertFromProto supports.
template <typename Message, typename Record>
void LoadAll(const std::string& root, const std::string& feature_descriptor,
             const char* set_folder,
             std::unordered_map<generic::UniqueId, Record, generic::UniqueIdHash>* records,
             generic::UniqueId* latest_id) {
  const std::string descriptor_folder = DescriptorFolder(root, feature_descriptor);
  // Cleared before the first early return, so a bad type or folder leaves an empty map and not the
  // records of an earlier load. latest_id keeps its old value on those returns.
  records->clear();
  if (descriptor_folder.empty()) return;
  const std::string folder = descriptor_folder + set_folder;
  // A missing set folder is not logged, unlike a missing descriptor folder: a type may lack one
  // kind of encoder.
  if (!generic::DirectoryExists(folder)) return;
  std::vector<std::string> paths;
  try {
    generic::ListFilesWithSuffix({folder}, /*lexicographic=*/false, ".p", &paths);
  } catch (const std::logic_error& error) {
    // A listing failure ends like an empty folder, with no records and latest_id unchanged, so
    // callers need not catch anything.
    LOG(ERROR) << error.what();
    return;
  }
  // Files are read through the callback by their index in paths, which stays alive for the whole
  // call.
  StoreEncoderFiles<Record>(
      paths, folder,
      [&paths](size_t i, Record* record) { return ReadFile<Message>(paths[i], record); }, records,
      latest_id);
}

}  // namespace

// The system property wins over the built-in default. A missing folder is only logged and the path
// is still returned, so callers cannot take the result as proof that the folder exists.
std::string GetLoopClosureFilesPath() {
  // PROP_VALUE_MAX is Android's limit for a property value, including the terminating null.
  char value[PROP_VALUE_MAX];
  generic::exec_property_get("ro.quarlo.loop_closure_path", value, "/sdcard/config");
  const std::string loop_closure_files_path = value;
  if (!generic::DirectoryExists(loop_closure_files_path)) {
    LOG(ERROR) << "Check failed: generic::DirectoryExists(loop_closure_files_path) "
               << "Provided root path for loop-closure files " << loop_closure_files_path
               << " does not exist.";
  }
  return loop_closure_files_path;
}

LoopClosureFileReaderDisk::LoopClosureFileReaderDisk(const std::string& root_path)
    : root_path_(root_path) {}

// The root path is the only state, so a clone is independent of the reader it came from.
std::unique_ptr<LoopClosureFileReaderBase> LoopClosureFileReaderDisk::Clone() const {
  return std::make_unique<LoopClosureFileReaderDisk>(root_path_);
}

// The filename is used as given and is not joined to root_path_. The version in the name is not
// compared with the stored one here.
bool LoopClosureFileReaderDisk::LoadProjectionMatrix(const std::string& filename,
                                                     ProjectionMatrixData* projection_matrix) {
  CHECK_NOTNULL(projection_matrix);
  return ReadFile<sparse_mapping_protobuf_msgs::DescriptorProjectionMatrix>(filename,
                                                                            projection_matrix);
}

bool LoopClosureFileReaderDisk::LoadInvertedMultiIndex(
    const std::string& filename, InvertedMultiIndexQuantizerData* inverted_multi_index) {
  CHECK_NOTNULL(inverted_multi_index);
  return ReadFile<sparse_mapping_protobuf_msgs::InvertedMultiIndexQuantizer>(
      filename, inverted_multi_index);
}

bool LoopClosureFileReaderDisk::LoadProductQuantizer(const std::string& filename,
                                                     ProductQuantizerData* product_quantizer) {
  CHECK_NOTNULL(product_quantizer);
  return ReadFile<sparse_mapping_protobuf_msgs::InvertedMultiIndexProductQuantizer>(
      filename, product_quantizer);
}

void LoopClosureFileReaderDisk::LoadAllProjectionMatrices(
    const std::string& feature_descriptor, ProjectionMatrixMap* projection_matrices,
    generic::UniqueId* latest_projection_matrix_id) {
  // Both outputs are checked before any work, so a null latest id is fatal even when the folder is
  // missing.
  CHECK_NOTNULL(projection_matrices);
  CHECK_NOTNULL(latest_projection_matrix_id);
  LoadAll<sparse_mapping_protobuf_msgs::DescriptorProjectionMatrix>(
      root_path_, feature_descriptor, "/projection_matrices", projection_matrices,
      latest_projection_matrix_id);
}

void LoopClosureFileReaderDisk::LoadAllInvertedMultiIndices(
    const std::string& feature_descriptor, QuantizerMap* inverted_multi_indices,
    generic::UniqueId* latest_inverted_multi_index_id) {
  CHECK_NOTNULL(inverted_multi_indices);
  CHECK_NOTNULL(latest_inverted_multi_index_id);
  // The message type and the folder name must change together, since files of another kind would
  // fail to convert.
  LoadAll<sparse_mapping_protobuf_msgs::InvertedMultiIndexQuantizer>(
      root_path_, feature_descriptor, "/inverted_multi_indices", inverted_multi_indices,
      latest_inverted_multi_index_id);
}

void LoopClosureFileReaderDisk::LoadAllProductQuantizers(
    const std::string& feature_descriptor, ProductQuantizerMap* product_quantizers,
    generic::UniqueId* latest_product_quantizer_id) {
  CHECK_NOTNULL(product_quantizers);
  CHECK_NOTNULL(latest_product_quantizer_id);
  LoadAll<sparse_mapping_protobuf_msgs::InvertedMultiIndexProductQuantizer>(
      root_path_, feature_descriptor, "/product_quantizers", product_quantizers,
      latest_product_quantizer_id);
}

}  // namespace loop_closure
