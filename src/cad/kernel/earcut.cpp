/*
 * Triangulates a polygon with holes, given as flat x, y pairs, into triples of point indices.
 * RunEarcut trims the hole-start list, and Earcutter::Run links the outer ring and bridges each
 * hole into it. Above 80 points it builds a z-order index, then cuts ears from a stack of tasks. A
 * ring that yields no ear is retried after filtering (pass 1), then after curing local
 * self-intersections (pass 2), and finally split along a diagonal, with each half restarting at
 * pass 0. Nodes are kept in a deque and linked by index; copies made by splits keep their source
 * point index. Cancellation is checked through Tick and returns the triangles cut so far.
 */
#include "cad/kernel/earcut.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <limits>

namespace nuvra::cad::kernel {

namespace {

constexpr int kNone = -1;

// Nodes live in one arena for the call; links are arena indices.
struct EcNode {
  // The point's index in the input, which is what Emit writes out.
  uint32_t i = 0;
  double x = 0, y = 0;
  int prev = kNone, next = kNone;
  // Morton key of the scaled position, recomputed by IndexCurve while it is 0.
  int32_t z = 0;
  // Links of the z-sorted list; kNone marks its ends.
  int prev_z = kNone, next_z = kNone;
  // FilterPoints never removes such a node; single-point holes are marked this way.
  bool steiner = false;
};

// The JavaScript ToInt32 of a truncated double: wraps modulo 2³², NaN and
// infinities give 0. Hole points outside the outer ring's box land here.
int32_t ToInt32(double v) {
  // For example 4294967297 gives 1, and −1 gives −1.
  if (!std::isfinite(v)) return 0;
  double t = std::trunc(v);
  double m = std::fmod(t, 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return static_cast<int32_t>(static_cast<uint32_t>(m));
}

// Thrown from deep inside a pass when the context has ended.
struct Stopped {};

class Earcutter {
 public:
  Earcutter(std::span<const double> data, std::span<const uint32_t> holes, const base::Context* ctx)
      : data_(data), holes_(holes), ctx_(ctx) {}

  std::vector<uint32_t> Run();

 private:
  // A ring's entry node with the pass to run: 0 is plain, 1 is after filtering, 2 is after curing
  // intersections.
  struct Task {
    int ear;
    int pass;
  };

  EcNode& N(int k) { return nodes_[k]; }
  // Counts steps of the scans. The fallback passes are quadratic and worse
  // in the ring's length, so every scan counts its steps (the inner ones in
  // a local, added once at their end); past the first million (an ordinary
  // face never gets there, so it is always cut whole) the context is read
  // every few thousand.
  void Tick(uint64_t steps = 1) {
    ticks_ += steps;
    if (ticks_ >= next_check_) {
      next_check_ = ticks_ + 4096;
      if (ctx_ && ctx_->Done()) throw Stopped{};
    }
  }
  // Twice the signed area, with the sign such that IsEar accepts only negative corners as ears.
  double Area(int p, int q, int r) {
    const EcNode &a = nodes_[p], &b = nodes_[q], &c = nodes_[r];
    return (b.y - a.y) * (c.x - b.x) - (b.x - a.x) * (c.y - b.y);
  }
  bool Equals(int a, int b) { return N(a).x == N(b).x && N(a).y == N(b).y; }
  // Points on an edge count as inside.
  static bool PointInTriangle(double ax, double ay, double bx, double by, double cx, double cy, double px, double py) {
    return (cx - px) * (ay - py) >= (ax - px) * (cy - py) && (ax - px) * (by - py) >= (bx - px) * (ay - py) &&
           (bx - px) * (cy - py) >= (cx - px) * (by - py);
  }

  int NewNode(uint32_t i, double x, double y) {
    EcNode n;
    n.i = i;
    n.x = x;
    n.y = y;
    nodes_.push_back(n);
    return static_cast<int>(nodes_.size() - 1);
  }
  int InsertNode(uint32_t i, double x, double y, int last);
  void RemoveNode(int p);
  int LinkedList(size_t start, size_t end, bool clockwise);
  int FilterPoints(int start, int end = kNone);
  void EarcutLinked(int ear, int pass);
  bool IsEar(int ear);
  bool IsEarHashed(int ear);
  int32_t ZOrder(double x, double y);
  void IndexCurve(int start);
  void SortLinked(int list);
  int CureLocalIntersections(int start);
  void SplitEarcut(int start);
  int EliminateHoles(int outer);
  int EliminateHole(int hole, int outer);
  int FindHoleBridge(int hole, int outer);
  bool IsValidDiagonal(int a, int b);
  bool Intersects(int p1, int q1, int p2, int q2);
  bool OnSegment(int p, int q, int r);
  bool IntersectsPolygon(int a, int b);
  bool LocallyInside(int a, int b);
  bool MiddleInside(int a, int b);
  int SplitPolygon(int a, int b);
  int GetLeftmost(int start);
  void Emit(int a, int b, int c) {
    out_.push_back(N(a).i);
    out_.push_back(N(b).i);
    out_.push_back(N(c).i);
  }

  std::span<const double> data_;
  std::span<const uint32_t> holes_;
  // A deque, so references to nodes stay valid when NewNode appends.
  std::deque<EcNode> nodes_;
  std::vector<Task> tasks_;
  std::vector<uint32_t> out_;
  bool hashing_ = false;
  double min_x_ = 0, min_y_ = 0, inv_size_ = 0;
  const base::Context* ctx_;
  uint64_t ticks_ = 0, next_check_ = uint64_t{1} << 20;
};

// Splices the new node after last; the first node of a ring links to itself.
int Earcutter::InsertNode(uint32_t i, double x, double y, int last) {
  int p = NewNode(i, x, y);
  if (last == kNone) {
    N(p).prev = p;
    N(p).next = p;
  } else {
    N(p).next = N(last).next;
    N(p).prev = last;
    N(N(last).next).prev = p;
    N(last).next = p;
  }
  return p;
}

// Only the neighbours' links change, so a caller can still read p's prev and next after removal.
void Earcutter::RemoveNode(int p) {
  EcNode& n = N(p);
  N(n.next).prev = n.prev;
  N(n.prev).next = n.next;
  if (n.prev_z != kNone) N(n.prev_z).next_z = n.next_z;
  if (n.next_z != kNone) N(n.next_z).prev_z = n.prev_z;
}

// Points [start, end) of data counted in points.
int Earcutter::LinkedList(size_t start, size_t end, bool clockwise) {
  if (start >= end) return kNone;
  double sum = 0;
  // A shoelace sum in which j trails i and wraps from the last point to the first; its sign gives
  // the ring's direction.
  for (size_t i = start, j = end - 1; i < end; j = i++) {
    sum += (data_[2 * j] - data_[2 * i]) * (data_[2 * i + 1] + data_[2 * j + 1]);
  }
  int last = kNone;
  // Points are linked in the given order or reversed, so every ring ends up in the requested
  // direction.
  if (clockwise == (sum > 0)) {
    for (size_t i = start; i < end; ++i) last = InsertNode(static_cast<uint32_t>(i), data_[2 * i], data_[2 * i + 1], last);
  } else {
    for (size_t i = end; i-- > start;) last = InsertNode(static_cast<uint32_t>(i), data_[2 * i], data_[2 * i + 1], last);
  }
  // Drops a closing point equal to the first; the returned node is then the first point.
  if (last != kNone && Equals(last, N(last).next)) {
    RemoveNode(last);
    last = N(last).next;
  }
  return last;
}

// Removes duplicate and collinear nodes, stepping back after each removal so the new corner is
// rechecked. It returns a node that is still in the ring and stops once only one node is left.
int Earcutter::FilterPoints(int start, int end) {
  if (start == kNone) return start;
  if (end == kNone) end = start;
  int p = start;
  bool again;
  uint64_t steps = 0;
  do {
    ++steps;
    again = false;
    if (!N(p).steiner && (Equals(p, N(p).next) || Area(N(p).prev, p, N(p).next) == 0)) {
      RemoveNode(p);
      p = end = N(p).prev;
      if (p == N(p).next) break;
      again = true;
    } else {
      p = N(p).next;
    }
  } while (again || p != end);
  Tick(steps);
  return end;
}

// One ring's ear loop. A fallback is queued on the work list instead of
// called, which keeps the output order of the recursive formulation: a task
// always runs to its end before the tasks queued before it.
void Earcutter::EarcutLinked(int ear, int pass) {
  if (ear == kNone) return;
  // The index is built on every pass-0 run, so the halves left after a split are indexed again.
  if (pass == 0 && hashing_) IndexCurve(ear);
  int stop = ear;
  // Ears are cut until only two nodes remain.
  while (N(ear).prev != N(ear).next) {
    Tick();
    int prev = N(ear).prev, next = N(ear).next;
    if (hashing_ ? IsEarHashed(ear) : IsEar(ear)) {
      Emit(prev, ear, next);
      RemoveNode(ear);
      // After a cut the lap restarts, so only a full lap without an ear triggers the fallback.
      ear = N(next).next;
      stop = N(next).next;
      continue;
    }
    ear = next;
    if (ear == stop) {
      if (pass == 0) {
        tasks_.push_back({FilterPoints(ear), 1});
      } else if (pass == 1) {
        tasks_.push_back({CureLocalIntersections(FilterPoints(ear)), 2});
      } else {
        SplitEarcut(ear);
      }
      break;
    }
  }
}

bool Earcutter::IsEar(int ear) {
  int a = N(ear).prev, b = ear, c = N(ear).next;
  // Reflex and degenerate corners are never ears.
  if (Area(a, b, c) >= 0) return false;
  double ax = N(a).x, bx = N(b).x, cx = N(c).x, ay = N(a).y, by = N(b).y, cy = N(c).y;
  double x0 = std::min({ax, bx, cx}), y0 = std::min({ay, by, cy});
  double x1 = std::max({ax, bx, cx}), y1 = std::max({ay, by, cy});
  uint64_t steps = 0;
  // Only a node inside the triangle that is itself reflex or straight blocks the ear.
  for (int p = N(c).next; p != a; p = N(p).next) {
    ++steps;
    const EcNode& n = N(p);
    if (n.x >= x0 && n.x <= x1 && n.y >= y0 && n.y <= y1 && PointInTriangle(ax, ay, bx, by, cx, cy, n.x, n.y) &&
        Area(n.prev, p, n.next) >= 0) {
      Tick(steps);
      return false;
    }
  }
  Tick(steps);
  return true;
}

bool Earcutter::IsEarHashed(int ear) {
  int a = N(ear).prev, b = ear, c = N(ear).next;
  if (Area(a, b, c) >= 0) return false;
  double ax = N(a).x, bx = N(b).x, cx = N(c).x, ay = N(a).y, by = N(b).y, cy = N(c).y;
  double x0 = std::min({ax, bx, cx}), y0 = std::min({ay, by, cy});
  double x1 = std::max({ax, bx, cx}), y1 = std::max({ay, by, cy});
  // The Morton key rises with each coordinate, so only nodes whose key lies in [min_z, max_z] can
  // fall inside the box.
  int32_t min_z = ZOrder(x0, y0), max_z = ZOrder(x1, y1);
  uint64_t steps = 0;
  auto rejects = [&](int q) {
    ++steps;
    const EcNode& n = N(q);
    // The triangle's own corners appear among the z-neighbours and are excluded.
    return n.x >= x0 && n.x <= x1 && n.y >= y0 && n.y <= y1 && q != a && q != c &&
           PointInTriangle(ax, ay, bx, by, cx, cy, n.x, n.y) && Area(n.prev, q, n.next) >= 0;
  };
  auto result = [&](bool ear) {
    Tick(steps);
    return ear;
  };
  // Walks outward in z order both ways in step, then finishes whichever side is left.
  int p = N(ear).prev_z, n = N(ear).next_z;
  while (p != kNone && N(p).z >= min_z && n != kNone && N(n).z <= max_z) {
    if (rejects(p)) return result(false);
    p = N(p).prev_z;
    if (rejects(n)) return result(false);
    n = N(n).next_z;
  }
  while (p != kNone && N(p).z >= min_z) {
    if (rejects(p)) return result(false);
    p = N(p).prev_z;
  }
  while (n != kNone && N(n).z <= max_z) {
    if (rejects(n)) return result(false);
    n = N(n).next_z;
  }
  return result(true);
}

int32_t Earcutter::ZOrder(double xf, double yf) {
  // Coordinates are scaled to about 0..32767 and their bits interleaved, x into the even bits and
  // y into the odd; for example x = 3, y = 1 gives 5 | 2 = 7.
  uint32_t x = static_cast<uint32_t>(ToInt32((xf - min_x_) * inv_size_));
  uint32_t y = static_cast<uint32_t>(ToInt32((yf - min_y_) * inv_size_));
  x = (x | (x << 8)) & 0x00FF00FF;
  x = (x | (x << 4)) & 0x0F0F0F0F;
  x = (x | (x << 2)) & 0x33333333;
  x = (x | (x << 1)) & 0x55555555;
  y = (y | (y << 8)) & 0x00FF00FF;
  y = (y | (y << 4)) & 0x0F0F0F0F;
  y = (y | (y << 2)) & 0x33333333;
  y = (y | (y << 1)) & 0x55555555;
  return static_cast<int32_t>(x | (y << 1));
}

void Earcutter::IndexCurve(int start) {
  int p = start;
  do {
    if (N(p).z == 0) N(p).z = ZOrder(N(p).x, N(p).y);
    // The ring's links are copied into the z list, which is then cut open before sorting.
    N(p).prev_z = N(p).prev;
    N(p).next_z = N(p).next;
    p = N(p).next;
  } while (p != start);
  // After the loop p is back at start, so this breaks the cycle at start.
  N(N(p).prev_z).next_z = kNone;
  N(p).prev_z = kNone;
  SortLinked(p);
}

// A bottom-up merge sort on the z links. Run length doubles until a round makes a single merge,
// and <= keeps equal keys in order.
void Earcutter::SortLinked(int list) {
  int in_size = 1;
  int merges;
  do {
    int p = list;
    list = kNone;
    int tail = kNone;
    merges = 0;
    while (p != kNone) {
      ++merges;
      int q = p;
      int p_size = 0;
      for (int i = 0; i < in_size; ++i) {
        ++p_size;
        q = N(q).next_z;
        if (q == kNone) break;
      }
      int q_size = in_size;
      while (p_size > 0 || (q_size > 0 && q != kNone)) {
        int e;
        if (p_size != 0 && (q_size == 0 || q == kNone || N(p).z <= N(q).z)) {
          e = p;
          p = N(p).next_z;
          --p_size;
        } else {
          e = q;
          q = N(q).next_z;
          --q_size;
        }
        if (tail != kNone) {
          N(tail).next_z = e;
        } else {
          list = e;
        }
        N(e).prev_z = tail;
        tail = e;
      }
      p = q;
    }
    N(tail).next_z = kNone;
    in_size *= 2;
  } while (merges > 1);
}

// Where edge a–p crosses edge next(p)–b, the triangle a, p, b is emitted and both p and next(p)
// are dropped.
int Earcutter::CureLocalIntersections(int start) {
  int p = start;
  do {
    Tick();
    int a = N(p).prev, b = N(N(p).next).next;
    if (!Equals(a, b) && Intersects(a, p, N(p).next, b) && LocallyInside(a, b) && LocallyInside(b, a)) {
      Emit(a, p, b);
      RemoveNode(p);
      RemoveNode(N(p).next);
      // Restarts the lap from b so the ring is rescanned after the change.
      p = start = b;
    }
    p = N(p).next;
  } while (p != start);
  return FilterPoints(p);
}

// Splits at the first valid diagonal and queues both halves at pass 0. If no diagonal is found,
// the ring is dropped untriangulated.
void Earcutter::SplitEarcut(int start) {
  int a = start;
  do {
    int b = N(N(a).next).next;
    while (b != N(a).prev) {
      Tick();
      if (N(a).i != N(b).i && IsValidDiagonal(a, b)) {
        int c = SplitPolygon(a, b);
        a = FilterPoints(a, N(a).next);
        c = FilterPoints(c, N(c).next);
        // Last pushed runs first: a's half, then c's.
        tasks_.push_back({c, 0});
        tasks_.push_back({a, 0});
        return;
      }
      b = N(b).next;
    }
    a = N(a).next;
  } while (a != start);
}

int Earcutter::GetLeftmost(int start) {
  int p = start, leftmost = start;
  do {
    // Ties on x go to the smaller y.
    if (N(p).x < N(leftmost).x || (N(p).x == N(leftmost).x && N(p).y < N(leftmost).y)) leftmost = p;
    p = N(p).next;
  } while (p != start);
  return leftmost;
}

// Holes are linked in the reverse direction, then bridged into the outer ring in order of their
// leftmost point, left to right.
int Earcutter::EliminateHoles(int outer) {
  std::vector<int> queue;
  size_t points = data_.size() / 2;
  for (size_t h = 0; h < holes_.size(); ++h) {
    size_t start = holes_[h];
    size_t end = h + 1 < holes_.size() ? holes_[h + 1] : points;
    int list = LinkedList(start, std::min(end, points), false);
    if (list == kNone) continue;
    if (list == N(list).next) N(list).steiner = true;
    queue.push_back(GetLeftmost(list));
  }
  std::stable_sort(queue.begin(), queue.end(), [this](int a, int b) {
    return N(a).x < N(b).x || (N(a).x == N(b).x && N(a).y < N(b).y);
  });
  for (int hole : queue) outer = EliminateHole(hole, outer);
  return outer;
}

// A hole with no bridge is left out of the ring. Otherwise the split joins it into the outer ring,
// and both sides of the seam are filtered.
int Earcutter::EliminateHole(int hole, int outer) {
  int bridge = FindHoleBridge(hole, outer);
  if (bridge == kNone) return outer;
  int reverse = SplitPolygon(bridge, hole);
  FilterPoints(reverse, N(reverse).next);
  return FilterPoints(bridge, N(bridge).next);
}

// Looks left from the hole's leftmost point for the nearest edge crossing its height and takes
// that edge's left end. It then looks for a vertex inside the triangle formed by the hole point,
// the crossing and that end, preferring the smallest angle from the horizontal. An exact vertex
// match returns at once.
int Earcutter::FindHoleBridge(int hole, int outer) {
  int p = outer;
  double hx = N(hole).x, hy = N(hole).y;
  double qx = -std::numeric_limits<double>::infinity();
  int m = kNone;
  if (Equals(hole, p)) return p;
  uint64_t steps = 0;
  do {
    ++steps;
    int nx = N(p).next;
    if (Equals(hole, nx)) return nx;
    // Only edges whose end is not above their start, and that are not horizontal, are tested.
    if (hy <= N(p).y && hy >= N(nx).y && N(nx).y != N(p).y) {
      double x = N(p).x + (hy - N(p).y) * (N(nx).x - N(p).x) / (N(nx).y - N(p).y);
      if (x <= hx && x > qx) {
        qx = x;
        m = N(p).x < N(nx).x ? p : nx;
        // When the crossing lands exactly on the hole point, that end is taken at once.
        if (x == hx) return m;
      }
    }
    p = nx;
  } while (p != outer);
  Tick(steps);
  if (m == kNone) return kNone;
  int stop = m;
  double mx = N(m).x, my = N(m).y;
  double tan_min = std::numeric_limits<double>::infinity();
  p = m;
  steps = 0;
  do {
    ++steps;
    const EcNode& n = N(p);
    if (hx >= n.x && n.x >= mx && hx != n.x &&
        PointInTriangle(hy < my ? hx : qx, hy, mx, my, hy < my ? qx : hx, hy, n.x, n.y)) {
      // The slope of the line from the hole point to the candidate; a smaller slope means a
      // flatter bridge.
      double tan = std::fabs(hy - n.y) / (hx - n.x);
      if (LocallyInside(p, hole) &&
          (tan < tan_min ||
           (tan == tan_min &&
            (n.x > N(m).x || (n.x == N(m).x && Area(N(m).prev, m, n.prev) < 0 && Area(n.next, m, N(m).next) < 0))))) {
        m = p;
        tan_min = tan;
      }
    }
    p = N(p).next;
  } while (p != stop);
  Tick(steps);
  return m;
}

bool Earcutter::IsValidDiagonal(int a, int b) {
  // Rejects diagonals to a neighbour of a, matched by source index, and diagonals that cross an
  // edge.
  if (N(N(a).next).i == N(b).i || N(N(a).prev).i == N(b).i || IntersectsPolygon(a, b)) return false;
  if (LocallyInside(a, b) && LocallyInside(b, a) && MiddleInside(a, b) &&
      (Area(N(a).prev, a, N(b).prev) != 0 || Area(a, N(b).prev, b) != 0)) {
    return true;
  }
  // Also accepts a zero-length diagonal between coincident points whose corners both have positive
  // Area.
  return Equals(a, b) && Area(N(a).prev, a, N(a).next) > 0 && Area(N(b).prev, b, N(b).next) > 0;
}

namespace {
int Sign(double v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }
}  // namespace

// A bounding-box test only; callers use it after a zero orientation, when the points are known to
// be collinear.
bool Earcutter::OnSegment(int p, int q, int r) {
  return N(q).x <= std::max(N(p).x, N(r).x) && N(q).x >= std::min(N(p).x, N(r).x) &&
         N(q).y <= std::max(N(p).y, N(r).y) && N(q).y >= std::min(N(p).y, N(r).y);
}

bool Earcutter::Intersects(int p1, int q1, int p2, int q2) {
  int o1 = Sign(Area(p1, q1, p2)), o2 = Sign(Area(p1, q1, q2));
  int o3 = Sign(Area(p2, q2, p1)), o4 = Sign(Area(p2, q2, q1));
  if (o1 != o2 && o3 != o4) return true;
  // Touching end points and collinear overlaps count as intersections.
  if (o1 == 0 && OnSegment(p1, p2, q1)) return true;
  if (o2 == 0 && OnSegment(p1, q2, q1)) return true;
  if (o3 == 0 && OnSegment(p2, p1, q2)) return true;
  if (o4 == 0 && OnSegment(p2, q1, q2)) return true;
  return false;
}

bool Earcutter::IntersectsPolygon(int a, int b) {
  int p = a;
  uint64_t steps = 0;
  do {
    ++steps;
    int nx = N(p).next;
    // Edges touching a or b are skipped by source index, so the copies made by splits do not
    // count.
    if (N(p).i != N(a).i && N(nx).i != N(a).i && N(p).i != N(b).i && N(nx).i != N(b).i && Intersects(p, nx, a, b)) {
      Tick(steps);
      return true;
    }
    p = nx;
  } while (p != a);
  Tick(steps);
  return false;
}

// Whether b lies within the interior angle at a, using the convex or the reflex test depending on
// a's corner.
bool Earcutter::LocallyInside(int a, int b) {
  if (Area(N(a).prev, a, N(a).next) < 0) return Area(a, b, N(a).next) >= 0 && Area(a, N(a).prev, b) >= 0;
  return Area(a, b, N(a).prev) < 0 || Area(a, N(a).next, b) < 0;
}

// An even-odd crossing test of the diagonal's midpoint against the whole ring.
bool Earcutter::MiddleInside(int a, int b) {
  int p = a;
  bool inside = false;
  double px = (N(a).x + N(b).x) / 2, py = (N(a).y + N(b).y) / 2;
  uint64_t steps = 0;
  do {
    ++steps;
    const EcNode &n = N(p), &nx = N(n.next);
    if ((n.y > py) != (nx.y > py) && nx.y != n.y && px < (nx.x - n.x) * (py - n.y) / (nx.y - n.y) + n.x) {
      inside = !inside;
    }
    p = n.next;
  } while (p != a);
  Tick(steps);
  return inside;
}

// Cuts one ring into two along a–b. For example a→x→b→y becomes a→b→y and a2→x→b2; it returns b2,
// which is in the second ring.
int Earcutter::SplitPolygon(int a, int b) {
  int a2 = NewNode(N(a).i, N(a).x, N(a).y);
  int b2 = NewNode(N(b).i, N(b).x, N(b).y);
  int an = N(a).next, bp = N(b).prev;
  N(a).next = b;
  N(b).prev = a;
  N(a2).next = an;
  N(an).prev = a2;
  N(b2).next = a2;
  N(a2).prev = b2;
  N(bp).next = b2;
  N(b2).prev = bp;
  return b2;
}

std::vector<uint32_t> Earcutter::Run() {
  size_t points = data_.size() / 2;
  // Hole starts past the data or out of order end the outer ring early but
  // never index past the data.
  size_t outer_end = holes_.empty() ? points : std::min<size_t>(holes_[0], points);
  int outer = LinkedList(0, outer_end, true);
  // A ring with fewer than three nodes gives no triangles.
  if (outer == kNone || N(outer).next == N(outer).prev) return {};
  if (!holes_.empty()) {
    try {
      outer = EliminateHoles(outer);
    } catch (const Stopped&) {
      return {};
    }
  }
  // More than 80 points. The box covers the outer ring only; hole points outside it get keys
  // wrapped by ToInt32.
  if (data_.size() > 160) {
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    for (size_t i = 0; i < outer_end; ++i) {
      double x = data_[2 * i], y = data_[2 * i + 1];
      if (x < min_x) min_x = x;
      if (y < min_y) min_y = y;
      if (x > max_x) max_x = x;
      if (y > max_y) max_y = y;
    }
    double size = std::max(max_x - min_x, max_y - min_y);
    min_x_ = min_x;
    min_y_ = min_y;
    // Maps the box's larger side onto 32767; a zero-size box turns hashing off.
    inv_size_ = size != 0 ? 32767 / size : 0;
    hashing_ = inv_size_ != 0;
  }
  tasks_.push_back({outer, 0});
  try {
    while (!tasks_.empty()) {
      // The work list is a stack, so the most recently queued task runs first.
      Task t = tasks_.back();
      tasks_.pop_back();
      EarcutLinked(t.ear, t.pass);
    }
  } catch (const Stopped&) {
    // The ears cut so far are whole triangles of the polygon.
  }
  return std::move(out_);
}

// For example starts {4, 2, 6} with 8 points keep only {4}. A start equal to the point count is
// allowed and gives an empty hole, and the data is trimmed to whole pairs.
std::vector<uint32_t> RunEarcut(std::span<const double> data, std::span<const uint32_t> hole_indices,
                                const base::Context* ctx) {
  // Hole starts must ascend inside the data; a list that does not is cut at
  // its first step back.
  size_t valid = 0;
  size_t points = data.size() / 2;
  for (; valid < hole_indices.size(); ++valid) {
    if (hole_indices[valid] > points || (valid > 0 && hole_indices[valid] < hole_indices[valid - 1])) break;
  }
  Earcutter e(data.first(points * 2), hole_indices.first(valid), ctx);
  return e.Run();
}

}  // namespace

// Without a context, Tick never stops the run.
std::vector<uint32_t> Earcut(std::span<const double> data, std::span<const uint32_t> hole_indices) {
  return RunEarcut(data, hole_indices, nullptr);
}

std::vector<uint32_t> Earcut(std::span<const double> data, std::span<const uint32_t> hole_indices,
                             const base::Context& ctx) {
  return RunEarcut(data, hole_indices, &ctx);
}

}  // namespace nuvra::cad::kernel
