// The shares argument of "team.shares.set", decoded by the same rules as
// every request: keys match exactly or without regard to ASCII case, the
// last of repeated keys wins, unknown keys are ignored, null leaves a field
// empty, a value of the wrong kind fails with a "json: cannot unmarshal ..."
// text.
//
// Pure function; safe from any thread.
#pragma once

#include "apperr/error.h"
#include "core/team/team.h"
#include "jsonobj/value.h"

namespace nuvra::ipc {

Result<core::TeamShare> DecodeTeamShare(const jsonobj::Value& v);

}  // namespace nuvra::ipc
