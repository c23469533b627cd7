/*
 * Aligns several maps with a base map by estimating one yaw and one translation per map from
 * landmarks the maps have in common. RunTarnelGeometricCoOptimization collects matched landmarks,
 * removes outliers, finds a starting solution, refines it and hands the transformations to the
 * graph. Each refinement pass reweights the matches, expresses the translations as a linear
 * function T u + t of the yaw terms, takes one Gauss-Newton step on the yaws alone and recomputes
 * the translations. Index 0 is the base, fixed at yaw zero and the origin. Map k > 0 therefore
 * uses entry k - 1 of the yaws and positions and the three rows from 3 (k - 1) in the matrices.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/geometric_co_optimization.h"

#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include "base/generic/map_util.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/pairwise_map_alignment.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_optimization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_problem.h"

namespace visual_inertial_optimization {
namespace {

constexpr int kMaxIterations = 20;
constexpr double kYawConvergence = 1e-5;       // radians per map
// Added to the diagonal of each summed covariance, it corresponds to a deviation of 1 cm per axis
// and bounds the weights: with two zero covariances the inverse is 1e4 times the identity instead
// of undefined.
constexpr double kCovarianceRegularizer = 1e-4;  // m^2
constexpr double kMinVerticalResidual = 0.001;  // m
constexpr size_t kInertialStateCapacity = 1500;

// M(p): R(psi) p = M(p) (cos psi, sin psi, 1).
Eigen::Matrix3d M(const Eigen::Vector3d& p) {
  Eigen::Matrix3d m;
  // For p = (1, 2, 3) the rows are (1, -2, 0), (2, 1, 0) and (0, 0, 3). Yaw zero, with (1, 0, 1),
  // gives back (1, 2, 3); a quarter turn, with (0, 1, 1), gives (-2, 1, 3).
  m << p.x(), -p.y(), 0, p.y(), p.x(), 0, 0, 0, p.z();
  return m;
}

// Takes a map index, not a vector index: 0 is the fixed base and 3 reads yaws[2]. PositionOf
// follows the same rule.
double YawOf(const std::vector<double>& yaws, size_t index) {
  return index == 0 ? 0.0 : yaws[index - 1];
}

Eigen::Vector3d PositionOf(const Vector3dList& positions, size_t index) {
  return index == 0 ? Eigen::Vector3d::Zero() : positions[index - 1];
}

// The residual (R_b p_b + t_b) - (R_a p_a + t_a) of an entry of Landmarks(a, b) with the
// translations T u + t eliminated, as K u + r0: each map other than the base contributes its M(p)
// block and, through its translation, its row block of T; r0 holds the base map's position and
// the constant parts t of the translations.
void EntryResidualModel(size_t a, size_t b, const CommonLandmark& own, const CommonLandmark& other,
                        const Eigen::MatrixXd& T, const Eigen::VectorXd* t, Eigen::MatrixXd* K,
                        Eigen::Vector3d* r0) {
  K->setZero(3, T.cols());
  // A map acts on the residual in two ways: its rotated point involves just its own three columns,
  // while its translation depends on the yaws of all non-base maps through T. The base has no
  // unknowns, so it adds nothing to K and appears in r0 alone.
  auto add = [&](size_t x, const Eigen::Vector3d& p, double sign) {
    if (x == 0) return;
    K->middleCols<3>(3 * (x - 1)) += sign * M(p);
    *K += sign * T.middleRows<3>(3 * (x - 1));
  };
  add(b, other.position, 1.0);
  add(a, own.position, -1.0);
  // BuildW needs the quadratic part alone and passes null for both t and r0.
  if (t == nullptr) return;
  auto constant = [&](size_t x, const Eigen::Vector3d& p) -> Eigen::Vector3d {
    return x == 0 ? p : Eigen::Vector3d(t->segment<3>(3 * (x - 1)));
  };
  *r0 = constant(b, other.position) - constant(a, own.position);
}

// Calls f(a, b, entry of Landmarks(a, b), matching entry of Landmarks(b, a)) for every ordered
// pair, each pair of maps thus twice.
template <typename F>
void ForEachOrderedEntry(const CommonLandmarks& common_landmarks, F f) {
  const size_t n = common_landmarks.GetNumMaps();
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = 0; b < n; ++b) {
      const CommonLandmarkVector& own = common_landmarks.Landmarks(a, b);
      const CommonLandmarkVector& other = common_landmarks.Landmarks(b, a);
      // Entries with the same index in the two lists form a match, so the lists must be equally
      // long; own.size() also bounds the access to other.
      for (size_t e = 0; e < own.size(); ++e) f(a, b, own[e], other[e]);
    }
  }
}

}  // namespace

// The order of the steps matters, as later ones use what earlier ones leave behind. Both failing
// steps return before tarnel_graph is touched, although maps may already have received landmark
// covariances by then.
bool RunTarnelGeometricCoOptimization(const generic::UniqueId& base_tarnel_id,
                                      const TarnelMap& tarnels,
                                      const KeypointConstraints& constraints,
                                      const std::vector<generic::UniqueId>& directly_related_ids,
                                      const MapLandmarkConfig& map_landmark_config,
                                      const MultiMapOptions& options,
                                      const WlsOptions& wls_options,
                                      const DistortionTables& distortion_tables,
                                      map_structure::TarnelGraph* tarnel_graph) {
  CHECK_NOTNULL(tarnel_graph);
  // UpdateWeights builds the weights from landmark covariances, and a NaN there would spread
  // through the whole system, so gaps are filled first.
  if (options.compute_landmark_covariances) {
    for (const generic::UniqueId& map_id :
         FindMapsWithoutLandmarkCovariances(tarnels, map_landmark_config)) {
      LOG(INFO) << "The map " << map_id
                << " does not have landmark covariances computed. Will compute here.";
      ComputeLandmarkCovariancesOfMap(wls_options, map_landmark_config, distortion_tables,
                                      generic::GetValueOrDie(tarnels, map_id).get());
    }
  }
  LandmarkIdPairSet duplicates;
  IdToId landmark_to_map;
  // With the check off, both containers stay empty and the later steps receive no duplicates.
  if (options.check_for_duplicated_pairs) {
    duplicates = FindDuplicates(constraints, tarnels, map_landmark_config, &landmark_to_map);
  }
  std::vector<generic::UniqueId> index_to_map;
  IdToIndex map_to_index;
  CommonLandmarks common_landmarks = ConstructFij(base_tarnel_id, tarnels, constraints, duplicates,
                                                  map_landmark_config, &index_to_map,
                                                  &map_to_index);
  RemoveOutliersFromFij(&common_landmarks, options.ransac_distance_threshold);
  std::vector<double> yaws;
  Vector3dList positions;
  if (!ComputeInitialTransformations(common_landmarks, options, &yaws, &positions)) return false;
  // Duplicates join after the initial solution, because testing their consistency takes the yaws
  // and positions found from the other matches.
  AddConsistentDuplicatesToFij(duplicates, tarnels, map_to_index, landmark_to_map, yaws, positions,
                               &common_landmarks);
  if (!ComputeIterativeSolution(options, &common_landmarks, &yaws, &positions)) return false;

  const size_t number_of_maps = index_to_map.size();
  map_structure::TransformationMap transforms;
  transforms[index_to_map[0]] = geometry_toolbox::TypedTransformation<double>();
  // Yaws and positions have no entry for the base, hence the shift by one.
  for (size_t k = 1; k < number_of_maps; ++k) {
    transforms[index_to_map[k]] = geometry_toolbox::TypedTransformation<double>(
        geometry_toolbox::RotationMatrixToQuaternion(YawRotation(yaws[k - 1])), positions[k - 1]);
  }
  // An id that occurred twice in index_to_map would overwrite its own entry, and the sizes would
  // differ.
  CHECK(transforms.size() == number_of_maps);
  map_structure::UpdateSubGraphTransformations(base_tarnel_id, directly_related_ids, transforms,
                                               tarnel_graph);
  return true;
}

// Judges a map by its first usable landmark: a NaN in the covariance's first entry marks it as not
// computed. The break stops after that landmark, so a map is listed at most once, and one without
// usable landmarks is not listed.
std::vector<generic::UniqueId> FindMapsWithoutLandmarkCovariances(
    const TarnelMap& tarnels, const MapLandmarkConfig& map_landmark_config) {
  std::vector<generic::UniqueId> without;
  for (const auto& iterator : tarnels) {
    CHECK_NOTNULL(iterator.second.get());
    for (const auto& landmark : iterator.second->point_landmarks()) {
      if (!IsLandmarkUsable(landmark, map_landmark_config)) continue;
      if (std::isnan(landmark->covariance(0, 0))) without.push_back(iterator.first);
      break;
    }
  }
  return without;
}

// Formulates a problem for this single map and asks for covariances without calling a solver in
// between, so they belong to the states as the formulation set them up. The null arguments leave
// out the covariances that are not needed.
void ComputeLandmarkCovariancesOfMap(const WlsOptions& wls_options,
                                     const MapLandmarkConfig& map_landmark_config,
                                     const DistortionTables& distortion_tables,
                                     map_structure::Map* map) {
  CHECK_NOTNULL(map);
  StateBuffers state_buffers(kInertialStateCapacity);
  ViwlsProblem problem;
  FormulateViwlsProblem(wls_options, map_landmark_config, IdSet(), distortion_tables, map,
                        &state_buffers, &problem);
  // A fresh table: the map receives what it yields.
  LandmarkCovarianceTable landmark_covariances;
  ComputeCovariances(map_landmark_config, problem.problem.get(), map, &state_buffers,
                     /*keyframe_covariances=*/nullptr, &landmark_covariances,
                     /*camera_intrinsics_covariance=*/nullptr,
                     /*imu_camera_extrinsics_covariance=*/nullptr,
                     /*imu_intrinsics_covariance=*/nullptr);
}

