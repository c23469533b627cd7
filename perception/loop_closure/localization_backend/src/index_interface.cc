#include "perception/loop_closure/localization_backend/include/localization_backend/index_interface.h"

#include <algorithm>
#include <cmath>

#include "base/logging/logging.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"

namespace localization {
namespace {

constexpr int kNumBins = 256;
constexpr int kDescriptorBytes = kNumDescriptorBits / 8;

struct CosineTable {
  CosineTable() {
    const float step = static_cast<float>(2.0 * M_PI / kNumBins);
    float cosines[kNumBins];
    float sines[kNumBins];
    for (int i = 0; i < kNumBins; ++i) {
      const float theta = static_cast<float>((i + 0.5) * static_cast<double>(step) - M_PI);
      cosines[i] = std::cos(theta);
      sines[i] = std::sin(theta);
    }
    for (int i = 0; i < kNumBins; ++i) {
      for (int j = 0; j < kNumBins; ++j) {
        const float value = cosines[i] * cosines[j] + sines[i] * sines[j];
        entries[i][j] = std::min(1.0f, std::max(-1.0f, value));
      }
    }
  }
  float entries[kNumBins][kNumBins];
};

const CosineTable& GetCosineTable() {
  static const CosineTable* table = new CosineTable();  // thread-safe one-time initialisation
  return *table;
}

}  // namespace

int OrientationBin(float angle) {
  constexpr double kBinsPerRadian = static_cast<float>(kNumBins / (2.0 * M_PI));
  constexpr double kTwoPi = 2.0 * M_PI;
  constexpr float kPi = static_cast<float>(M_PI);
  if (!std::isfinite(angle)) return 0;
  double wrapped = angle;
  // Whole turns bring any other float into [-pi, pi), so pi falls into bin 0 beside bin 255.
  if (angle < -kPi || angle >= kPi) {
    wrapped = std::fmod(wrapped + M_PI, kTwoPi);
    if (wrapped < 0.0) wrapped += kTwoPi;
    wrapped -= M_PI;
  }
  const int bin = static_cast<int>(std::trunc((wrapped + M_PI) * kBinsPerRadian));
  return std::min(kNumBins - 1, std::max(0, bin));
}

float OrientationCosine(float a, float b) {
  return GetCosineTable().entries[OrientationBin(a)][OrientationBin(b)];
}

void CheckResultsPreallocated(const Eigen::MatrixXf& query_features, int num_neighbors,
                              const Eigen::MatrixXi* indices, const Eigen::MatrixXf* distances) {
  CHECK(indices->rows() == num_neighbors)
      << "The indices parameter must be pre-allocated to hold all results.";
  CHECK(distances->rows() == num_neighbors)
      << "The distances parameter must be pre-allocated to hold all results.";
  CHECK(indices->cols() == query_features.cols())
      << "The indices parameter must be pre-allocated to hold all results.";
  CHECK(distances->cols() == query_features.cols())
      << "The distances parameter must be pre-allocated to hold all results.";
}

IndexInterface::IndexInterface(const loop_closure::LoopDetectorInitOptions& options,
                               const loop_closure::ProjectionMatrixData& projection_matrix)
    : options_(options), projection_matrix_(projection_matrix) {
  const int target_dimensions = options.matching_engine_options.projected_descriptor_dimensions();
  CHECK(projection_matrix.projection_matrix.rows() >=
        options.matching_engine_options.projected_descriptor_dimensions())
      << "Projection matrix has " << projection_matrix.projection_matrix.rows()
      << " rows, but target dimension of " << target_dimensions << " requested.";
  if (options.feature_descriptor != "lens_invariant_ocvfreak") return;
  const Eigen::MatrixXf& matrix = projection_matrix.projection_matrix;
  CHECK(target_dimensions <= matrix.rows());
  CHECK(matrix.cols() == static_cast<int>(kNumDescriptorBits));
  std::vector<Eigen::MatrixXf>& lut = projection_lut_.lut_;
  lut.resize(target_dimensions);
  for (int d = 0; d < target_dimensions; ++d) {
    lut[d].setZero(256, kDescriptorBytes);
    for (int b = 0; b < kDescriptorBytes; ++b) {
      for (int v = 0; v < 256; ++v) {
        float sum = 0.0f;
        for (int k = 0; k < 8; ++k) {
          if ((v >> k) & 1) sum += matrix(d, 8 * b + k);
        }
        lut[d](v, b) = sum;
      }
    }
  }
}

void IndexInterface::ProjectDescriptors(const engine_data::BinaryFeatureStore& descriptors,
                                        Eigen::MatrixXf* projected_descriptors) const {
  CHECK_NOTNULL(projected_descriptors);
  if (projection_lut_.lut_.empty()) {
    const int n = options_.matching_engine_options.projected_descriptor_dimensions();
    projected_descriptors->resize(n, descriptors.Size());
    loop_closure::ProjectDescriptors(descriptors, projection_matrix_.projection_matrix, n,
                                     projected_descriptors);
    return;
  }
  std::vector<engine_data::FeatureDescriptorConstRef> refs;
  refs.reserve(descriptors.Size());
  for (int i = 0; i < descriptors.Size(); ++i) {
    refs.emplace_back(descriptors.GetDescriptor(i), descriptors.DescriptorSize());
  }
  ProjectDescriptors(refs, projected_descriptors);
}

void IndexInterface::ProjectDescriptors(
    const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>& descriptors,
    Eigen::MatrixXf* projected_descriptors) const {
  CHECK_NOTNULL(projected_descriptors);
  const std::vector<Eigen::MatrixXf>& lut = projection_lut_.lut_;
  if (lut.empty()) {
    const int n = options_.matching_engine_options.projected_descriptor_dimensions();
    projected_descriptors->resize(n, static_cast<Eigen::Index>(descriptors.size()));
    loop_closure::ProjectDescriptors(descriptors, projection_matrix_.projection_matrix, n,
                                     projected_descriptors);
    return;
  }
  const int count = static_cast<int>(descriptors.size());
  projected_descriptors->setZero(static_cast<Eigen::Index>(lut.size()), count);
  if (count == 0) return;
  for (size_t d = 0; d < lut.size(); ++d) {
    const Eigen::MatrixXf& table = lut[d];
    for (int j = 0; j < kDescriptorBytes / 16; ++j) {
      for (int k = 0; k < count; ++k) {
        const unsigned char* bytes = descriptors[k].data;
        float& out = (*projected_descriptors)(static_cast<Eigen::Index>(d), k);
        for (int e = 0; e < 16; ++e) {
          const int position = 16 * j + e;
          out += table(bytes[position], position);
        }
      }
    }
  }
}

size_t IndexInterface::SizeInBytes() const {
  const Eigen::MatrixXf& matrix = projection_matrix_.projection_matrix;
  return projection_lut_.lut_.capacity() * sizeof(Eigen::MatrixXf) +
         static_cast<size_t>(matrix.rows() * matrix.cols()) * sizeof(float) +
         sizeof(projection_matrix_.version) + sizeof(projection_matrix_.id) +
         sizeof(projection_matrix_.projection_matrix);
}

}  // namespace localization
