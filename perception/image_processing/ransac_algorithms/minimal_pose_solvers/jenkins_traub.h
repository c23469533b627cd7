#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_JENKINS_TRAUB_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_JENKINS_TRAUB_H_

// All roots of a real polynomial by the Jenkins-Traub three-stage algorithm for real
// coefficients (RPOLY, ACM TOMS Algorithm 493).
//
//   double op[4] = {1, -6, 11, -6};   // highest power first
//   int n = 3;
//   double re[3], im[3];
//   minimal_pose_solvers::FindPolynomialRootsJenkinsTraub(op, &n, re, im);   // n = 3
//
// On return *degree holds the number of roots written: the input degree on success, fewer when
// the shifts stopped converging (the roots found so far are kept), -1 for a degree above 100 and
// 0 when op[0] is 0. Zero roots (trailing zero coefficients) come first. Real roots have an
// imaginary part of exactly 0. Works on fixed arrays; no allocation.

namespace minimal_pose_solvers {

constexpr int kJenkinsTraubMaxDegree = 100;

void FindPolynomialRootsJenkinsTraub(const double* op, int* degree, double* zeror, double* zeroi);

}  // namespace minimal_pose_solvers

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_JENKINS_TRAUB_H_