// Yaws and positions are both the starting point and the result, updated in place. If a later pass
// fails, they keep the values of the last completed pass and the function returns false.
bool ComputeIterativeSolution(const MultiMapOptions& options, CommonLandmarks* common_landmarks,
                              std::vector<double>* yaws, Vector3dList* positions) {
  CHECK_NOTNULL(common_landmarks);
  CHECK_NOTNULL(yaws);
  CHECK_NOTNULL(positions);
  const size_t number_of_maps = common_landmarks->GetNumMaps();
  CHECK_GT(number_of_maps, 1u);
  CHECK_EQ(yaws->size(), number_of_maps - 1);
  CHECK_EQ(positions->size(), number_of_maps - 1);
  const double m = static_cast<double>(number_of_maps - 1);
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    // The weights depend on the current yaws and positions, and every matrix below is built from
    // the weights, so this has to come first in each pass.
    UpdateWeights(common_landmarks, *yaws, *positions, options.huber_parameter);
    Eigen::MatrixXd T;
    Eigen::VectorXd t;
    if (!SolveTranslationModel(BuildA(*common_landmarks), BuildB(*common_landmarks),
                               BuildA1k(*common_landmarks), &T, &t)) {
      return false;
    }
    const Eigen::VectorXd u = ComputeU(*yaws);
    Eigen::VectorXd v(T.rows());
    BuildV(*common_landmarks, T, t, &v);
    Eigen::MatrixXd W(T.rows(), T.rows());
    BuildW(*common_landmarks, T, &W);
    Eigen::VectorXd delta;
    if (!ComputeYawUpdate(W, v, u, &delta)) {
      LOG(WARNING) << "Multi-map solve failed.";
      return false;
    }
    // The step is relative to the yaws that went into u. Translations are computed after it, so
    // yaws and positions fit together when the loop ends.
    for (size_t k = 0; k < yaws->size(); ++k) (*yaws)[k] += delta(k);
    const Eigen::VectorXd translations = ComputeTranslations(T, t, *yaws);
    for (size_t k = 0; k < positions->size(); ++k) {
      (*positions)[k] = translations.segment<3>(3 * k);
    }
    // The limit scales with the number of non-base maps: with four of them, a step norm up to 4e-5
    // radians ends the loop.
    if (delta.norm() / m <= kYawConvergence) return true;
  }
  // Reaching the iteration limit also counts as success; false is kept for systems that could not
  // be solved.
  return true;
}

