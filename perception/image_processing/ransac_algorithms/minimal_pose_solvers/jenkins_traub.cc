#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/jenkins_traub.h"

#include <cfloat>
#include <cmath>

namespace minimal_pose_solvers {
namespace {

constexpr int kSize = kJenkinsTraubMaxDegree + 1;

// The working state of one call. Names follow the published algorithm: p is the deflated
// polynomial, k the current K polynomial, (u, v) the quadratic z^2 + u z + v of the shift, qp and
// qk the quotients of the synthetic divisions, and a ... h the scalars shared by the steps.
class RealPolynomialRoots {
 public:
  void Solve(const double* op, int* degree, double* zeror, double* zeroi);

 private:
  void FixedShift(int l2, int* nz);
  void QuadraticIteration(double uu, double vv, int* nz);
  void RealIteration(double* sss, int* nz, int* iflag);
  void CalculateScalars(int* type);
  void NextK(int type);
  void NewEstimate(int type, double* uu, double* vv);
  static void QuadraticSyntheticDivision(int nn, double u, double v, const double* p, double* q,
                                         double* a, double* b);
  static void Quadratic(double a, double b1, double c, double* sr, double* si, double* lr,
                        double* li);

  double p_[kSize], qp_[kSize], k_[kSize], qk_[kSize], svk_[kSize];
  double sr_ = 0, si_ = 0, u_ = 0, v_ = 0, a_ = 0, b_ = 0, c_ = 0, d_ = 0;
  double a1_ = 0, a3_ = 0, a7_ = 0, e_ = 0, f_ = 0, g_ = 0, h_ = 0;
  double szr_ = 0, szi_ = 0, lzr_ = 0, lzi_ = 0;
  int n_ = 0, nn_ = 0;

