/*
 * Connects engine images and feature containers to the tracker in two steps. Seeding picks a
 * limited set of detections per camera, matched ones first, and copies them into output containers
 * with a map from feature id back to detection index. Tracking rotates the previous rays into the
 * current view, distorts them to get starting pixels, runs the tracker and packs the survivors
 * together with index pairs. The free functions at the end fill the output containers: resize
 * first, then copy, because copying writes by column.
 */
#include "perception/image_processing/feature_processing/klt_tracker_wrapper.h"

#include <algorithm>

#include <Eigen/Geometry>

#include "base/logging/logging.h"

namespace feature_processing {
namespace {

// The comparison is strict, so a score of exactly 8 is rejected. Detections that come from a
// temporal match are not held to this limit.
constexpr float kMaxUnmatchedEdgeScore = 8.f;

// Borrows the pixels, so the view is valid no longer than the image. The stride is taken from the
// image because rows may be padded beyond the width.
klt_tracker::KltImage Plane0(const engine_data::Image2& image) {
  klt_tracker::KltImage view;
  view.width = static_cast<int32_t>(image.width());
  view.height = static_cast<int32_t>(image.height());
  view.stride = static_cast<int32_t>(image.plane_row_stride(0));
  view.ptr_ = image.plane_data(0);
  return view;
}

}  // namespace

// Replaces the tracker's own default of 30 iterations. The value is copied at construction and
// TrackWithKlt does not copy it again.
KltTrackerWrapper::KltTrackerWrapper() { tracker_.max_iterations_ = num_iterations_; }

// Fills the first num_klt_cameras entries of the outputs in two passes per camera: eligible
// matched detections in match order, then eligible unmatched ones by ascending index, until
// max_num_features is reached. The caller must size the output vectors beforehand; entries for
// further cameras are left alone.
void KltTrackerWrapper::SeedFromDetections(
    size_t num_klt_cameras, size_t max_num_features,
    const std::vector<engine_data::FeatureMeasurements>& features,
    const std::vector<engine_data::UndistortedFeatureMeasurements>& undistorted,
    const std::vector<KltMatches>& temporal_matches,
    std::vector<engine_data::FeatureMeasurements>* op_features,
    std::vector<engine_data::UndistortedFeatureMeasurements>* op_undistorted_features,
    std::vector<std::map<int32_t, int32_t>>* id_to_index, float max_scale) const {
  CHECK(op_features != nullptr) << "'op_features' Must be non NULL";
  CHECK(op_undistorted_features != nullptr) << "'op_undistorted_features' Must be non NULL";
  CHECK(id_to_index != nullptr) << "'id_to_index' Must be non NULL";
  CHECK(num_klt_cameras <= features.size());
  CHECK(num_klt_cameras <= undistorted.size());
  CHECK(num_klt_cameras <= temporal_matches.size());
  CHECK(num_klt_cameras <= op_features->size());
  CHECK(num_klt_cameras <= op_undistorted_features->size());
  CHECK(num_klt_cameras <= id_to_index->size());

  for (size_t cam = 0; cam < num_klt_cameras; ++cam) {
    const engine_data::FeatureMeasurements& dog = features[cam];
    const engine_data::UndistortedFeatureMeasurements& dog_undistorted = undistorted[cam];
    const int n = static_cast<int>(dog.measurements.cols());
    // These arrays are indexed by detection below, so they must run parallel to the measurement
    // columns; a shorter one would be read past its end.
    CHECK(static_cast<int>(dog.scales.size()) == n);
    CHECK(static_cast<int>(dog.edge_scores.size()) == n);
    CHECK(static_cast<int>(dog.feature_ids.size()) == n);
    CHECK(static_cast<int>(dog_undistorted.valid_undistorted_measurements.size()) == n);
    SetFrameHeader(dog.id, dog.frame_index, dog.camera_id, &(*op_features)[cam], dog.timestamp);

    // Keeps a detection from being taken twice, either because two matches name it or because the
    // second pass meets it again.
    std::vector<uint8_t> selected(n, 0);
    std::vector<int32_t> order;
    order.reserve(std::min<size_t>(max_num_features, n));
    // Applies to both passes, so a matched detection refused in the first cannot slip in through
    // the second. The scale limit is inclusive: with 2.5, a scale of 2.5 passes and 2.6 does not.
    auto eligible = [&](int l) {
      return dog.scales[l] <= max_scale && dog_undistorted.valid_undistorted_measurements[l] != 0;
    };
    for (const auto& match : temporal_matches[cam]) {
      // Leaves before the index check, so matches beyond the limit are not looked at.
      if (order.size() >= max_num_features) break;
      const int p = match.second;
      CHECK(p >= 0 && p < n);
      if (!selected[p] && eligible(p)) {
        selected[p] = 1;
        order.push_back(p);
      }
    }
    // Fills what the matches left free: with a limit of 200 and 148 matched seeds, the first 52
    // detections that qualify. If too few qualify, the output is simply shorter.
    for (int l = 0; l < n && order.size() < max_num_features; ++l) {
      if (!selected[l] && eligible(l) && dog.edge_scores[l] < kMaxUnmatchedEdgeScore) {
        selected[l] = 1;
        order.push_back(l);
      }
    }

    ResizeKltOutput(cam, static_cast<int>(order.size()), op_features, op_undistorted_features);
    CopyTrackedFeatures(features, undistorted, cam, order, op_features, op_undistorted_features);
    std::map<int32_t, int32_t>& map = (*id_to_index)[cam];
    // Drops ids from an earlier call. If two seeds share an id, the later one in the order wins.
    map.clear();
    for (int32_t l : order) map[dog.feature_ids[l]] = l;
  }
}

// Predicts from rotation alone, without camera translation, so nearby points start further from
// their true position than distant ones. Lost keypoints are left out of both outputs, which are
// overwritten.
void KltTrackerWrapper::TrackWithKlt(const engine_data::Image2& prev_img,
                                     const engine_data::Image2& curr_img,
                                     const Eigen::Matrix2Xd& prev_distorted_meas,
                                     const engine_data::UndistortedFeatureMeasurements& prev_undistorted,
                                     const Eigen::Matrix3d& R,
                                     const geometry_toolbox::DistortionLUTBase& distortion_lut,
                                     Eigen::Matrix2Xd* curr_distorted_meas, KltMatches* matches) {
  CHECK(curr_distorted_meas != nullptr) << "'curr_distorted_meas' Must be non NULL";
  CHECK(matches != nullptr) << "'matches' Must be non NULL";
  // Plane0 hands over a single plane, so images with separate chroma are refused instead of being
  // tracked on part of their data.
  CHECK(prev_img.num_planes() == 1u);
  CHECK(curr_img.num_planes() == 1u);
  const int n = static_cast<int>(prev_distorted_meas.cols());
  CHECK(prev_undistorted.undistorted_measurements.cols() == n);

  // Member buffers keep their capacity between calls. They also mean that calls on the same
  // wrapper must not overlap.
  prev_x_.resize(n);
  prev_y_.resize(n);
  next_x_.resize(n);
  next_y_.resize(n);
  for (int i = 0; i < n; ++i) {
    prev_x_[i] = static_cast<float>(prev_distorted_meas(0, i));
    prev_y_[i] = static_cast<float>(prev_distorted_meas(1, i));
    // Extends the undistorted point (u, v) to the ray (u, v, 1) and turns it by R. Dividing by z
    // below brings it back to the image plane, which the z > 0 test also protects from a division
    // by zero.
    const Eigen::Vector3d p =
        R * prev_undistorted.undistorted_measurements.col(i).homogeneous();
    Eigen::Vector2d predicted(prev_distorted_meas.col(i));
    // A ray that turns behind the camera, or that the table cannot distort, starts where it was.
    if (p.z() > 0.0) {
      // Distort writes to a separate variable, so a failed lookup cannot disturb the fallback
      // position.
      Eigen::Vector2d distorted;
      if (distortion_lut.Distort(p.head<2>() / p.z(), &distorted)) predicted = distorted;
    }
    next_x_[i] = static_cast<float>(predicted.x());
    next_y_[i] = static_cast<float>(predicted.y());
  }
  // next_x_ and next_y_ carry the predictions in and the tracked positions out.
  tracker_.Track(Plane0(prev_img), Plane0(curr_img), prev_x_, prev_y_, &next_x_, &next_y_,
                 &status_);

  int tracked = 0;
  // Summing works as a count because status is 1 for tracked and 0 for lost. The total must equal
  // the columns written below.
  for (int i = 0; i < n; ++i) tracked += status_[i];
  curr_distorted_meas->resize(2, tracked);
  matches->clear();
  matches->reserve(tracked);
  int k = 0;
  // Closes the gaps left by lost keypoints: status 1, 0, 1 gives the matches (0, 0) and (2, 1),
  // previous column first, current column second.
  for (int l = 0; l < n; ++l) {
    if (!status_[l]) continue;
    (*curr_distorted_meas)(0, k) = next_x_[l];
    (*curr_distorted_meas)(1, k) = next_y_[l];
    matches->emplace_back(l, k);
    ++k;
  }
}

// Copies the frame's identity without touching the per-feature arrays, so it can run before they
// are resized.
void SetFrameHeader(const generic::UniqueId& id, int32_t frame_index, int32_t camera_id,
                    engine_data::FeatureMeasurements* op, double timestamp) {
  CHECK(op != nullptr) << "'op' Must be non NULL";
  op->id = id;
  op->frame_index = frame_index;
  op->camera_id = camera_id;
  op->timestamp = timestamp;
}

// Sizes the four arrays that the copy functions write; scales and edge_scores are not touched.
// Contents are unspecified until copied, since resizing an Eigen matrix does not preserve its
// values.
void ResizeKltOutput(size_t camera_index, int count,
                     std::vector<engine_data::FeatureMeasurements>* op_features,
                     std::vector<engine_data::UndistortedFeatureMeasurements>* op_undistorted_features) {
  CHECK(op_features != nullptr) << "'op_features' Must be non NULL";
  CHECK(op_undistorted_features != nullptr) << "'op_undistorted_features' Must be non NULL";
  CHECK(camera_index < op_features->size());
  CHECK(camera_index < op_undistorted_features->size());
  engine_data::FeatureMeasurements& f = (*op_features)[camera_index];
  engine_data::UndistortedFeatureMeasurements& u = (*op_undistorted_features)[camera_index];
  f.measurements.resize(2, count);
  f.feature_ids.resize(count);
  u.undistorted_measurements.resize(2, count);
  u.valid_undistorted_measurements.resize(count);
}

// Marks the destination as valid without consulting the source's flag, so callers should pass
// sources with a valid undistorted position, as SeedFromDetections does through its eligibility
// test. The feature id is not copied here.
void CopyTrackedFeature(const std::vector<engine_data::FeatureMeasurements>& features,
                        const std::vector<engine_data::UndistortedFeatureMeasurements>& undistorted,
                        size_t camera_index, int destination, int source,
                        std::vector<engine_data::FeatureMeasurements>* op_features,
                        std::vector<engine_data::UndistortedFeatureMeasurements>* op_undistorted_features) {
  CHECK(op_features != nullptr) << "'op_features' Must be non NULL";
  CHECK(op_undistorted_features != nullptr) << "'op_undistorted_features' Must be non NULL";
  (*op_features)[camera_index].measurements.col(destination) =
      features[camera_index].measurements.col(source);
  (*op_undistorted_features)[camera_index].undistorted_measurements.col(destination) =
      undistorted[camera_index].undistorted_measurements.col(source);
  (*op_undistorted_features)[camera_index].valid_undistorted_measurements[destination] = 1;
}

// The order of the indices becomes the column order: {5, 2} puts detection 5 in column 0 and
// detection 2 in column 1. The outputs must already have at least as many columns as there are
// indices.
void CopyTrackedFeatures(const std::vector<engine_data::FeatureMeasurements>& features,
                         const std::vector<engine_data::UndistortedFeatureMeasurements>& undistorted,
                         size_t camera_index, const std::vector<int32_t>& indices,
                         std::vector<engine_data::FeatureMeasurements>* op_features,
                         std::vector<engine_data::UndistortedFeatureMeasurements>* op_undistorted_features) {
  CHECK(op_features != nullptr) << "'op_features' Must be non NULL";
  CHECK(op_undistorted_features != nullptr) << "'op_undistorted_features' Must be non NULL";
  for (size_t k = 0; k < indices.size(); ++k) {
    CopyTrackedFeature(features, undistorted, camera_index, static_cast<int>(k), indices[k],
                       op_features, op_undistorted_features);
    (*op_features)[camera_index].feature_ids[k] = features[camera_index].feature_ids[indices[k]];
  }
}

}  // namespace feature_processing