double HuberWeightScale(double d, double huber_parameter) {
  // Small residuals keep full weight. Returning here for d below one millimetre also keeps the
  // division away from zero, even if huber_parameter is zero.
  if (d < kMinVerticalResidual || d < huber_parameter) return 1.0;
  const double h = huber_parameter / d;
  return 2.0 * h * h * (std::sqrt(h * h + 1.0) - 1.0);
}

void UpdateWeights(CommonLandmarks* common_landmarks, const std::vector<double>& yaws,
                   const Vector3dList& positions, double huber_parameter) {
  CHECK_NOTNULL(common_landmarks);
  const size_t n = common_landmarks->GetNumMaps();
  CHECK_EQ(yaws.size(), n - 1);
  CHECK_EQ(positions.size(), n - 1);
  for (size_t c = 0; c < n; ++c) {
    const Eigen::Matrix3d R_c = YawRotation(YawOf(yaws, c));
    const Eigen::Vector3d t_c = PositionOf(positions, c);
    // Starting at c + 1 visits each pair of maps once; the result is stored for both directions
    // below.
    for (size_t j = c + 1; j < n; ++j) {
      const Eigen::Matrix3d R_j = YawRotation(YawOf(yaws, j));
      const Eigen::Vector3d t_j = PositionOf(positions, j);
      CommonLandmarkVector& i_fs = common_landmarks->Landmarks(c, j);
      CommonLandmarkVector& j_fs = common_landmarks->Landmarks(j, c);
      CHECK(i_fs.size() == j_fs.size());
      for (size_t k = 0; k < i_fs.size(); ++k) {
        // Covariance of the difference between the two points in the base frame: both are rotated
        // there and added, which treats their errors as independent.
        const Eigen::Matrix3d S = R_c * i_fs[k].covariance * R_c.transpose() +
                                  R_j * j_fs[k].covariance * R_j.transpose() +
                                  kCovarianceRegularizer * Eigen::Matrix3d::Identity();
        const Eigen::Vector3d r =
            (R_j * j_fs[k].position + t_j) - (R_c * i_fs[k].position + t_c);
        // The scale depends on the vertical residual alone but multiplies the whole 3x3 weight. A
        // large horizontal error therefore does not reduce it.
        const Eigen::Matrix3d W = HuberWeightScale(std::abs(r.z()), huber_parameter) * S.inverse();
        // Both directions must carry the same weight, since the Build functions read it from
        // either list and count on A being symmetric.
        i_fs[k].weight = W;
        j_fs[k].weight = W;
      }
    }
  }
}