  static constexpr double kEta = DBL_EPSILON;
  static constexpr double kAre = DBL_EPSILON;  // error bound on addition
  static constexpr double kMre = DBL_EPSILON;  // error bound on multiplication
};

void RealPolynomialRoots::Solve(const double* op, int* degree, double* zeror, double* zeroi) {
  constexpr double kBase = 2.0;
  constexpr double kInfinity = DBL_MAX;
  constexpr double kSmallest = DBL_MIN;
  const double lo = kSmallest / kEta;
  // The shift turns by 94 degrees between passes.
  const double cosr = -0.069756474;
  const double sinr = 0.99756405;
  double xx = 0.70710678;
  double yy = -xx;

  if (*degree > kJenkinsTraubMaxDegree) {
    *degree = -1;
    return;
  }
  if (op[0] == 0.0) {
    *degree = 0;
    return;
  }
  n_ = *degree;
  nn_ = n_ + 1;
  // Zeros at the origin.
  while (op[nn_ - 1] == 0.0) {
    const int j = *degree - n_;
    zeror[j] = 0.0;
    zeroi[j] = 0.0;
    --nn_;
    --n_;
  }
  for (int i = 0; i < nn_; ++i) p_[i] = op[i];

  double pt[kSize], temp[kSize];
  while (true) {
    if (n_ <= 2) {
      if (n_ < 1) return;
      if (n_ == 2) {
        Quadratic(p_[0], p_[1], p_[2], &zeror[*degree - 2], &zeroi[*degree - 2],
                  &zeror[*degree - 1], &zeroi[*degree - 1]);
        return;
      }
      zeror[*degree - 1] = -p_[1] / p_[0];
      zeroi[*degree - 1] = 0.0;
      return;
    }

    // Scale by a power of the base when the coefficients are very small or very large.
    double max = 0.0, min = kInfinity;
    for (int i = 0; i < nn_; ++i) {
      const double x = std::fabs(p_[i]);
      if (x > max) max = x;
      if (x != 0.0 && x < min) min = x;
    }
    double sc = lo / min;
    bool scale;
    if (sc > 1.0) {
      scale = kInfinity / sc >= max;
    } else {
      scale = max >= 10.0;
      if (sc == 0.0) sc = kSmallest;
    }
    if (scale) {
      const int l = static_cast<int>(std::log(sc) / std::log(kBase) + 0.5);
      const double factor = std::pow(kBase, l);
      if (factor != 1.0) {
        for (int i = 0; i < nn_; ++i) p_[i] *= factor;
      }
    }

    // A lower bound on the moduli of the zeros: the positive root of the Cauchy polynomial.
    for (int i = 0; i < nn_; ++i) pt[i] = std::fabs(p_[i]);
    pt[nn_ - 1] = -pt[nn_ - 1];
    double x = std::exp((std::log(-pt[nn_ - 1]) - std::log(pt[0])) / n_);
    if (pt[n_ - 1] != 0.0) {
      const double xm = -pt[nn_ - 1] / pt[n_ - 1];  // Newton step at the origin
      if (xm < x) x = xm;
    }
    while (true) {
      const double xm = x * 0.1;
      double ff = pt[0];
      for (int i = 1; i < nn_; ++i) ff = ff * xm + pt[i];
      if (ff <= 0.0) break;
      x = xm;
    }
    double dx = x;
    while (std::fabs(dx / x) > 0.005) {
      double ff = pt[0];
      double df = ff;
      for (int i = 1; i < n_; ++i) {
        ff = ff * x + pt[i];
        df = df * x + ff;
      }
      ff = ff * x + pt[nn_ - 1];
      dx = ff / df;
      x -= dx;
    }
    const double bnd = x;

    // Stage 1: the scaled derivative as the first K polynomial, then five no-shift steps.
    for (int i = 1; i < n_; ++i) k_[i] = static_cast<double>(n_ - i) * p_[i] / n_;
    k_[0] = p_[0];
    const double aa = p_[nn_ - 1];
    const double bb = p_[n_ - 1];
    bool zerok = k_[n_ - 1] == 0.0;
    for (int jj = 0; jj < 5; ++jj) {
      const double cc = k_[n_ - 1];
      if (!zerok) {
        const double t = -aa / cc;
        for (int j = n_ - 1; j >= 1; --j) k_[j] = t * k_[j - 1] + p_[j];
        k_[0] = p_[0];
        zerok = std::fabs(k_[n_ - 1]) <= std::fabs(bb) * kEta * 10.0;
      } else {
        for (int j = n_ - 1; j >= 1; --j) k_[j] = k_[j - 1];
        k_[0] = 0.0;
        zerok = k_[n_ - 1] == 0.0;
      }
    }
    for (int i = 0; i < n_; ++i) temp[i] = k_[i];

    // Stages 2 and 3: a double shift at a point of modulus bnd, its angle turned each pass.
    bool found = false;
    for (int cnt = 1; cnt <= 20; ++cnt) {
      const double xxx = cosr * xx - sinr * yy;
      yy = sinr * xx + cosr * yy;
      xx = xxx;
      sr_ = bnd * xx;
      si_ = bnd * yy;
      u_ = -2.0 * sr_;
      v_ = bnd;
      int nz = 0;
      FixedShift(20 * cnt, &nz);
      if (nz != 0) {
        // Deflate and store the zero or zeros found.
        const int j = *degree - n_;
        zeror[j] = szr_;
        zeroi[j] = szi_;
        nn_ -= nz;
        n_ = nn_ - 1;
        for (int i = 0; i < nn_; ++i) p_[i] = qp_[i];
        if (nz != 1) {
          zeror[j + 1] = lzr_;
          zeroi[j + 1] = lzi_;
        }
        found = true;
        break;
      }
      for (int i = 0; i < n_; ++i) k_[i] = temp[i];
    }
    if (!found) {
      *degree -= n_;
      return;
    }
  }
}

// Stage 2 with the fixed shift (u_, v_), l2 steps at most; hands over to the variable-shift
// iterations once the sequence of estimates converges. nz: number of zeros found (0, 1 or 2).
void RealPolynomialRoots::FixedShift(int l2, int* nz) {
  *nz = 0;
  double betav = 0.25, betas = 0.25;
  double oss = sr_, ovv = v_;
  double otv = 0.0, ots = 0.0;
  double ui = 0.0, vi = 0.0, s = 0.0;
  int type = 0;
  QuadraticSyntheticDivision(nn_, u_, v_, p_, qp_, &a_, &b_);
  CalculateScalars(&type);
  for (int j = 1; j <= l2; ++j) {
    NextK(type);
    CalculateScalars(&type);
    NewEstimate(type, &ui, &vi);
    const double vv = vi;
    double ss = 0.0;
    if (k_[n_ - 1] != 0.0) ss = -p_[nn_ - 1] / k_[n_ - 1];
    double tv = 1.0, ts = 1.0;
    if (j != 1 && type != 3) {
      if (vv != 0.0) tv = std::fabs((vv - ovv) / vv);
      if (ss != 0.0) ts = std::fabs((ss - oss) / ss);
      const double tvv = tv < otv ? tv * otv : 1.0;
      const double tss = ts < ots ? ts * ots : 1.0;
      const bool vpass = tvv < betav;
      const bool spass = tss < betas;
      if (spass || vpass) {
        const double svu = u_, svv = v_;
        for (int i = 0; i < n_; ++i) svk_[i] = k_[i];
        s = ss;
        bool vtry = false, stry = false;
        enum { kQuadratic, kLinear, kRestore } step =
            spass && (!vpass || tss < tvv) ? kLinear : kQuadratic;
        while (true) {
          if (step == kQuadratic) {
            QuadraticIteration(ui, vi, nz);
            if (*nz > 0) return;
            vtry = true;
            betav *= 0.25;
            if (stry || !spass) {
              step = kRestore;
            } else {
              for (int i = 0; i < n_; ++i) k_[i] = svk_[i];
              step = kLinear;
            }
          } else if (step == kLinear) {
            int iflag = 0;
            RealIteration(&s, nz, &iflag);
            if (*nz > 0) return;
            stry = true;
            betas *= 0.25;
            if (iflag != 0) {
              // An almost double real zero: try the quadratic iteration on it.
              ui = -(s + s);
              vi = s * s;
              step = kQuadratic;
            } else {
              step = kRestore;
            }
          } else {
            u_ = svu;
            v_ = svv;
            for (int i = 0; i < n_; ++i) k_[i] = svk_[i];
            if (vpass && !vtry) {
              step = kQuadratic;
              continue;
            }
            QuadraticSyntheticDivision(nn_, u_, v_, p_, qp_, &a_, &b_);
            CalculateScalars(&type);
            break;
          }
        }
      }
    }
    ovv = vv;
    oss = ss;
    otv = tv;
    ots = ts;
  }
}

// Stage 3 for a quadratic factor starting from z^2 + uu z + vv.
void RealPolynomialRoots::QuadraticIteration(double uu, double vv, int* nz) {
  *nz = 0;
  bool tried = false;
  u_ = uu;
  v_ = vv;
  int j = 0;
  double omp = 0.0, relstp = 0.0;
  int type = 0;
  while (true) {
    Quadratic(1.0, u_, v_, &szr_, &szi_, &lzr_, &lzi_);
    // Real zeros that are not nearly equal in modulus belong to the linear iteration.
    if (std::fabs(std::fabs(szr_) - std::fabs(lzr_)) > 0.01 * std::fabs(lzr_)) return;
    QuadraticSyntheticDivision(nn_, u_, v_, p_, qp_, &a_, &b_);
    const double mp = std::fabs(a_ - szr_ * b_) + std::fabs(szi_ * b_);
    // A rigorous bound on the rounding error of evaluating p.
    const double zm = std::sqrt(std::fabs(v_));
    double ee = 2.0 * std::fabs(qp_[0]);
    const double t = -szr_ * b_;
    for (int i = 1; i < n_; ++i) ee = ee * zm + std::fabs(qp_[i]);
    ee = ee * zm + std::fabs(a_ + t);
    ee = (5.0 * kMre + 4.0 * kAre) * ee -
         (5.0 * kMre + 2.0 * kAre) * (std::fabs(a_ + t) + std::fabs(b_) * zm) +
         2.0 * kAre * std::fabs(t);
    if (mp <= 20.0 * ee) {
      *nz = 2;
      return;
    }
    ++j;
    if (j > 20) return;
    if (j >= 2 && !(relstp > 0.01 || mp < omp || tried)) {
      // A cluster seems to stall the convergence: five fixed-shift steps near it.
      if (relstp < kEta) relstp = kEta;
      relstp = std::sqrt(relstp);
      u_ -= u_ * relstp;
      v_ += v_ * relstp;
      QuadraticSyntheticDivision(nn_, u_, v_, p_, qp_, &a_, &b_);
      for (int i = 0; i < 5; ++i) {
        CalculateScalars(&type);
        NextK(type);
      }
      tried = true;
      j = 0;
    }
    omp = mp;
    CalculateScalars(&type);
    NextK(type);
    CalculateScalars(&type);
    double ui = 0.0, vi = 0.0;
    NewEstimate(type, &ui, &vi);
    if (vi == 0.0) return;
    relstp = std::fabs((vi - v_) / vi);
    u_ = ui;
    v_ = vi;
  }
}

// Stage 3 for a real zero starting from *sss. iflag = 1 reports a cluster of zeros near the
// real axis, with *sss the last iterate.
void RealPolynomialRoots::RealIteration(double* sss, int* nz, int* iflag) {
  *nz = 0;
  double s = *sss;
  *iflag = 0;
  int j = 0;
  double omp = 0.0, t = 0.0;
  while (true) {
    double pv = p_[0];
    qp_[0] = pv;
    for (int i = 1; i < nn_; ++i) {
      pv = pv * s + p_[i];
      qp_[i] = pv;
    }
    const double mp = std::fabs(pv);
    const double ms = std::fabs(s);
    double ee = (kMre / (kAre + kMre)) * std::fabs(qp_[0]);
    for (int i = 1; i < nn_; ++i) ee = ee * ms + std::fabs(qp_[i]);
    if (mp <= 20.0 * ((kAre + kMre) * ee - kMre * mp)) {
      *nz = 1;
      szr_ = s;
      szi_ = 0.0;
      return;
    }
    ++j;
    if (j > 10) return;
    if (j >= 2 && !(std::fabs(t) > 0.001 * std::fabs(s - t) || mp <= omp)) {
      *iflag = 1;
      *sss = s;
      return;
    }
    omp = mp;
    double kv = k_[0];
    qk_[0] = kv;
    for (int i = 1; i < n_; ++i) {
      kv = kv * s + k_[i];
      qk_[i] = kv;
    }
    if (std::fabs(kv) <= std::fabs(k_[n_ - 1]) * 10.0 * kEta) {
      k_[0] = 0.0;
      for (int i = 1; i < n_; ++i) k_[i] = qk_[i - 1];
    } else {
      const double tt = -pv / kv;
      k_[0] = qp_[0];
      for (int i = 1; i < n_; ++i) k_[i] = tt * qk_[i - 1] + qp_[i];
    }
    kv = k_[0];
    for (int i = 1; i < n_; ++i) kv = kv * s + k_[i];
    t = 0.0;
    if (std::fabs(kv) > std::fabs(k_[n_ - 1]) * 10.0 * kEta) t = -pv / kv;
    s += t;
  }
}

// Divides k by the shift quadratic and prepares the scalars of the next K polynomial. type 3:
// the quadratic is almost a factor of k; 2: formulas divided by d; 1: divided by c.
void RealPolynomialRoots::CalculateScalars(int* type) {
  QuadraticSyntheticDivision(n_, u_, v_, k_, qk_, &c_, &d_);
  if (std::fabs(c_) <= std::fabs(k_[n_ - 1]) * 100.0 * kEta &&
      std::fabs(d_) <= std::fabs(k_[n_ - 2]) * 100.0 * kEta) {
    *type = 3;
    return;
  }
  if (std::fabs(d_) >= std::fabs(c_)) {
    *type = 2;
    e_ = a_ / d_;
    f_ = c_ / d_;
    g_ = u_ * b_;
    h_ = v_ * b_;
    a3_ = (a_ + g_) * e_ + h_ * (b_ / d_);
    a1_ = b_ * f_ - a_;
    a7_ = (f_ + u_) * a_ + h_;
    return;
  }
  *type = 1;
  e_ = a_ / c_;
  f_ = d_ / c_;
  g_ = u_ * e_;
  h_ = v_ * b_;
  a3_ = a_ * e_ + (h_ / c_ + g_) * b_;
  a1_ = b_ - a_ * (d_ / c_);
  a7_ = a_ + g_ * d_ + h_ * f_;
}

void RealPolynomialRoots::NextK(int type) {
  if (type == 3) {
    k_[0] = 0.0;
    k_[1] = 0.0;
    for (int i = 2; i < n_; ++i) k_[i] = qk_[i - 2];
    return;
  }
  const double temp = type == 1 ? b_ : a_;
  if (std::fabs(a1_) <= std::fabs(temp) * kEta * 10.0) {
    k_[0] = 0.0;
    k_[1] = -a7_ * qp_[0];
    for (int i = 2; i < n_; ++i) k_[i] = a3_ * qk_[i - 2] - a7_ * qp_[i - 1];
    return;
  }
  a7_ /= a1_;
  a3_ /= a1_;
  k_[0] = qp_[0];
  k_[1] = qp_[1] - a7_ * qp_[0];
  for (int i = 2; i < n_; ++i) k_[i] = a3_ * qk_[i - 2] - a7_ * qp_[i - 1] + qp_[i];
}

void RealPolynomialRoots::NewEstimate(int type, double* uu, double* vv) {
  *uu = 0.0;
  *vv = 0.0;
  if (type == 3) return;
  double a4, a5;
  if (type == 2) {
    a4 = (a_ + g_) * f_ + h_;
    a5 = (f_ + u_) * c_ + v_ * d_;
  } else {
    a4 = a_ + u_ * b_ + h_ * f_;
    a5 = c_ + (u_ + v_ * f_) * d_;
  }
  const double b1 = -k_[n_ - 1] / p_[nn_ - 1];
  const double b2 = -(k_[n_ - 2] + b1 * p_[n_ - 1]) / p_[nn_ - 1];
  const double c1 = v_ * b2 * a1_;
  const double c2 = b1 * a7_;
  const double c3 = b1 * b1 * a3_;
  const double c4 = c1 - c2 - c3;
  const double temp = a5 + b1 * a4 - c4;
  if (temp == 0.0) return;
  *uu = u_ - (u_ * (c3 + c2) + v_ * (b1 * a1_ + b2 * a7_)) / temp;
  *vv = v_ * (1.0 + c4 / temp);
}

void RealPolynomialRoots::QuadraticSyntheticDivision(int nn, double u, double v, const double* p,
                                                     double* q, double* a, double* b) {
  *b = p[0];
  q[0] = *b;
  *a = p[1] - u * *b;
  q[1] = *a;
  for (int i = 2; i < nn; ++i) {
    const double c = p[i] - u * *a - v * *b;
    q[i] = c;
    *b = *a;
    *a = c;
  }
}

// Zeros of a z^2 + b1 z + c: (sr, si) the smaller, (lr, li) the larger; no overflow in the
// discriminant.
void RealPolynomialRoots::Quadratic(double a, double b1, double c, double* sr, double* si,
                                    double* lr, double* li) {
  if (a == 0.0) {
    *sr = b1 != 0.0 ? -c / b1 : 0.0;
    *lr = 0.0;
    *si = 0.0;
    *li = 0.0;
    return;
  }
  if (c == 0.0) {
    *sr = 0.0;
    *lr = -b1 / a;
    *si = 0.0;
    *li = 0.0;
    return;
  }
  const double b = b1 / 2.0;
  double d, e;
  if (std::fabs(b) >= std::fabs(c)) {
    e = 1.0 - (a / b) * (c / b);
    d = std::sqrt(std::fabs(e)) * std::fabs(b);
  } else {
    e = c < 0.0 ? -a : a;
    e = b * (b / std::fabs(c)) - e;
    d = std::sqrt(std::fabs(e)) * std::sqrt(std::fabs(c));
  }
  if (e >= 0.0) {
    if (b >= 0.0) d = -d;
    *lr = (-b + d) / a;
    *sr = *lr != 0.0 ? (c / *lr) / a : 0.0;
    *si = 0.0;
    *li = 0.0;
    return;
  }
  *sr = -b / a;
  *lr = *sr;
  *si = std::fabs(d / a);
  *li = -*si;
}

}  // namespace

void FindPolynomialRootsJenkinsTraub(const double* op, int* degree, double* zeror, double* zeroi) {
  RealPolynomialRoots solver;
  solver.Solve(op, degree, zeror, zeroi);
}

}  // namespace minimal_pose_solvers
