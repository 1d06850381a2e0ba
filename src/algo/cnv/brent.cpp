/*
 * Searches an interval for the extremum of a function by shrinking a bracket [a, b] around a
 * working point x, with a parabolic step where the remembered points support one and a
 * golden-section step otherwise. The loop itself minimises, so values are negated for a maximum,
 * while the best point is tracked separately in the function's own sign. ulpEquals tells when
 * remembered points have merged.
 */
#include "algo/cnv/brent.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ULL;

struct Point {
  double x = 0.0;
  double y = 0.0;
  bool present = false;
};

// a when a is at least as good as b; comparisons with NaN fail, so a NaN in
// either value picks b.
Point better(const Point& a, const Point& b, bool maximize) {
  if (!b.present) return a;
  const bool atLeast = maximize ? a.y >= b.y : a.y <= b.y;
  return atLeast ? a : b;
}

}  // namespace

bool ulpEquals(double x, double y) {
  int64_t X, Y;
  std::memcpy(&X, &x, 8);
  std::memcpy(&Y, &y, 8);
  if ((X < 0) == (Y < 0)) {
    const int64_t d = X > Y ? X - Y : Y - X;
    return d <= 1;
  }
  // With opposite signs, P and N count the steps from +0 and from -0, and P + N <= 1 is tested in
  // a form that cannot overflow. +0 against -0 gives 0 + 0 and passes; the smallest positive
  // against the smallest negative gives 1 + 1 and fails.
  const int64_t neg = X < 0 ? X : Y;
  const int64_t pos = X < 0 ? Y : X;
  const uint64_t P = uint64_t(pos);
  const uint64_t N = uint64_t(neg) - kSignBit;
  return P <= 1 && N <= 1 - P;
}

std::pair<double, double> BrentOptimizer::optimize(const std::function<double(double)>& f, GoalType goal, double lo,
                                                   double hi, double start) const {
  const bool maximize = goal == kMaximize;
  const double golden = double(0.3819659948348999f);
  auto working = [maximize](double y) { return maximize ? -y : y; };

  double a = hi > lo ? lo : hi;
  double b = hi > lo ? hi : lo;
  double x = start, w = start, v = start;
  double d = 0.0, e = 0.0;
  const double y0 = f(start);
  double fx = working(y0), fw = fx, fv = fx;
  Point current{start, y0, true};
  Point previous;
  Point best = current;
  const bool unlimited = maxIterations < 1;

  for (int32_t k = 0;;) {
    const double m = 0.5 * (a + b);
    const double tol1 = relativeThreshold * std::fabs(x) + absoluteThreshold;
    const double tol2 = 2 * tol1;
    // |x - m| + (b - a) / 2 is the distance from x to the farther end, so the loop ends once both
    // ends lie within tol2 of x.
    if (std::fabs(x - m) <= tol2 - 0.5 * (b - a)) break;
    if (unlimited && std::isnan(x)) break;

    bool goldenStep = true;
    if (std::fabs(e) > tol1) {
      double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2 * (q - r);
      if (q > 0)
        p = -p;
      else
        q = -q;
      r = e;
      e = d;
      // r now holds the step before last: the parabola is used only if it lands inside the bracket
      // and moves less than half that step.
      if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * r)) {
        d = p / q;
        const double u = x + d;
        if (u - a < tol2 || b - u < tol2) d = x <= m ? tol1 : -tol1;
        goldenStep = false;
      }
    }
    if (goldenStep) {
      e = x < m ? b - x : a - x;
      d = golden * e;
    }

    double u;
    if (std::fabs(d) < tol1)
      u = d >= 0 ? x + tol1 : x - tol1;
    else
      u = x + d;
    const double y = f(u);
    const double fu = working(y);

    previous = current;
    current = Point{u, y, true};
    best = better(best, better(previous, current, maximize), maximize);

    if (fu <= fx) {
      if (u < x)
        b = x;
      else
        a = x;
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x)
        a = u;
      else
        b = u;
      if (fu <= fw || ulpEquals(w, x)) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || ulpEquals(v, x) || ulpEquals(v, w)) {
        v = u;
        fv = fu;
      }
    }
    if (++k == maxIterations) break;
  }
  return {best.x, best.y};
}

BrentOptimizer& alleleFractionOptimizer() {
  static BrentOptimizer instance(1000, 0.001, 0.001);
  return instance;
}