// Left side of the normal equations for the translations. With maps 0, 1, 2 and one match per
// pair, the diagonal blocks are W01 + W12 and W02 + W12, and both off-diagonal blocks are -W12.
Eigen::MatrixXd BuildA(const CommonLandmarks& common_landmarks) {
  const size_t n = common_landmarks.GetNumMaps();
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(3 * (n - 1), 3 * (n - 1));
  for (size_t k = 1; k < n; ++k) {
    for (size_t j = 0; j < n; ++j) {
      for (const CommonLandmark& e : common_landmarks.Landmarks(j, k)) {
        A.block<3, 3>(3 * (k - 1), 3 * (k - 1)) += e.weight;
        // The base's translation is fixed, so its matches strengthen the diagonal but have no
        // column. They are what ties the other maps to the base frame.
        if (j != 0 && j != k) A.block<3, 3>(3 * (k - 1), 3 * (j - 1)) -= e.weight;
      }
    }
  }
  return A;
}

// Yaw-dependent right side of the same equations. Setting the derivative for map k's translation
// to zero moves its own rotated points to the right with a minus sign and those of the other maps
// with a plus sign. Landmarks(k, j) holds positions in map k, Landmarks(j, k) positions in map j.
Eigen::MatrixXd BuildB(const CommonLandmarks& common_landmarks) {
  const size_t n = common_landmarks.GetNumMaps();
  Eigen::MatrixXd B = Eigen::MatrixXd::Zero(3 * (n - 1), 3 * (n - 1));
  for (size_t k = 1; k < n; ++k) {
    for (size_t j = 0; j < n; ++j) {
      for (const CommonLandmark& e : common_landmarks.Landmarks(k, j)) {
        B.block<3, 3>(3 * (k - 1), 3 * (k - 1)) -= e.weight * M(e.position);
      }
      if (j == 0 || j == k) continue;
      for (const CommonLandmark& e : common_landmarks.Landmarks(j, k)) {
        B.block<3, 3>(3 * (k - 1), 3 * (j - 1)) += e.weight * M(e.position);
      }
    }
  }
  return B;
}

