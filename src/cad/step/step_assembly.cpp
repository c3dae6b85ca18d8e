// The assembly structure of a STEP model and the reader's entry:
// representations joined into groups, groups placed under each other by
// relationships with transformations and by mapped items, and every solid
// emitted once per path from a root group, in millimetres.
#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>

#include "cad/step/step_model.h"
#include "cad/step/step_reader.h"
#include "cad/tessellate.h"

namespace nuvra::cad::step {

namespace {

// Deeper assemblies than this are not walked further: the walk recurses.
constexpr int kMaxAssemblyDepth = 256;
// Placed triangles of one read; a file that places more (a crafted chain of
// shared groups multiplies its paths) is cut there.
constexpr size_t kMaxPlacedIndices = 3 * kernel::kMaxReadTriangles;
// Groups and items looked at in one read. Shared groups multiply the paths
// through an assembly: a crafted chain of them that places nothing would
// otherwise be walked 2^depth times.
constexpr size_t kMaxWalkSteps = 4'000'000;

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A simple entity counts when its type ends in REPRESENTATION, is neither of the two relational
// types, and has more than two parameters, so that its items (index 1) and context (index 2)
// exist. A complex entity counts when any of its parts is named REPRESENTATION or ends in
// SHAPE_REPRESENTATION.
bool IsRepresentation(const StepEntity& e) {
  if (!e.type.empty()) {
    return EndsWith(e.type, "REPRESENTATION") && e.type != "PROPERTY_DEFINITION_REPRESENTATION" &&
           e.type != "SHAPE_DEFINITION_REPRESENTATION" && e.params && e.params->size() > 2;
  }
  for (const auto& [name, list] : e.parts) {
    if (name == "REPRESENTATION" || EndsWith(name, "SHAPE_REPRESENTATION")) return true;
  }
  return false;
}

// Only the diagonal is set; the translation keeps its default.
Xform UniformScale(double s) {
  Xform x;
  x.m = {{{s, 0, 0}, {0, s, 0}, {0, 0, s}}};
  return x;
}

// child is a group index, and x carries the child representation's coordinates into the parent's,
// before any unit scaling.
struct RepEdge {
  size_t child;
  Xform x;
};

// Groups representations that share one coordinate space using union-find, links groups by
// placements, and walks them from the root groups to emit solids. Each per-group vector is indexed
// by group number.
class Assembly {
 public:
  explicit Assembly(StepModel& m) : m_(m) {}

  std::vector<Part> Assemble();

 private:
  // Complex entities keep their parameters in the REPRESENTATION part. Either way, items are at
  // index 1 and the context is at index 2.
  const std::optional<StepList>* RepParams(const StepEntity& e) const {
    return e.type.empty() ? StepModel::ParamsOf(e, "REPRESENTATION") : &e.params;
  }
  bool InItems(int64_t rep, int64_t item) const;
  std::pair<Xform, bool> ItemTransform(const StepValue* op, int64_t rep1, int64_t rep2);
  double GroupScale(size_t g);
  void Walk(size_t g, const Xform& xf, int depth, std::vector<Part>& out);
  // Walk on the child first applies the child's own scale, which the leading 1/scale cancels. The
  // child's raw numbers then pass through x and are scaled by the parent's s. Example: a child at
  // 25.4 mm per unit under a parent at 1 gets Scale(25.4)·Scale(1/25.4), the identity, before x.
  Xform ChildXform(size_t c, double s, const Xform& x, const Xform& xf) {
    return UniformScale(1 / GroupScale(c)).Then(x).Then(UniformScale(s)).Then(xf);
  }
  void Item(const StepValue& v, double s, const Xform& xg, const Xform& xf, int depth, std::vector<Part>& out);
  // An empty optional places nothing; each emitted part adds its index count toward
  // kMaxPlacedIndices.
  void Emit(std::optional<Part> p, std::vector<Part>& out) {
    if (!p) return;
    placed_ += p->indices.size();
    out.push_back(std::move(*p));
  }
  bool Full() const { return placed_ >= kMaxPlacedIndices; }
  // Counts one step of the walk; true once the walk has to end.
  bool Spent() {
    ++steps_;
    // Cancellation is only polled every 1024 steps; the two budgets are checked on every step.
    return steps_ > kMaxWalkSteps || Full() || (steps_ % 1024 == 0 && m_.Ctx().Done());
  }

