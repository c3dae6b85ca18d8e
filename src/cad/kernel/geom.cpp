/*
 * Implements the kernel's vector helpers, frames, affine transforms and NURBS evaluation.
 * Transforms compose by matrix product and carry normals through the cofactor matrix, so a
 * mirroring or singular map still gives a unit normal. Curve and surface evaluation each find a
 * knot span with FindSpan, take the p + 1 non-zero basis functions from BasisFuns and divide the
 * weighted blend of control points by the weight sum.
 */
#include "cad/kernel/geom.h"

#include <cmath>

namespace nuvra::cad::kernel {

double Norm(Vec3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

Vec3 Unit(Vec3 a) {
  double n = Norm(a);
  // A NaN component makes the norm NaN, so such a vector maps to zero too.
  if (n == 0 || std::isnan(n)) return {};
  return Scale(a, 1 / n);
}

// Crosses v with the x axis, or with the y axis once |v.x| reaches 0.9; for a unit v the crossed
// vector then has length above 0.43, far from the zero that Unit returns.
Vec3 AnyPerpendicular(Vec3 v) {
  if (std::fabs(v.x) < 0.9) return Unit({0, v.z, -v.y});
  return Unit({-v.z, 0, v.x});
}

Vec3 Frame::ToWorld(Vec3 l) const {
  return {o.x + l.x * x.x + l.y * y.x + l.z * z.x, o.y + l.x * x.y + l.y * y.y + l.z * z.y,
          o.z + l.x * x.z + l.y * y.z + l.z * z.z};
}

Vec3 Frame::ToLocal(Vec3 p) const {
  Vec3 d = p - o;
  return {Dot(x, d), Dot(y, d), Dot(z, d)};
}

Frame NewFrame(Vec3 origin, Vec3 axis, Vec3 ref) {
  Frame f;
  f.o = origin;
  f.z = Unit(axis);
  if (IsZero(f.z)) f.z = {0, 0, 1};
  // Gram-Schmidt: axis (0, 0, 2) and ref (1, 0, 1) give z = (0, 0, 1), x = (1, 0, 0) once the
  // axial part is removed, and y = (0, 1, 0).
  f.x = Unit(ref - Scale(f.z, Dot(f.z, ref)));
  if (IsZero(f.x)) f.x = AnyPerpendicular(f.z);
  f.y = Cross(f.z, f.x);
  return f;
}

namespace {

Vec3 Row(const Xform& x, int i) { return {x.m[i][0], x.m[i][1], x.m[i][2]}; }

// Cofactor matrix: c[i][j] = (-1)^(i+j) · minor(i, j) = det(m)·(m⁻¹)ᵀ.
std::array<std::array<double, 3>, 3> Cofactors(const std::array<std::array<double, 3>, 3>& m) {
  std::array<std::array<double, 3>, 3> c{};
  c[0][0] = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  c[0][1] = -(m[1][0] * m[2][2] - m[1][2] * m[2][0]);
  c[0][2] = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  c[1][0] = -(m[0][1] * m[2][2] - m[0][2] * m[2][1]);
  c[1][1] = m[0][0] * m[2][2] - m[0][2] * m[2][0];
  c[1][2] = -(m[0][0] * m[2][1] - m[0][1] * m[2][0]);
  c[2][0] = m[0][1] * m[1][2] - m[0][2] * m[1][1];
  c[2][1] = -(m[0][0] * m[1][2] - m[0][2] * m[1][0]);
  c[2][2] = m[0][0] * m[1][1] - m[0][1] * m[1][0];
  return c;
}

}  // namespace

double Xform::Det() const {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Vec3 Xform::Apply(Vec3 p) const {
  return {Dot(Row(*this, 0), p) + t.x, Dot(Row(*this, 1), p) + t.y, Dot(Row(*this, 2), p) + t.z};
}

Vec3 Xform::ApplyDir(Vec3 d) const { return {Dot(Row(*this, 0), d), Dot(Row(*this, 1), d), Dot(Row(*this, 2), d)}; }

Vec3 Xform::NormalDir(Vec3 n) const {
  double det = Det();
  // A singular matrix has no inverse, so the normal is mapped as a direction.
  if (det == 0) return Unit(ApplyDir(n));
  auto c = Cofactors(m);
  // Cofactors give det·(m⁻¹)ᵀ; the sign of det turns that into |det|·(m⁻¹)ᵀ, whose length Unit
  // removes. For m = diag(-1, 1, 1), c = diag(1, -1, -1) and s = -1, so (1, 0, 0) becomes (-1, 0,
  // 0).
  double s = det < 0 ? -1 : 1;
  Vec3 r{c[0][0] * n.x + c[0][1] * n.y + c[0][2] * n.z, c[1][0] * n.x + c[1][1] * n.y + c[1][2] * n.z,
         c[2][0] * n.x + c[2][1] * n.y + c[2][2] * n.z};
  return Unit(Scale(r, s));
}

bool Xform::Mirrors() const { return Det() < 0; }

Xform Xform::Then(const Xform& y) const {
  Xform r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // r.m = y.m·m and r.t = y.m·t + y.t, so r(p) = y(m·p + t).
      r.m[i][j] = y.m[i][0] * m[0][j] + y.m[i][1] * m[1][j] + y.m[i][2] * m[2][j];
    }
  }
  r.t = y.Apply(t);
  return r;
}

Xform Xform::InverseRigid() const {
  Xform r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r.m[i][j] = m[j][i];
  }
  // The transpose is the inverse only for an orthonormal m; -mᵀ·t undoes the translation.
  r.t = -r.ApplyDir(t);
  return r;
}

