// KLT tracking of 200 keypoints per frame on the built-in synthetic sequence, one thread:
//
//   BM_KltTracker:          our single-level tracker (13 x 13 window, gyro-style predictions);
//   BM_OpenCVLevel0:        cv::calcOpticalFlowPyrLK with the same window, the same predictions as
//                           initial flow, maxLevel 0 and the same iteration limit, step and
//                           minimum-eigenvalue thresholds;
//   BM_OpenCVPyramid3:      its defaults (21 x 21 window, 3 pyramid levels) without predictions,
//                           for reference;
//   BM_DogPathPerFrame:     the feature node's DoG path over the whole sequence, per processed
//                           frame.
//
// The goal: our tracker at most as slow as OpenCV's level-0 run. Each tracker reports its median
// error to the ground truth (pixels) as a counter.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "benchmark/benchmark.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"
#include "perception/feature_combo/feature_combo_node.h"
#include "perception/image_processing/feature_processing/klt_tracker.h"
#include "platform/quarlo_oem/cpu_feature_detector/feature_extractor_wrapper.h"
#include "testing/sequence/sequence.h"
#include "testing/sequence/sequence_profile.h"
#include "testing/synthetic/generator.h"

namespace {

// Compares trackers on identical inputs that are prepared once. GetData loads the sequence,
// extracts features per frame and pairs neighbouring frames with start points, predictions and
// true positions; the tracker benchmarks then cycle through these pairs, one per iteration, and
// pass their results to AddErrors and Median. The DoG benchmark skips the pairs and replays the
// extracted features and the IMU samples through a node. All of them share the one Data object
// read-only, so none changes what another sees. This constant caps the tracks of a pair; a frame
// with fewer usable features gives fewer.
constexpr int kTracks = 200;

// Consecutive frames k, k + 1 with the same 200 start points and predictions for every tracker.
struct FramePair {
  int previous = 0;
  // Index i names the same track in all the vectors of this struct, so they have to grow together.
  std::vector<float> x, y;                  // start points in frame k
  std::vector<float> predicted_x, predicted_y;
  // Meaningful only where has_truth is set. An entry is stored for the other tracks too, to keep
  // the indices aligned.
  std::vector<Eigen::Vector2d> truth;       // in frame k + 1
  std::vector<bool> has_truth;
};

struct Data {
  replay::Sequence sequence;
  std::unique_ptr<replay::SyntheticScene> scene;
  // Images and features are indexed by frame number. For n frames there are n - 1 pairs.
  std::vector<replay::GrayImage> images;
  std::vector<std::shared_ptr<const engine_data::FeatureMeasurements>> features;
  std::vector<FramePair> pairs;
  std::shared_ptr<const calibration_provider::CalibrationProvider> provider;
};

Eigen::Matrix3d CameraRotation(const replay::SyntheticScene& scene, int64_t t_ns) {
  // Chains camera to body and body to global, giving the rotation from camera axes to global axes
  // at t_ns.
  return scene.StateAt(t_ns).G_R_I * scene.I_T_C().R();
}

const Data& GetData() {
  // The static is built on the first call and deliberately stays allocated until exit. Each
  // benchmark calls GetData before its loop, so loading is not timed.
  static const Data* data = [] {
    cv::setNumThreads(1);  // one thread, as ours
    auto* d = new Data;
    d->sequence = replay::ReadSequence(VELTRO_DEFAULT_SEQUENCE).ValueOrDie();
    // The scene supplies the ground truth, which fits the images only if the sequence was rendered
    // with these same options.
    d->scene = std::make_unique<replay::SyntheticScene>(replay::BuiltInSequenceOptions());
    brenvik::DeviceProfileProto profile;
    CHECK(replay::DeviceProfileOf(d->sequence, &profile).ok());
    camera_models::CameraModelFactory<double> factory;
    brenvik::QuarloCalibrationConfig<double> calibration;
    CHECK(calibration::BuildCalibrationConfigFromDeviceProfileProto<double>(profile, factory,
                                                                           &calibration));
    d->provider = std::make_shared<const calibration_provider::CalibrationProvider>("", calibration);
    // A reference into the provider, which d->provider keeps alive.
    const camera_models::CameraModel<double>& camera = d->provider->GetCameraModel(0);
    CPUFeatureExtractor::FeatureExtractorWrapper extractor(
        camera.image_width(), camera.image_height(), camera.image_width(), 4, 800, &camera, true,
        true);
    const size_t n = d->sequence.frames.size();
    d->images.resize(n);
    for (size_t k = 0; k < n; ++k) {
      CHECK(d->sequence.LoadFrame(k, &d->images[k]).ok());
      std::vector<LaplacianDetector::ScaleSpaceKeypoint> keypoints;
      engine_data::BinaryFeatureStore descriptors;
      auto features = std::make_shared<engine_data::FeatureMeasurements>();
      extractor.ExtractFeatures(d->images[k].pixels.data(), &keypoints, &descriptors);
      extractor.FillFeatureMeasurements(keypoints, descriptors, features.get());
      features->camera_id = 1;
      features->frame_index = static_cast<int32_t>(k);
      // Nanoseconds become seconds, the unit of the IMU timestamps that BM_DogPathPerFrame
      // compares with.
      features->timestamp = d->sequence.frames[k].t_ns * 1e-9;
      d->features.push_back(features);
    }
    const int width = camera.image_width(), height = camera.image_height();
    // Written as k + 1 < n because n - 1 would wrap around for an empty sequence.
    for (size_t k = 0; k + 1 < n; ++k) {
      FramePair pair;
      pair.previous = static_cast<int>(k);
      const int64_t t0 = d->sequence.frames[k].t_ns, t1 = d->sequence.frames[k + 1].t_ns;
      // Rays of frame k turned into frame k + 1 by the true rotation: a noise-free gyro.
      const Eigen::Matrix3d C1_R_C0 =
          CameraRotation(*d->scene, t1).transpose() * CameraRotation(*d->scene, t0);
      const Eigen::Matrix2Xd& m = d->features[k]->measurements;
      // The limit counts accepted tracks, not candidates, so features rejected below are replaced
      // by later ones.
      for (int i = 0; i < m.cols() && static_cast<int>(pair.x.size()) < kTracks; ++i) {
        const Eigen::Vector2d p = m.col(i);
        // A 13 x 13 window reaches 6 pixels to each side of its centre, so a margin of 8 keeps the
        // window around a start point inside the image.
        if (p.x() < 8 || p.x() >= width - 8 || p.y() < 8 || p.y() >= height - 8) continue;
        Eigen::Vector3d ray;
        Eigen::Vector2d predicted;
        // Only rotation is applied, so the prediction misses the shift caused by camera
        // translation, and that remainder is left for the trackers. A pixel without a ray, or a
        // ray that does not project, drops the track.
        if (!camera.PixelToRay(p, &ray) || !camera.PointToPixel(C1_R_C0 * ray, &predicted)) {
          continue;
        }
        // Predictions near or beyond the border are moved inside instead of dropped: at a width of
        // 640, x is held within 7.5 to 632.4.
        predicted = predicted.cwiseMax(Eigen::Vector2d(7.5, 7.5))
                        .cwiseMin(Eigen::Vector2d(width - 7.6, height - 7.6));
        // The truth follows the scene point seen at p into the next frame, so unlike the
        // prediction it includes translation. G_point is used only after a hit.
        const replay::PixelHit hit = d->scene->PixelQuery(t0, p);
        Eigen::Vector2d truth;
        const bool has_truth = hit.hit && d->scene->Project(t1, hit.G_point, &truth);
        pair.x.push_back(static_cast<float>(p.x()));
        pair.y.push_back(static_cast<float>(p.y()));
        pair.predicted_x.push_back(static_cast<float>(predicted.x()));
        pair.predicted_y.push_back(static_cast<float>(predicted.y()));
        pair.truth.push_back(truth);
        pair.has_truth.push_back(has_truth);
      }
      d->pairs.push_back(pair);
    }
    return d;
  }();
  return *data;
}

// Takes a copy because nth_element reorders it. An even count gives the upper middle value, so 1,
// 2, 3, 4 yields 3. No errors give -1, which a distance can never be.
double Median(std::vector<double> v) {
  if (v.empty()) return -1.0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void AddErrors(const FramePair& pair, const std::vector<float>& x, const std::vector<float>& y,
               const std::vector<uint8_t>& status, std::vector<double>* errors) {
  for (size_t i = 0; i < x.size(); ++i) {
    // Tracks reported as lost are left out, so the median describes only the tracks a tracker kept
    // and says nothing about how many it lost.
    if (status[i] && pair.has_truth[i]) {
      errors->push_back((Eigen::Vector2d(x[i], y[i]) - pair.truth[i]).norm());
    }
  }
}

cv::Mat Mat(const replay::GrayImage& image) {
  // Wraps the pixels without copying, so the image must outlive the result. The cast is needed
  // because cv::Mat takes a non-const pointer; the callers use the result only as input.
  return cv::Mat(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data()));
}

void BM_KltTracker(benchmark::State& state) {
  const Data& d = GetData();
  klt_tracker::KltTracker tracker;
  std::vector<float> x, y;
  std::vector<uint8_t> status;
  std::vector<double> errors;
  size_t k = 0;
  for (auto _ : state) {
    const FramePair& pair = d.pairs[k];
    const replay::GrayImage& a = d.images[pair.previous];
    const replay::GrayImage& b = d.images[pair.previous + 1];
    // Track reads the predictions from x and y and overwrites them with its results, so they are
    // copied in again for each iteration.
    x = pair.predicted_x;
    y = pair.predicted_y;
    // The third value is the row stride, equal to the width because rows are stored without
    // padding.
    tracker.Track({a.width, a.height, a.width, a.pixels.data()},
                  {b.width, b.height, b.width, b.pixels.data()}, pair.x, pair.y, &x, &y, &status);
    benchmark::DoNotOptimize(x.data());
    // This runs inside the timed loop, so collection ends once 20000 errors are held. At no more
    // than 200 per pair that takes at least 100 iterations.
    if (errors.size() < 20000) AddErrors(pair, x, y, status, &errors);
    k = (k + 1) % d.pairs.size();
  }
  state.counters["median_error_px"] = Median(errors);
  state.counters["tracks"] = kTracks;
}
BENCHMARK(BM_KltTracker)->Unit(benchmark::kMicrosecond);

void RunOpenCV(benchmark::State& state, bool level0) {
  const Data& d = GetData();
  std::vector<double> errors;
  std::vector<cv::Point2f> previous, next;
  std::vector<uint8_t> status;
  std::vector<float> err, x, y;
  // Stops after 30 iterations or once a step is shorter than 0.1 pixel, whichever comes first.
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.1);
  size_t k = 0;
  for (auto _ : state) {
    const FramePair& pair = d.pairs[k];
    previous.resize(pair.x.size());
    next.resize(pair.x.size());
    for (size_t i = 0; i < pair.x.size(); ++i) {
      previous[i] = cv::Point2f(pair.x[i], pair.y[i]);
      // The call replaces next with its results, so the predictions are restored each time. This
      // repacking is part of the measured time.
      next[i] = cv::Point2f(pair.predicted_x[i], pair.predicted_y[i]);
    }
    if (level0) {
      // Level 0 restricts the search to the full-size image, and the flag makes OpenCV start from
      // the contents of next.
      cv::calcOpticalFlowPyrLK(Mat(d.images[pair.previous]), Mat(d.images[pair.previous + 1]),
                               previous, next, status, err, cv::Size(13, 13), 0, criteria,
                               cv::OPTFLOW_USE_INITIAL_FLOW, 1e-4);
    } else {
      // Without the initial-flow flag the predictions in next are ignored and the search starts at
      // the previous positions.
      cv::calcOpticalFlowPyrLK(Mat(d.images[pair.previous]), Mat(d.images[pair.previous + 1]),
                               previous, next, status, err);
    }
    benchmark::DoNotOptimize(next.data());
    if (errors.size() < 20000) {
      x.resize(next.size());
      y.resize(next.size());
      // Splits the points into separate x and y arrays so that both kinds of tracker share
      // AddErrors.
      for (size_t i = 0; i < next.size(); ++i) {
        x[i] = next[i].x;
        y[i] = next[i].y;
      }
      AddErrors(pair, x, y, status, &errors);
    }
    k = (k + 1) % d.pairs.size();
  }
  state.counters["median_error_px"] = Median(errors);
  state.counters["tracks"] = kTracks;
}

