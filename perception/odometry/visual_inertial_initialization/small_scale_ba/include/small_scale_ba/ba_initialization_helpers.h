#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_SMALL_SCALE_BA_INCLUDE_SMALL_SCALE_BA_BA_INITIALIZATION_HELPERS_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_SMALL_SCALE_BA_INCLUDE_SMALL_SCALE_BA_BA_INITIALIZATION_HELPERS_H_

// The steps of one initialisation attempt, free functions over the initialiser's types:
// landmarks from the track ids, the hand-over of tracks to map landmarks, the three ways of
// seeding the keyframe states (map points by PnP, the closed-form solver, IMU propagation), the
// triangulation and pruning of the seed landmarks, and the checks on a solved network.
// Outputs are checked non-null (fatal).

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization.h"

namespace small_scale_ba {

using ErrorVector = std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>;

// One observation {keyframe, camera, keypoint} per track id seen, in keyframe then camera order.
void BuildTemporalLandmarks(const TrackMeasurements& track_measurements,
                            TemporalLandmarks* temporal_landmarks);

// Each map landmark takes the observations of the temporal track with its feature id (which is
// erased from the temporal landmarks); one without a track keeps none.
void MoveTracksToMapLandmarks(TemporalLandmarks* temporal_landmarks, MapLandmarks* map_landmarks);

// Erases every temporal landmark seen fewer than `min_track_length` times.
void EliminateShortTracks(int min_track_length, TemporalLandmarks* output_map);

// Map landmarks with more than one observation become temporal landmarks again. Fatal when a
// feature id is held by both.
void ReturnMapLandmarksToTemporal(const MapLandmarks& map_landmarks,
                                  TemporalLandmarks* temporal_landmarks);

// Keyframes that see at least 20 map points in camera 0 are localised by PnP; the others are
// integrated from their localised neighbours. False with fewer than two localised keyframes.
// When every landmark is the odometry's own (weighed by its covariance), a keyframe is localised
// by RANSAC from at least 12 that agree, two thirds of those it sees: any keyframe where they
// disagree fails the whole seeding, and the ids of the outliers in localised keyframes go to
// `rejected` (optional). `localised` (optional) flags the keyframes seeded by their own PnP pose.
// `shape` (optional, own landmarks only): the window's states in a gravity-up frame of their own;
// the seed is then that shape turned about the vertical and moved onto the localised keyframes,
// false when they tilt it or disagree on its place.
bool InitializeStatesFromMap(const MapLandmarks& map_landmarks,
                             const TrackMeasurements& track_measurements,
                             const imu_integrator::ImuIntegrator& integrator,
                             const ImuIntervals& imu_measurements, const Eigen::Vector4d& I_q_C0,
                             const Eigen::Vector3d& I_p_C0, const Eigen::Vector3d& gyro_bias,
                             const Eigen::Vector3d& accel_bias, StateVector* states,
                             std::set<int>* rejected = nullptr,
                             std::vector<uint8_t>* localised = nullptr,
                             const StateVector* shape = nullptr);

// Gravity and first velocity from the closed-form solver over the longest tracks, then
// propagation. False (nothing written) with fewer than 8 usable tracks, nearly static image
// motion or a failed solve.
bool InitializeStatesDeterministically(const TrackMeasurements& track_measurements,
                                       const TemporalLandmarks& temporal_landmarks,
                                       const ImuIntervals& imu_measurements,
                                       const imu_integrator::ImuIntegrator& integrator,
                                       const calibration_provider::CalibrationProvider& provider,
                                       const Network& seed, const State& first_state,
                                       StateVector* states);

// State 0 is the first state; each next one integrates the previous over its interval.
void PropagateStates(const State& first_state, const imu_integrator::ImuIntegrator& integrator,
                     const ImuIntervals& imu_measurements, StateVector* states);

// Triangulates every temporal landmark from the seed states, keeps those that reproject within
// 14 pixels in every view and prunes to the `ba_max_seed_landmarks` longest (larger parallax
// wins ties). Returns the number accepted (flag 1).
size_t TriangulateLandmarks(const TrackMeasurements& track_measurements,
                            const TemporalLandmarks& temporal_landmarks, Network* network);

// rad: the median, over the accepted temporal landmarks, of the angle between a landmark's first
// and last bearing in one camera once the keyframes' rotation between them is taken out. Only
// translation makes it grow: near zero the window's translation, velocity and scale are not
// observed. 0 without a landmark seen by one camera from two keyframes.
double MedianTranslationParallax(const TrackMeasurements& track_measurements,
                                 const TemporalLandmarks& temporal_landmarks, const Network& network);

// Measured minus predicted pixel of every observation of every accepted temporal landmark.
void ComputeTemporalReprojectionErrors(const TrackMeasurements& track_measurements,
                                       const TemporalLandmarks& temporal_landmarks,
                                       const Network& network, ErrorVector* errors);
// The same for the camera-0 observations of the map landmarks.
void ComputeMapReprojectionErrors(const TrackMeasurements& track_measurements,
                                  const MapLandmarks& map_landmarks, const Network& network,
                                  ErrorVector* errors);

// True when at least min(N / 2, 150) of the N errors are below
// `ba_reprojection_sane_threshold` x sigma pixels (both axes).
bool CheckReprojectionErrors(const std::string& label, double sigma, const ErrorVector* errors);

// Checks c to f on a solved network: position steps, speeds, biases, velocity changes from the
// seed and the agreement of the camera motion with the front end's.
bool CheckStateSanity(const TrackMeasurements& track_measurements, const Network& seed,
                      const Network& estimate);

}  // namespace small_scale_ba

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_SMALL_SCALE_BA_INCLUDE_SMALL_SCALE_BA_BA_INITIALIZATION_HELPERS_H_
