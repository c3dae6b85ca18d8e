// Argument records of channels whose services have not joined the container
// yet, decoded here by the same rules as every request: keys match exactly
// or without regard to ASCII case, the last of repeated keys wins, unknown
// keys are ignored, null leaves a field empty, a value of the wrong kind
// fails with a "json: cannot unmarshal ..." text. The owning service takes
// them over when it lands.
//
// Plain value types; the decoders are pure and safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "apperr/error.h"
#include "ipc/raw_json.h"
#include "jsonobj/value.h"

namespace nuvra::ipc {

// One shared folder of "team.shares.set".
struct TeamShare {
  std::string id;
  std::string storageLocationId;
  std::string folder;
  std::string label;
  std::string access;
};

Result<TeamShare> DecodeTeamShare(const jsonobj::Value& v);

}  // namespace nuvra::ipc
