// Damaged encoder and map bytes: each ends as a record, a failed parse, a logged error or a
// skipped record, never a crash, and no allocation grows with a size the bytes only claim.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "kx/perception/testing/encoder_files_for_test.h"
#include "kx/perception/loop_closure_file_reader_embedded.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/CompactTarnel.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/LocalizationSummaryMap.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/TarnelUpdate.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/testing/wire_format_for_test.h"

// The largest single request to operator new while tracking is on.
namespace {
// Atomic because operator new can run on any thread. Both have constant initial values, so they
// are ready even for allocations made while other globals are being constructed.
std::atomic<bool> g_track_allocations{false};
std::atomic<size_t> g_largest_allocation{0};
}  // namespace

// Replaces operator new for the whole test program. The loop keeps a running maximum: a failed
// exchange reloads `largest`, and the loop ends once this size is stored or a size at least as
// large is already there. Nothing in here may itself use operator new, or it would recurse. Memory
// taken straight from malloc is not seen.
void* operator new(size_t size) {
  if (g_track_allocations.load(std::memory_order_relaxed)) {
    size_t largest = g_largest_allocation.load(std::memory_order_relaxed);
    while (size > largest && !g_largest_allocation.compare_exchange_weak(largest, size)) {
    }
  }
  // operator new must return a non-null pointer even for size 0, while malloc(0) may return null.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// The replaced operator new takes its memory from malloc, so both the plain and the sized delete
// have to give it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace kx {
namespace perception {
namespace {

using testing::kInvertedMultiIndices;
using testing::kProductQuantizers;
using testing::kProjectionMatrices;
using testing::TestTable;

// The priority a captured log line must have before LoadOne considers its text.
constexpr int kError = 6;
// A well-formed id, shared by the encoder bytes and the map records. The cases that expect kStored
// depend on its being accepted.
constexpr char kA[] = "0000000a-0000-0000-0000-00000000000a";

// Growth of repeated fields (a 1-byte varint becomes a 4- or 8-byte element, capacity doubles)
// and the fixed cost of message objects; nothing larger may come from the bytes.
size_t AllocationBound(size_t input_size) { return 16 * input_size + 4096; }

using sparse_mapping_protobuf_msgs::wire::Tag;
using sparse_mapping_protobuf_msgs::wire::Varint;
std::string Bytes(int number, const std::string& body) {
  return sparse_mapping_protobuf_msgs::wire::LengthDelimited(number, body);
}
// An id message holds its text in field 1. Bytes(1, Id(kA)) is thus two levels deep: field 1 of
// the encoder, containing a message whose own field 1 is the text.
std::string Id(const std::string& text) { return Bytes(1, text); }

// The values also index `outcomes` in the seeded test, whose array size must follow any change
// here. kSkipped is the ending left over when no record is stored and none of the known errors is
// logged.
enum Outcome { kStored, kParseError, kVersionMismatch, kInvalidId, kSkipped };

// `largest_allocation` is the biggest single request in bytes, not a total: requests of 100 and
// 300 bytes give 300.
struct LoadResult {
  Outcome outcome;
  size_t largest_allocation;
};

// Loads `bytes` as the one file of its kind and tells what became of it.
LoadResult LoadOne(const std::string& bytes, int kind) {
  // Indexed by `kind`: 0 projection matrices, 1 inverted multi-indices, 2 product quantizers. The
  // branches below use the same order.
  static const char* const kFolders[] = {kProjectionMatrices, kInvertedMultiIndices,
                                         kProductQuantizers};
  TestTable table;
  // The 6 before ".p" is the version the message must store too, otherwise the load ends as
  // kVersionMismatch.
  const std::string name = std::string(kFolders[kind]) + "/encoder_16_6.p";
  table.Add(name, bytes);
  LoopClosureFileReaderEmbedded reader(table.files(), table.count());
  generic::UniqueId latest;
  size_t stored = 0;
  size_t floats = 0;
  generic::UniqueId stored_id;
  android_stand_in::StartLogCapture();
  // The maximum is reset before tracking starts, and the table, the reader and the log capture are
  // set up earlier still, so their allocations do not count. Tracking stops before the log lines
  // are collected.
  g_largest_allocation = 0;
  g_track_allocations = true;
  if (kind == 0) {
    loop_closure::ProjectionMatrixMap map;
    reader.LoadAllProjectionMatrices("lens_invariant_ocvfreak", &map, &latest);
    stored = map.size();
    if (!map.empty()) stored_id = map.begin()->first;
    for (const auto& r : map) floats += r.second.projection_matrix.size();
  } else if (kind == 1) {
    loop_closure::QuantizerMap map;
    reader.LoadAllInvertedMultiIndices("lens_invariant_ocvfreak", &map, &latest);
    stored = map.size();
    if (!map.empty()) stored_id = map.begin()->first;
    for (const auto& r : map) floats += r.second.words_first_half.size() + r.second.words_second_half.size();
  } else {
    loop_closure::ProductQuantizerMap map;
    reader.LoadAllProductQuantizers("lens_invariant_ocvfreak", &map, &latest);
    stored = map.size();
    if (!map.empty()) stored_id = map.begin()->first;
    for (const auto& r : map) {
      floats += r.second.quantizer_centers_first_half.size() +
                r.second.quantizer_centers_second_half.size();
    }
  }
  g_track_allocations = false;
  const std::vector<android_stand_in::LogEntry> lines = android_stand_in::TakeLogEntries();
  android_stand_in::StopLogCapture();

  // A float takes four bytes in the input, so six stored values need at least 24 bytes of it. More
  // floats than that would mean the reader had made some up.
  EXPECT_LE(4 * floats, bytes.size());  // every stored value came from the bytes
  auto logged = [&](const char* text) {
    for (const auto& l : lines) {
      if (l.priority == kError && l.text.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // The checks run in order of precedence: a stored record decides first, then the log texts in
  // turn. These texts are matched as written, so rewording a log message turns its outcome into
  // kSkipped.
  Outcome outcome = kSkipped;
  if (stored == 1) {
    EXPECT_TRUE(stored_id.IsValid());
    // With a single file there is only one candidate for the latest id.
    EXPECT_EQ(latest, stored_id);
    outcome = kStored;
  } else if (logged("Could not read protobuf file from ")) {
    outcome = kParseError;
  } else if (logged("encoded in filename, but internally stores")) {
    outcome = kVersionMismatch;
  } else if (logged("Check failed: stored_type.id.IsValid() ")) {
    outcome = kInvalidId;
  }
  if (stored == 0) EXPECT_TRUE(logged("Could not find at least one file in "));
  return {outcome, g_largest_allocation};
}

std::string ValidProjectionMatrix() { return testing::ProjectionMatrixBytes(6, kA); }

TEST(EmbeddedReaderDamageTest, DamagedEncoderBytes) {
  const std::string valid = ValidProjectionMatrix();
  // Tag takes a field number and a wire type: 0 is a varint, 1 a 64-bit word, 2 length-delimited
  // and 5 a 32-bit word. The cases below put the id in field 1, the version in field 3 and the
  // matrix in field 10.
  const std::string version = Tag(3, 0) + Varint(6);
  const std::string matrix_2x3 =
      Tag(1, 0) + Varint(2) + Tag(2, 0) + Varint(3);  // rows and cols, no values yet
  std::string six_values, five_values;
  for (int i = 0; i < 6; ++i) {
    (i < 5 ? five_values : six_values) += Tag(3, 5) + std::string(4, '\x01');
  }
  // Up to here `six_values` holds only the sixth element; the first five are put in front of it.
  // Each element is an unpacked float with its own tag.
  six_values = five_values + six_values;
  // A parse error needs broken framing, such as a length running past the end. Well-framed bytes
  // with wrong content parse and are turned away later: empty input is a message of version 0, and
  // values with the wrong wire type count as an unknown field, leaving the matrix without values.
  // For 65536 x 65536 the product is 2^32, which is 0 in 32 bits and would then agree with an
  // empty value list.
  const struct {
    const char* what;
    std::string bytes;
    Outcome outcome;
  } kCases[] = {
      {"valid", valid, kStored},
      {"empty: version 0 against the name's 6", "", kVersionMismatch},
      {"all 0xFF", std::string(64, '\xff'), kParseError},
      {"cut inside the last float", valid.substr(0, valid.size() - 2), kParseError},
      {"cut before the matrix", Bytes(1, Id(kA)) + version, kSkipped},
      {"id length overruns", Tag(1, 2) + Varint(0x7fffffff) + "abc", kParseError},
      {"matrix length overruns", Bytes(1, Id(kA)) + version + Tag(10, 2) + Varint(1000) + "\x08\x02",
       kParseError},
      {"packed values claim 256 MB",
       Bytes(1, Id(kA)) + version + Bytes(10, matrix_2x3 + Tag(3, 2) + Varint(1 << 28) + "abcd"),
       kParseError},
      {"id sent as a varint", Tag(1, 0) + Varint(5) + version + Bytes(10, matrix_2x3 + six_values),
       kInvalidId},
      {"values sent as 64-bit words",
       Bytes(1, Id(kA)) + version + Bytes(10, matrix_2x3 + Tag(3, 1) + std::string(8, '\0')),
       kSkipped},
      {"five values for 2 x 3", Bytes(1, Id(kA)) + version + Bytes(10, matrix_2x3 + five_values),
       kSkipped},
      {"65536 x 65536 without values",
       Bytes(1, Id(kA)) + version + Bytes(10, Tag(1, 0) + Varint(65536) + Tag(2, 0) + Varint(65536)),
       kSkipped},
      {"malformed id", Bytes(1, Id("0000000a-0000-0000-0000-00000000000g")) + version +
                           Bytes(10, matrix_2x3 + six_values),
       kInvalidId},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const LoadResult run = LoadOne(c.bytes, 0);
    EXPECT_EQ(run.outcome, c.outcome);
    // The bound follows the real input length, so bytes that merely claim 256 MB are still held to
    // a few kilobytes.
    EXPECT_LE(run.largest_allocation, AllocationBound(c.bytes.size()));
  }
  // Without this, tracking that recorded nothing would pass every upper bound above.
  EXPECT_GT(LoadOne(valid, 0).largest_allocation, 0u);  // the tracking sees the parse
  // Every cut short of the whole message, field boundaries included, stores nothing.
  for (size_t cut = 0; cut < valid.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A cut at a field boundary can still parse, so the ending varies with the position; only
    // kStored is ruled out.
    EXPECT_NE(LoadOne(valid.substr(0, cut), 0).outcome, kStored);
  }
}

// Valid map records of several kinds, for the random damage below.
std::vector<std::string> ValidMapRecords() {
  using namespace sparse_mapping_protobuf_msgs;  // NOLINT
  // The fields set here must include all required ones, because the seeded test first reads each
  // record with ParseFromString, which rejects an incomplete message.
  TarnelUpdate update;
  update.set_type(TarnelUpdate::ADD_KEYFRAME);
  Keyframe* k = update.mutable_keyframe();
  k->mutable_id()->set_data(kA);
  k->mutable_camera_id()->set_data(kA);
  k->mutable_trajectory_id()->set_data(kA);
  k->set_timestamp(12.5);
  for (Vector3* v : {k->mutable_g_t_i()->mutable_position(), k->mutable_c_gravity()}) {
    v->set_x(1), v->set_y(2), v->set_z(3);
  }
  Vector4* q = k->mutable_g_t_i()->mutable_orientation();
  q->set_x(0), q->set_y(0), q->set_z(0), q->set_w(1);
  for (int i = 0; i < 9; ++i) k->add_bw_v_ba(i);
  for (int i = 0; i < 3; ++i) {
    Keypoint* p = k->add_keypoint();
    p->set_x(i), p->set_y(i), p->set_angle(0.5f), p->set_size(3), p->set_minima(1);
    p->set_descriptor_data(std::string(64, static_cast<char>(i)));
    p->set_id(i);
  }
  k->mutable_dataset()->mutable_id()->set_data(kA);
  k->mutable_dataset()->set_timestamp(1);

  // Takes its poses from the keyframe above, so `k` must be filled in before this point.
  CompressedKeyframe keyframe;
  for (uint32_t i : {0u, 4u}) keyframe.add_camera_index(i);
  keyframe.set_timestamp_seconds(3);
  *keyframe.mutable_keyframe_g_t_i() = k->g_t_i();
  *keyframe.mutable_pose_constraint()->mutable_s_t_e() = k->g_t_i();
  keyframe.mutable_imu_constraint()->add_timestamps_seconds(1);
  auto* gyro = keyframe.mutable_imu_constraint()->mutable_gyroscope_measurements();
  // Rows times columns matches the number of data values added: 1 x 3 here, and 2 x 2 for the map
  // descriptors further down.
  gyro->mutable_fixed_point_data()->set_rows(1);
  gyro->mutable_fixed_point_data()->set_cols(3);
  for (int i = 0; i < 3; ++i) gyro->mutable_fixed_point_data()->add_data(i * 1000);
  keyframe.add_descriptors()->set_ordered_sampling_point_bytes(std::string(128, 'd'));
  CompressedFeatureMeasurements* features = keyframe.add_feature_measurements();
  // Each pass adds one id, one minimum and one landmark index, which keeps the three lists at the
  // same length of 20.
  for (int i = 0; i < 20; ++i) {
    features->add_ids(i * 37);
    features->add_laplacian_minima(i % 3 == 0);
    keyframe.add_feature_landmark_index(i * 1000);
  }

  LocalizationSummaryMap map;
  map.mutable_map_id()->set_data(kA);
  for (int i = 0; i < 12; ++i) map.add_g_landmark_position_uncompressed(i);
  UncompressedLocalizationSummaryMap* uncompressed = map.mutable_uncompressed_map();
  uncompressed->mutable_descriptors()->set_rows(2);
  uncompressed->mutable_descriptors()->set_cols(2);
  for (int i = 0; i < 4; ++i) uncompressed->mutable_descriptors()->add_data(i);
  for (int i = 0; i < 4; ++i) {
    uncompressed->add_observation_to_observer_indices(i);
    uncompressed->add_keypoint_laplacian_minimum(i % 2);
    uncompressed->add_observer_trajectory_id()->set_data(kA);
  }
  PQCompressedLocalizationSummaryMap* pq = map.mutable_pq_compressed_map();
  for (int i = 0; i < 10; ++i) pq->mutable_residuals()->add_word_indices(i * 300);
  pq->mutable_residuals()->set_residuals(std::string(40, 'r'));
  pq->add_observer_trajectory_id()->set_num_observers(4);

  // The order must match kNew in the seeded test, which pairs records and message types by index.
  return {update.SerializeAsString(), keyframe.SerializeAsString(), map.SerializeAsString()};
}

// Operation 0 cuts, 1 changes bytes, 2 does both. A cut always removes at least one byte and may
// leave nothing; the second emptiness test then keeps size() - 1 from wrapping around. XOR with 1
// to 255 changes the byte on every hit, though two hits on the same place can cancel out.
std::string Damage(const std::string& valid, std::mt19937* rng) {
  std::string bytes = valid;
  const int op = std::uniform_int_distribution<int>(0, 2)(*rng);
  if (op != 1 && !bytes.empty()) {
    bytes.resize(std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(*rng));
  }
  if (op != 0 && !bytes.empty()) {
    const int flips = std::uniform_int_distribution<int>(1, 4)(*rng);
    for (int i = 0; i < flips; ++i) {
      const size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(*rng);
      bytes[at] = static_cast<char>(bytes[at] ^ std::uniform_int_distribution<int>(1, 255)(*rng));
    }
  }
  return bytes;
}

TEST(EmbeddedReaderDamageTest, SeededCutsAndFlipsOverEveryKindOfMessage) {
  // The fixed seed makes a failure repeatable with the same standard library. Both halves of the
  // test draw from this one generator, so an added draw changes all the damage after it.
  std::mt19937 rng(20261216);
  const std::string encoders[] = {ValidProjectionMatrix(), testing::QuantizerBytes(6, kA),
                                  testing::ProductQuantizerBytes(6, kA)};
  int outcomes[5] = {};
  for (int kind = 0; kind < 3; ++kind) {
    // The sound bytes must be stored first; otherwise the endings below would say nothing about
    // the damage.
    ASSERT_EQ(LoadOne(encoders[kind], kind).outcome, kStored);
    for (int i = 0; i < 300; ++i) {
      const std::string bytes = Damage(encoders[kind], &rng);
      const LoadResult run = LoadOne(bytes, kind);
      ++outcomes[run.outcome];
      EXPECT_LE(run.largest_allocation, AllocationBound(bytes.size())) << kind << " " << i;
    }
  }

  for (int n : outcomes) EXPECT_GT(n, 0);  // the damage reaches every ending
  const std::vector<std::string> records = ValidMapRecords();
  const std::function<google::protobuf::Message*()> kNew[] = {
      [] { return new sparse_mapping_protobuf_msgs::TarnelUpdate; },
      [] { return new sparse_mapping_protobuf_msgs::CompressedKeyframe; },
      [] { return new sparse_mapping_protobuf_msgs::LocalizationSummaryMap; },
  };
  for (size_t kind = 0; kind < records.size(); ++kind) {
    // Parsing the undamaged record before tracking is on keeps any one-time setup for this message
    // type out of the measured allocations.
    std::unique_ptr<google::protobuf::Message> warm(kNew[kind]());
    ASSERT_TRUE(warm->ParseFromString(records[kind]));  // sound bytes parse and are complete
    for (int i = 0; i < 1000; ++i) {
      const std::string bytes = Damage(records[kind], &rng);
      std::unique_ptr<google::protobuf::Message> message(kNew[kind]());
      g_largest_allocation = 0;
      g_track_allocations = true;
      const bool parsed = message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
      g_track_allocations = false;
      EXPECT_LE(g_largest_allocation, AllocationBound(bytes.size())) << kind << " " << i;
      // A refused parse is a proper ending; only the allocation bound applies to it.
      if (!parsed) continue;
      // What parsed writes out again and reads back the same.
      std::unique_ptr<google::protobuf::Message> again(kNew[kind]());
      // Damage can remove required fields, so both directions use the partial calls, which do not
      // insist on them. Comparing serialized bytes instead of fields also copes with a float
      // damaged into NaN, which does not equal itself.
      ASSERT_TRUE(again->ParsePartialFromString(message->SerializePartialAsString()));
      EXPECT_EQ(again->SerializePartialAsString(), message->SerializePartialAsString());
    }
  }
}

}  // namespace
}  // namespace perception
}  // namespace kx
