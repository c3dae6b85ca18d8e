// The geometric vocabulary of the boundary-representation kernel: points and
// directions, orthonormal frames, affine transforms and NURBS evaluation.
//
// Small value types and pure functions: nothing here keeps state, allocates
// beyond a few scratch values or reports an error. Degenerate input has
// defined fallbacks (the zero vector for a unit vector of length 0 or NaN,
// the identity for the inverse of a singular matrix). Safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <vector>

namespace nuvra::cad::kernel {

struct Vec3 {
  double x = 0, y = 0, z = 0;

  bool operator==(const Vec3&) const = default;
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
inline Vec3 Scale(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 Cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Norm(Vec3 a);
inline double Dist(Vec3 a, Vec3 b) { return Norm(a - b); }
inline bool IsZero(Vec3 a) { return a.x == 0 && a.y == 0 && a.z == 0; }
// a / |a|, or the zero vector when |a| is 0 or not a number.
Vec3 Unit(Vec3 a);

// Some unit vector perpendicular to v (zero for a zero or NaN v).
Vec3 AnyPerpendicular(Vec3 v);

// An orthonormal right-handed frame: local (a, b, c) is o + a·x + b·y + c·z.
struct Frame {
  Vec3 o, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};

  Vec3 ToWorld(Vec3 local) const;
  Vec3 ToLocal(Vec3 world) const;
};

// z along axis (+z when the axis is zero or NaN), x towards ref with its axial
// part removed (any perpendicular when that leaves nothing), y = z × x.
Frame NewFrame(Vec3 origin, Vec3 axis, Vec3 ref);

// An affine map p ↦ m·p + t, m stored by rows.
struct Xform {
  std::array<std::array<double, 3>, 3> m{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  Vec3 t;

  Vec3 Apply(Vec3 p) const;
  Vec3 ApplyDir(Vec3 d) const;
  // The unit normal of a surface placed by this transform: (m⁻¹)ᵀ·n, kept
  // pointing the same way under mirroring.
  Vec3 NormalDir(Vec3 n) const;
  bool Mirrors() const;
  // This transform first, then y.
  Xform Then(const Xform& y) const;
  // The inverse of a rotation plus translation.
  Xform InverseRigid() const;
  // The inverse; the identity for a singular matrix.
  Xform Inverse() const;
  double Det() const;

  bool operator==(const Xform&) const = default;
};

inline const Xform kIdentityXform{};

// Non-rational when weights is empty. Consistent when
// knots.size() == ctrl.size() + degree + 1 and there are more control points
// than the degree; Eval gives the first control point otherwise.
struct NurbsCurve {
  int degree = 0;
  std::vector<double> knots;
  std::vector<Vec3> ctrl;
  std::vector<double> weights;

  Vec3 Eval(double t) const;
};

// ctrl[i][j]: i along u, j along v. Consistent when every row has the same
// length, uk.size() == rows + du + 1 and vk.size() == row length + dv + 1,
// there are more rows than du and more columns than dv, and weights (when
// not empty) has the shape of ctrl. Eval trusts this:
// build nets through Validate.
struct NurbsSurface {
  int du = 0, dv = 0;
  std::vector<double> uk, vk;
  std::vector<std::vector<Vec3>> ctrl;
  std::vector<std::vector<double>> weights;

  Vec3 Eval(double u, double v) const;
  // u min, u max, v min, v max.
  std::array<double, 4> Domain() const;
  // True when the net is consistent in the sense above with degrees of at
  // least 0 (so that Domain and Eval stay inside every list).
  bool Consistent() const;
};

// The NURBS Book A2.1 with the kernel's rules at the ends: a parameter at or
// past either end lands in the first or last non-empty span. n is the last
// control-point index, p the degree; knots has at least n + p + 2 entries.
int FindSpan(int n, int p, const std::vector<double>& knots, double u);
// A2.2: the p + 1 non-zero basis functions at u in span i, into out (p + 1).
void BasisFuns(int i, int p, const std::vector<double>& knots, double u, double* out);

}  // namespace nuvra::cad::kernel