// Constant right side: the base is not rotated, so its points enter directly and not through M(p).
Eigen::VectorXd BuildA1k(const CommonLandmarks& common_landmarks) {
  const size_t n = common_landmarks.GetNumMaps();
  Eigen::VectorXd a1k = Eigen::VectorXd::Zero(3 * (n - 1));
  for (size_t k = 1; k < n; ++k) {
    for (const CommonLandmark& e : common_landmarks.Landmarks(0, k)) {
      a1k.segment<3>(3 * (k - 1)) += e.weight * e.position;
    }
  }
  return a1k;
}

// Solves A t = a1k and A T = B with one factorization, so that the translations are T u + t for
// whatever yaws u stands for. On failure the outputs stay unchanged.
bool SolveTranslationModel(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B,
                           const Eigen::VectorXd& a1k, Eigen::MatrixXd* T, Eigen::VectorXd* t) {
  CHECK_NOTNULL(T);
  CHECK_NOTNULL(t);
  CHECK(A.rows() == A.cols());
  CHECK(B.rows() == B.cols());
  CHECK(A.rows() == B.rows());
  CHECK(A.rows() == a1k.rows());
  CHECK(A.rows() % 3 == 0);
  const Eigen::LLT<Eigen::MatrixXd> llt(A);
  // A map without a match leaves a zero block on the diagonal, for which the factorization fails.
  if (llt.info() != Eigen::Success) {
    LOG(ERROR) << "The A matrix is not invertible.";
    return false;
  }
  *t = llt.solve(a1k);
  *T = llt.solve(B);
  return true;
}

// Three entries per yaw, the last one constant so that M(p) can carry the height. Yaws of 0 and a
// quarter turn give (1, 0, 1, 0, 1, 1).
Eigen::VectorXd ComputeU(const std::vector<double>& yaws) {
  Eigen::VectorXd u(3 * yaws.size());
  for (size_t k = 0; k < yaws.size(); ++k) {
    u.segment<3>(3 * k) << std::cos(yaws[k]), std::sin(yaws[k]), 1.0;
  }
  return u;
}