void BM_OpenCVLevel0(benchmark::State& state) { RunOpenCV(state, true); }
BENCHMARK(BM_OpenCVLevel0)->Unit(benchmark::kMicrosecond);

void BM_OpenCVPyramid3(benchmark::State& state) { RunOpenCV(state, false); }
BENCHMARK(BM_OpenCVPyramid3)->Unit(benchmark::kMicrosecond);

// The whole sequence through a node on a synchronous graph; time per published DoG frame.
void BM_DogPathPerFrame(benchmark::State& state) {
  namespace channels = named_channel_graph::channels;
  const Data& d = GetData();
  size_t processed = 0;
  for (auto _ : state) {
    // Building the graph and the node is kept out of the time. Each pass gets new ones, so no
    // tracks or buffered samples carry over from the previous pass.
    state.PauseTiming();
    named_channel_graph::NamedChannelGraph graph(/*synchronous=*/true);
    // The node shares the provider whose camera model was used to extract the features.
    auto node = feature_combo::AddFeatureComboNode(1, {6, true, false, false}, d.provider, &graph);
    size_t published = 0;
    // Counts output rather than input, since the node need not publish once for each frame it
    // receives.
    graph.Subscribe("Bench", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS(),
                    std::function<void(const feature_combo::FeatureTracksPtr&)>(
                        [&published](const feature_combo::FeatureTracksPtr&) { ++published; }),
                    {0, 0});
    auto publish_features = graph.GetPublisher("Bench", channels::RAW_FEATURES());
    auto publish_imu = graph.GetPublisher("Bench", channels::IMU_MEASUREMENTS());
    state.ResumeTiming();
    size_t next_imu = 0;
    for (size_t k = 0; k < d.features.size(); ++k) {
      publish_features(d.features[k]);
      // Each frame is followed by the samples older than the next frame. The comparison is strict,
      // so a sample stamped exactly at the next frame goes out after that frame. The huge bound
      // behind the last frame lets all remaining samples through.
      const double t_next = k + 1 < d.features.size() ? d.features[k + 1]->timestamp : 1e300;
      while (next_imu < d.sequence.imu.size() && d.sequence.imu[next_imu].timestamp < t_next) {
        publish_imu(d.sequence.imu[next_imu++]);
      }
    }
    // Reading the count right after the loop relies on the synchronous graph having delivered
    // everything by then.
    processed += published;
  }
  // A rate would be frames per second; inverting it gives seconds per frame, so 500 frames in 2 s
  // show as 0.004.
  state.counters["per_processed_frame"] = benchmark::Counter(
      static_cast<double>(processed), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Averaged over iterations, this is the number of frames published in one pass over the
  // sequence.
  state.counters["processed_frames"] = static_cast<double>(processed) / state.iterations();
}
BENCHMARK(BM_DogPathPerFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
