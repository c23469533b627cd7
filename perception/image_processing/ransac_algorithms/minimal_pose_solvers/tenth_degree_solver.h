#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_TENTH_DEGREE_SOLVER_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_TENTH_DEGREE_SOLVER_H_

// Real roots of a tenth-degree polynomial by a Sturm sequence and bisection.
//
//   double a[11] = {...};              // a10 ... a0, highest power first
//   std::vector<double> roots;
//   minimal_pose_solvers::SolveTenthDegreePolynomial(a, &roots);
//
// Appends the positive roots in ascending order, then the negative ones in ascending order.
// Only roots within (-256, 256] are searched (the bound doubles from 2 while it is below 200).
// Each isolated root is refined inside its bracket to full double precision. The chain is built
// on scaled members and judged by relative tests, so scaling the coefficients changes nothing.
// Multiple roots, and roots crowded closer than the chain resolves, can be missed. False when
// the Sturm sequence cannot be built (a vanishing leading coefficient or remainder) or the root
// counts are inconsistent; roots appended before such a failure stay in the list. Fixed-size
// stack storage only.

#include <vector>

namespace minimal_pose_solvers {

bool SolveTenthDegreePolynomial(const double* coefficients, std::vector<double>* roots);

}  // namespace minimal_pose_solvers

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_TENTH_DEGREE_SOLVER_H_
