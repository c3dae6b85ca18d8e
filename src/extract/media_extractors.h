// The extract functions of PDF, picture, audio, Word, Excel, PowerPoint,
// Photoshop, video and statistics files, with the slot signature of the
// pipeline. Each reports its own failures as extractionError and may be
// called from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "extract/metadata.h"

namespace nuvra::extract {

Metadata ExtractPDF(const base::Context& ctx, std::string_view bytes, std::string_view name);
Metadata ExtractImage(const base::Context& ctx, std::string_view bytes, std::string_view name);
Metadata ExtractAudio(const base::Context& ctx, std::string_view bytes, std::string_view name);
Metadata ExtractWord(const base::Context& ctx, std::string_view bytes, std::string_view name);
Metadata ExtractExcel(const base::Context& ctx, std::string_view bytes, std::string_view name);
Metadata ExtractPowerPoint(const base::Context& ctx, std::string_view bytes, std::string_view name);
Metadata ExtractPSD(const base::Context& ctx, std::string_view bytes, std::string_view name);
Metadata ExtractVideo(const base::Context& ctx, std::string_view bytes, std::string_view name);
Metadata ExtractStats(const base::Context& ctx, std::string_view bytes, std::string_view name);

// The video metadata of a local file read from its path (MP4 reader in place,
// else ffprobe on the path): for videos too large to read into memory.
Metadata VideoFile(const base::Context& ctx, const std::string& path, std::string_view name);

}  // namespace nuvra::extract