Xform Xform::Inverse() const {
  double det = Det();
  if (det == 0) return kIdentityXform;
  auto c = Cofactors(m);
  Xform r;
  // The adjugate is the transposed cofactor matrix.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r.m[i][j] = c[j][i] / det;
  }
  r.t = -r.ApplyDir(t);
  return r;
}

// With n = 3, p = 2 and U = {0, 0, 0, 1, 2, 2, 2}: u = 2 gives span 3, the last non-empty one, u =
// 0 gives span 2, and u = 1.5 is found by bisection at mid = 3.
int FindSpan(int n, int p, const std::vector<double>& U, double u) {
  if (u >= U[n + 1]) {
    for (int i = n; i >= p; --i) {
      if (U[i] < U[i + 1]) return i;
    }
    return n;
  }
  if (u <= U[p]) {
    for (int i = p; i <= n; ++i) {
      if (U[i] < U[i + 1]) return i;
    }
    return p;
  }
  // Invariant U[low] <= u < U[high]: ends after log steps even for unsorted
  // knots.
  int low = p, high = n + 1, mid = (low + high) / 2;
  // A NaN u fails every comparison and returns the first mid.
  while (u < U[mid] || u >= U[mid + 1]) {
    if (u < U[mid]) {
      high = mid;
    } else {
      low = mid;
    }
    mid = (low + high) / 2;
  }
  return mid;
}

void BasisFuns(int i, int p, const std::vector<double>& U, double u, double* N) {
  std::vector<double> left(p + 1), right(p + 1);
  N[0] = 1;
  for (int j = 1; j <= p; ++j) {
    left[j] = u - U[i + 1 - j];
    right[j] = U[i + j] - u;
    double saved = 0;
    for (int r = 0; r < j; ++r) {
      double den = right[r + 1] + left[j - r];
      // Repeated knots give a zero denominator; that term becomes 0 instead of a division by zero.
      double temp = den == 0 ? 0 : N[r] / den;
      N[r] = saved + right[r + 1] * temp;
      saved = left[j - r] * temp;
    }
    N[j] = saved;
  }
}