  StepModel& m_;
  // Representation id to group index.
  std::unordered_map<int64_t, size_t> group_of_;
  // Representation ids of each group, in file order.
  std::vector<std::vector<int64_t>> groups_;
  std::vector<std::vector<RepEdge>> children_;
  // Set for groups placed by a relationship or named by a REPRESENTATION_MAP; these are never
  // walked as roots.
  std::vector<char> is_child_;
  // Groups on the current recursion path, so a cycle of placements stops instead of recursing
  // forever.
  std::vector<char> on_path_;
  // Millimetres per unit, filled lazily by GroupScale.
  std::vector<std::optional<double>> scales_;
  size_t placed_ = 0;
  size_t steps_ = 0;
};

// False when rep is unknown or has no item list; true only if a reference in that list equals
// item.
bool Assembly::InItems(int64_t rep, int64_t item) const {
  auto it = m_.File().entities.find(rep);
  if (it == m_.File().entities.end()) return false;
  const StepValue* items = StepModel::Param(RepParams(it->second), 1);
  if (!items || !items->IsList()) return false;
  return std::any_of(items->list.begin(), items->list.end(),
                     [&](const StepValue& v) { return v.kind == StepValue::Kind::kRef && v.ref == item; });
}

std::pair<Xform, bool> Assembly::ItemTransform(const StepValue* op_v, int64_t rep1, int64_t rep2) {
  const StepEntity* op = m_.Resolve(op_v);
  // Any other operator gives the identity.
  if (!op || op->type != "ITEM_DEFINED_TRANSFORMATION") return {Xform{}, false};
  const StepValue* i1 = StepModel::Param(*op, 2);
  const StepValue* i2 = StepModel::Param(*op, 3);
  Xform x1 = StepModel::PlacementOf(m_.FrameOf(i1));
  Xform x2 = StepModel::PlacementOf(m_.FrameOf(i2));
  const StepEntity* e1 = m_.Resolve(i1);
  const StepEntity* e2 = m_.Resolve(i2);
  if (e1 && e2 && InItems(rep2, e1->id) && InItems(rep1, e2->id)) {
    // The items are named the other way round: item_2 lies in rep_1, the
    // child, so rep_1's coordinates at item_2 land on rep_2's at item_1.
    return {x2.InverseRigid().Then(x1), true};
  }
  // Otherwise item_1 is taken to lie in the child, and coordinates at item_1 land on item_2.
  return {x1.InverseRigid().Then(x2), false};
}

// The first representation of the group, in file order, whose context is not null decides the
// scale. A group with none uses the file's global length unit. The result is memoized.
double Assembly::GroupScale(size_t g) {
  if (scales_[g]) return *scales_[g];
  double s = 0;
  bool found = false;
  for (int64_t rep : groups_[g]) {
    const StepValue* ctx = StepModel::Param(RepParams(m_.File().entities.at(rep)), 2);
    if (ctx && !ctx->IsNull()) {
      s = m_.ContextScale(ctx);
      found = true;
      break;
    }
  }
  if (!found) s = m_.GlobalScale();
  scales_[g] = s;
  return s;
}

void Assembly::Walk(size_t g, const Xform& xf, int depth, std::vector<Part>& out) {
  // A group already on the path is skipped, which breaks cycles. Shared groups are walked again
  // for every path that reaches them, so a solid is emitted once per path.
  if (on_path_[g] || m_.Ctx().Done() || depth > kMaxAssemblyDepth || Spent()) return;
  on_path_[g] = 1;
  double s = GroupScale(g);
  // Local coordinates are scaled to millimetres first, then placed by the parent's transform.
  Xform xg = UniformScale(s).Then(xf);
  for (int64_t rep : groups_[g]) {
    const StepValue* items = StepModel::Param(RepParams(m_.File().entities.at(rep)), 1);
    if (!items || !items->IsList()) continue;
    for (const StepValue& v : items->list) Item(v, s, xg, xf, depth, out);
  }
  for (const RepEdge& edge : children_[g]) Walk(edge.child, ChildXform(edge.child, s, edge.x, xf), depth + 1, out);
  // Cleared on the way out, so sibling branches may place the same group again.
  on_path_[g] = 0;
}

void Assembly::Item(const StepValue& v, double s, const Xform& xg, const Xform& xf, int depth,
                    std::vector<Part>& out) {
  // Each item, like each group, counts as one step of the walk.
  if (Spent()) return;
  const StepEntity* e = m_.Resolve(v);
  if (!e) return;
  if (IsSolidType(e->type)) {
    Emit(m_.Solid(*e, xg), out);
    return;
  }
  if (e->type != "MAPPED_ITEM") return;
  const StepEntity* map = m_.Resolve(StepModel::Param(*e, 1));
  if (!map || map->type != "REPRESENTATION_MAP") return;
  // The map's origin (parameter 0) is carried onto the item's target (parameter 2). A target that
  // is not an AXIS2_PLACEMENT leaves t as the identity.
  Xform o = StepModel::PlacementOf(m_.FrameOf(StepModel::Param(*map, 0)));
  Xform t;
  const StepValue* target = StepModel::Param(*e, 2);
  if (const StepEntity* te = m_.Resolve(target); te && te->type.starts_with("AXIS2_PLACEMENT")) {
    t = StepModel::PlacementOf(m_.FrameOf(target));
  }
  const StepValue* rep = StepModel::Param(*map, 1);
  if (!rep || rep->kind != StepValue::Kind::kRef) return;
  auto it = group_of_.find(rep->ref);
  if (it == group_of_.end()) return;
  Xform mx = o.InverseRigid().Then(t);
  // The mapped representation is reached only here, because Assemble marks every map target as a
  // child.
  Walk(it->second, ChildXform(it->second, s, mx, xf), depth + 1, out);
}

std::vector<Part> Assembly::Assemble() {
  const StepFile& f = m_.File();
  // Union-find over representation ids, in file order.
  std::vector<int64_t> reps;
  std::unordered_map<int64_t, size_t> index;
  // Each representation id gets one index, in file order.
  for (int64_t id : f.order) {
    const StepEntity& e = f.entities.at(id);
    if (index.count(id) || !IsRepresentation(e)) continue;
    index[id] = reps.size();
    reps.push_back(id);
  }
  std::vector<size_t> parent(reps.size());
  std::iota(parent.begin(), parent.end(), size_t{0});
  auto find = [&](size_t x) {
    while (parent[x] != x) {
      // Path halving: every node visited is pointed at its grandparent, which keeps the trees
      // shallow.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  struct Placed {
    int64_t child, parent;
    Xform x;
  };
  std::vector<Placed> placed;
  for (int64_t id : f.order) {
    const StepEntity& e = f.entities.at(id);
    const std::optional<StepList>* params = nullptr;
    if (e.type == "REPRESENTATION_RELATIONSHIP" || e.type == "SHAPE_REPRESENTATION_RELATIONSHIP") {
      params = &e.params;
    } else {
      params = StepModel::ParamsOf(e, "REPRESENTATION_RELATIONSHIP");
    }
    if (!params) continue;
    const StepValue* r1 = StepModel::Param(params, 2);
    const StepValue* r2 = StepModel::Param(params, 3);
    if (!r1 || !r2 || r1->kind != StepValue::Kind::kRef || r2->kind != StepValue::Kind::kRef) continue;
    auto i1 = index.find(r1->ref), i2 = index.find(r2->ref);
    if (i1 == index.end() || i2 == index.end()) continue;
    const auto* with = StepModel::ParamsOf(e, "REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION");
    // Without a transformation, both representations share one coordinate space and are joined
    // into one group.
    if (!with) {
      size_t a = find(i1->second), b = find(i2->second);
      if (a != b) parent[a] = b;
      continue;
    }
    auto [x, swapped] = ItemTransform(StepModel::Param(with, 0), r1->ref, r2->ref);
    (void)swapped;  // the transform already carries rep_1 into rep_2 either way
    // With a transformation, rep_1 (parameter 2) is placed under rep_2 (parameter 3).
    placed.push_back({r1->ref, r2->ref, x});
  }
  std::unordered_map<size_t, size_t> group_of_root;
  for (size_t i = 0; i < reps.size(); ++i) {
    size_t root = find(i);
    // Groups are numbered in the order their first representation appears in the file.
    auto [it, fresh] = group_of_root.emplace(root, groups_.size());
    if (fresh) groups_.emplace_back();
    groups_[it->second].push_back(reps[i]);
    group_of_[reps[i]] = it->second;
  }
  size_t n = groups_.size();
  children_.resize(n);
  is_child_.assign(n, 0);
  on_path_.assign(n, 0);
  scales_.resize(n);
  for (const Placed& p : placed) {
    size_t cg = group_of_.at(p.child), pg = group_of_.at(p.parent);
    // A placement between representations already in one group adds no edge.
    if (cg == pg) continue;
    children_[pg].push_back({cg, p.x});
    is_child_[cg] = 1;
  }
  for (int64_t id : f.order) {
    const StepEntity& e = f.entities.at(id);
    if (e.type != "REPRESENTATION_MAP") continue;
    const StepValue* rep = StepModel::Param(e, 1);
    if (!rep || rep->kind != StepValue::Kind::kRef) continue;
    auto it = group_of_.find(rep->ref);
    if (it != group_of_.end()) is_child_[it->second] = 1;
  }
  std::vector<Part> out;
  for (size_t g = 0; g < n; ++g) {
    if (!is_child_[g]) Walk(g, Xform{}, 0, out);
  }
  // When the walk placed nothing, every solid in the file is emitted once at the global length
  // unit, without any placement.
  if (out.empty()) {
    Xform scale = UniformScale(m_.GlobalScale());
    for (int64_t id : f.order) {
      if (m_.Ctx().Done() || Full()) break;
      const StepEntity& e = f.entities.at(id);
      if (!IsSolidType(e.type)) continue;
      Emit(m_.Solid(e, scale), out);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<Part>> ReadStep(const base::Context& ctx, std::span<const uint8_t> data) {
  Result<StepFile> f = ParseStep(data);
  if (!f) return Fail(f.error());
  StepModel m(*f, ctx);
  // The angle factor and tolerance are set before assembling, because surfaces built during the
  // walk read them (cones use angle).
  m.angle = m.PlaneAngleUnit();
  m.tol = m.ComputeTolerance();
  std::vector<Part> parts = Assembly(m).Assemble();
  if (!m.Unsupported().empty()) {
    std::string keys;
    // Only the keys are logged; their counts are dropped.
    for (const auto& [key, count] : m.Unsupported()) {
      if (!keys.empty()) keys += ", ";
      keys += key;
    }
    m.Log().Debug("Skipped unsupported STEP entities: {}", keys);
  }
  // A parsed file that yields no parts is still a failure.
  if (parts.empty()) return Fail(NoTessellatedGeometry());
  return parts;
}

}  // namespace nuvra::cad::step
