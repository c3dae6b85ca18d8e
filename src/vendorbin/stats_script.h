// The statistics script (stats_extract.py), shipped inside the backend and
// installed as a file beside the previews folder so an interpreter can run it.
//
// StatsScriptPath installs it once per process under a once-guard: the
// scripts folder is "<parent of PREVIEWS_PATH>/scripts"; a script file whose
// bytes already equal the shipped script is left untouched, any other is
// replaced through a ".tmp" file and a rename, so no reader ever sees a
// partly written script. The outcome of that one installation, path or
// error, is what every later call returns.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "apperr/error.h"

namespace nuvra::vendorbin {

// The script's text as shipped.
std::string_view EmbeddedStatsScript();

// Installs the script into scripts_dir (created with its parents) and returns
// the script's path.
Result<std::filesystem::path> InstallStatsScript(const std::filesystem::path& scripts_dir);

// The installed script of this process (see above).
Result<std::filesystem::path> StatsScriptPath();

}  // namespace nuvra::vendorbin
