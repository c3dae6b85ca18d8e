#include "cad/tessellate.h"

#include <fmt/format.h>

#include "cad/iges/iges_reader.h"
#include "cad/step/step_reader.h"

namespace nuvra::cad {

const TessellatorRegistry& Tessellators() {
  // The exchange-file readers add their entries here as they are built.
  static const TessellatorRegistry registry = {
      {"step", step::ReadStep},
      {"iges", iges::ReadIges},
  };
  return registry;
}

const Error& NoTessellatedGeometry() {
  static const Error error("No tessellated geometry found in file");
  return error;
}

Result<Mesh> Tessellate(const base::Context& ctx, std::string_view kind, std::span<const uint8_t> data) {
  return Tessellate(ctx, kind, data, Tessellators());
}

Result<Mesh> Tessellate(const base::Context& ctx, std::string_view kind, std::span<const uint8_t> data,
                        const TessellatorRegistry& registry) {
  auto it = registry.find(kind);
  if (it == registry.end()) return Fail(fmt::format("no tessellator for {} geometry", kind));
  Result<std::vector<Part>> parts = it->second(ctx, data);
  if (!parts) return Fail(parts.error());
  if (ctx.Done()) {
    Error cause = ctx.Err();
    return Fail(Error::WithCause("tessellation stopped: " + cause.message(), cause, cause.code()));
  }
  if (!parts->empty()) {
    Mesh mesh = Merge(*parts);
    if (!mesh.indices.empty()) return mesh;
  }
  return Fail(NoTessellatedGeometry());
}

}  // namespace nuvra::cad