// Linear term of the cost u' W u + v' u, which is half the sum of the weighted squared residuals
// over the matches, up to a constant. Each match is visited twice, once per direction; K and r0
// both change sign, so the products agree and two halves make the full term.
void BuildV(const CommonLandmarks& common_landmarks, const Eigen::MatrixXd& T,
            const Eigen::VectorXd& t, Eigen::VectorXd* v) {
  CHECK_NOTNULL(v);
  const size_t number_of_maps = common_landmarks.GetNumMaps();
  // v has to arrive with the right size, because setZero() without arguments does not resize it.
  CHECK(3 * number_of_maps - 3 == static_cast<size_t>(v->rows()));
  v->setZero();
  Eigen::MatrixXd K;
  Eigen::Vector3d r0;
  ForEachOrderedEntry(common_landmarks, [&](size_t a, size_t b, const CommonLandmark& own,
                                            const CommonLandmark& other) {
    EntryResidualModel(a, b, own, other, T, &t, &K, &r0);
    *v += 0.5 * K.transpose() * own.weight * r0;
  });
}

// Quadratic term of the same cost. The factor 0.25 is the cost's one half, halved again for the
// two visits to each match. Changing it without the 0.5 in BuildV would shift the minimum.
void BuildW(const CommonLandmarks& common_landmarks, const Eigen::MatrixXd& T,
            Eigen::MatrixXd* W) {
  CHECK_NOTNULL(W);
  const size_t number_of_maps = common_landmarks.GetNumMaps();
  CHECK(3 * (number_of_maps - 1) == static_cast<size_t>(T.rows()));
  W->setZero(T.rows(), T.rows());
  Eigen::MatrixXd K;
  ForEachOrderedEntry(common_landmarks, [&](size_t a, size_t b, const CommonLandmark& own,
                                            const CommonLandmark& other) {
    EntryResidualModel(a, b, own, other, T, nullptr, &K, nullptr);
    *W += 0.25 * K.transpose() * own.weight * K;
  });
}

// One Gauss-Newton step: u is linearised in the yaws, and the result holds increments to add, not
// absolute angles. Both Build functions and this one must agree on the cost's scaling.
bool ComputeYawUpdate(const Eigen::MatrixXd& W, const Eigen::VectorXd& v, const Eigen::VectorXd& u,
                      Eigen::VectorXd* angles) {
  CHECK(W.rows() == W.cols());
  CHECK(W.rows() == v.rows());
  CHECK(W.rows() == u.rows());
  CHECK(W.rows() % 3 == 0);
  CHECK_NOTNULL(angles);
  const Eigen::Index m = W.rows() / 3;
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(W.rows(), m);
  for (Eigen::Index k = 0; k < m; ++k) {
    // Derivative of (cos, sin, 1) is (-sin, cos, 0). The entries of u already hold sine and
    // cosine, and the third row stays zero.
    J(3 * k, k) = -u(3 * k + 1);
    J(3 * k + 1, k) = u(3 * k);
  }
  // Gradient of u' W u + v' u with respect to the yaws. The matching second-order term is 2
  // W_prime, hence the division of g by two in the solve below.
  const Eigen::VectorXd g = J.transpose() * (2.0 * W * u + v);
  const Eigen::MatrixXd W_prime = J.transpose() * W * J;
  const Eigen::LLT<Eigen::MatrixXd> llt(W_prime);
  // The caller gets a zero step along with false, so angles has a defined value either way.
  if (llt.info() != Eigen::Success) {
    LOG(ERROR) << "W_prime matrix is not positive semi-definite.";
    *angles = Eigen::VectorXd::Zero(m);
    return false;
  }
  *angles = llt.solve(-g / 2.0);
  return true;
}

// Entries 3k to 3k + 2 are the translation of map k + 1. T and t must come from the same
// SolveTranslationModel call, while the yaws may be newer than the ones used for the weights.
Eigen::VectorXd ComputeTranslations(const Eigen::MatrixXd& T, const Eigen::VectorXd& t,
                                    const std::vector<double>& yaws) {
  CHECK(T.rows() == T.cols());
  CHECK(T.rows() == t.rows());
  CHECK(yaws.size() == static_cast<size_t>(T.rows() / 3));
  CHECK(T.rows() % 3 == 0);
  return T * ComputeU(yaws) + t;
}

}  // namespace visual_inertial_optimization
