// The tessellation entry for exchange files: looks the format kind up in the
// reader registry, runs the reader over the file's bytes and merges its parts
// into one mesh in millimetres.
//
// The registry is a constant table, complete before main runs (no
// self-registration); calls may run at the same time on different data. The
// only thing shared with the caller is the context, whose end stops the
// readers early.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "cad/mesh.h"

namespace nuvra::cad {

// How long the CAD preview gives one STEP or IGES file.
inline constexpr std::chrono::seconds kTessellateDeadline{60};

using TessellatorFn = std::function<Result<std::vector<Part>>(const base::Context&, std::span<const uint8_t>)>;
using TessellatorRegistry = std::map<std::string, TessellatorFn, std::less<>>;

// The readers by format kind ("step", "iges").
const TessellatorRegistry& Tessellators();

// "No tessellated geometry found in file": one error value, also returned by
// the readers when they find no face.
const Error& NoTessellatedGeometry();

// A mesh with at least one triangle, or: "no tessellator for <kind>
// geometry"; the reader's own error; "tessellation stopped: <context error>"
// (the context error stays the cause); NoTessellatedGeometry().
Result<Mesh> Tessellate(const base::Context& ctx, std::string_view kind, std::span<const uint8_t> data);
// The same over a given registry.
Result<Mesh> Tessellate(const base::Context& ctx, std::string_view kind, std::span<const uint8_t> data,
                        const TessellatorRegistry& registry);

}  // namespace nuvra::cad