Vec3 NurbsCurve::Eval(double t) const {
  if (ctrl.empty()) return {};
  size_t count = ctrl.size();
  // Fewer control points than degree + 1 leave no valid span: the basis
  // functions would index before the knots.
  if (degree < 1 || knots.size() != count + static_cast<size_t>(degree) + 1 || count <= static_cast<size_t>(degree)) {
    // An inconsistent curve evaluates to its first control point for every t.
    return ctrl[0];
  }
  int n = static_cast<int>(count) - 1;
  int s = FindSpan(n, degree, knots, t);
  std::vector<double> N(degree + 1);
  BasisFuns(s, degree, knots, t, N.data());
  Vec3 sum;
  double wsum = 0;
  for (int i = 0; i <= degree; ++i) {
    int k = s - degree + i;
    if (k < 0 || k > n) continue;
    // Missing weights count as 1.
    double w = weights.empty() || static_cast<size_t>(k) >= weights.size() ? 1 : weights[k];
    sum = sum + Scale(ctrl[k], N[i] * w);
    wsum += w * N[i];
  }
  if (wsum != 0) return Scale(sum, 1 / wsum);
  return sum;
}

std::array<double, 4> NurbsSurface::Domain() const {
  // Only a knot vector longer than its degree has a valid range.
  if (du < 0 || dv < 0 || uk.size() <= static_cast<size_t>(du) || vk.size() <= static_cast<size_t>(dv)) {
    return {0, 0, 0, 0};
  }
  // The range skips du knots at each end: du = 2 with seven knots runs from uk[2] to uk[4].
  return {uk[du], uk[uk.size() - du - 1], vk[dv], vk[vk.size() - dv - 1]};
}

bool NurbsSurface::Consistent() const {
  if (du < 0 || dv < 0 || ctrl.empty() || ctrl[0].empty()) return false;
  size_t len = ctrl[0].size();
  if (ctrl.size() <= static_cast<size_t>(du) || len <= static_cast<size_t>(dv)) return false;
  for (const auto& row : ctrl) {
    if (row.size() != len) return false;
  }
  if (uk.size() != ctrl.size() + du + 1 || vk.size() != len + dv + 1) return false;
  if (!weights.empty()) {
    if (weights.size() != ctrl.size()) return false;
    for (const auto& row : weights) {
      if (row.size() != len) return false;
    }
  }
  return true;
}

Vec3 NurbsSurface::Eval(double u, double v) const {
  // Eval trusts a consistent net; these guards only keep a ragged one inside
  // its lists.
  if (ctrl.empty() || ctrl[0].empty() || du < 0 || dv < 0) return {};
  int rows = static_cast<int>(ctrl.size());
  int len = static_cast<int>(ctrl[0].size());
  if (uk.size() < ctrl.size() + du + 1 || vk.size() < ctrl[0].size() + dv + 1) return {};
  if (rows <= du || len <= dv) return {};
  int su = FindSpan(rows - 1, du, uk, u);
  int sv = FindSpan(len - 1, dv, vk, v);
  std::vector<double> Nu(du + 1), Nv(dv + 1);
  BasisFuns(su, du, uk, u, Nu.data());
  BasisFuns(sv, dv, vk, v, Nv.data());
  Vec3 sum;
  double wsum = 0;
  for (int i = 0; i <= du; ++i) {
    int a = su - du + i;
    if (a < 0 || a >= rows) continue;
    const auto& row = ctrl[a];
    for (int j = 0; j <= dv; ++j) {
      int b = sv - dv + j;
      if (b < 0 || b >= len || static_cast<size_t>(b) >= row.size()) continue;
      double w = 1;
      if (!weights.empty() && static_cast<size_t>(a) < weights.size() && static_cast<size_t>(b) < weights[a].size()) {
        w = weights[a][b];
      }
      // Each term weights its control point by w·Nu·Nv; dividing by their sum below gives the
      // rational point, or the raw blend when the sum is 0.
      double g = w * (Nu[i] * Nv[j]);
      sum = sum + Scale(row[b], g);
      wsum += g;
    }
  }
  if (wsum != 0) return Scale(sum, 1 / wsum);
  return sum;
}

}  // namespace nuvra::cad::kernel
