// The extract functions of pictures, audio, Photoshop, video and statistics
// files, and the video metadata of a big local file read by its path.
#include <cmath>
#include <string>
#include <vector>

#include "extract/media_extractors.h"
#include "extract/media_fields.h"
#include "filetype/extension.h"
#include "helpers/resource_budget.h"
#include "jsutil/number.h"
#include "logx/logger.h"
#include "media/audio_info.h"
#include "media/exif_date.h"
#include "media/image_info.h"
#include "media/mp4_video.h"
#include "media/psd.h"
#include "vendorbin/download.h"
#include "vendorbin/once.h"
#include "vendorbin/runner.h"
#include "vendorbin/stats_script.h"
#include "vendorbin/temp_file.h"
#include "vendorbin/tools.h"

namespace nuvra::extract {
namespace {

Result<media::VideoInfo> FfprobePath(const base::Context& ctx, const std::string& path) {
  std::vector<std::string> args = {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"};
  if (helpers::ProcessBudget().Enabled()) {
    args.emplace_back("-threads");
    args.emplace_back("1");
  }
  args.push_back(path);
  auto out = vendorbin::Run(ctx, vendorbin::kFfprobeOutputCap, vendorbin::FfprobePath(), args);
  if (!out) return Fail(out.error());
  return ParseFfprobeOutput(*out);
}

Metadata VideoResult(const Result<media::VideoInfo>& got, std::string_view name) {
  if (!got) return VideoFields(nullptr, &got.error(), name);
  return VideoFields(&*got, nullptr, name);
}

}  // namespace

Metadata ExtractImage(const base::Context&, std::string_view bytes, std::string_view) {
  auto info = media::ReadImageInfo(bytes);
  if (!info) return {};
  const std::string& author = info->artist.empty() ? info->copyright : info->artist;
  const auto zone = media::InferZone(*info);
  std::optional<jsutil::Time> created = media::ParseExifDate(info->date_time_original, zone);
  if (!created) created = media::ParseExifDate(info->create_date, zone);

  std::vector<std::string> lines;
  if (info->width > 0 && info->height > 0) {
    lines.push_back(std::to_string(info->width) + "x" + std::to_string(info->height));
  }
  std::string camera = JoinNonEmpty(" ", {info->make, info->model});
  if (!camera.empty()) lines.push_back(camera);
  if (!info->lens_model.empty()) lines.push_back(info->lens_model);
  if (info->gps_latitude && info->gps_longitude) {
    lines.push_back("GPS " + PerlNumber(*info->gps_latitude) + ", " + PerlNumber(*info->gps_longitude));
  }
  if (!info->color_space.empty()) lines.push_back(info->color_space);

  Metadata m;
  FieldsBuilder f(m);
  f.Text(kAuthor, author);
  f.Date(kCreatedDate, created);
  f.Text(kFullTextContent, JoinLines(lines));
  return m;
}

Metadata ExtractAudio(const base::Context&, std::string_view bytes, std::string_view) {
  media::AudioInfo info = media::ReadAudioInfo(bytes);
  std::vector<std::string> lines;
  if (!info.title.empty()) lines.push_back(info.title);
  if (!info.album.empty()) lines.push_back(info.album);
  if (!std::isnan(info.duration)) lines.push_back(jsutil::NumberString(std::floor(info.duration + 0.5)) + "s");
  if (info.sample_rate > 0) lines.push_back(std::to_string(info.sample_rate) + "Hz");
  if (info.audio_channels > 0) lines.push_back(std::to_string(info.audio_channels) + "ch");

  Metadata m;
  FieldsBuilder f(m);
  f.Text(kAuthor, info.artist);
  f.Date(kCreatedDate, info.create_date);
  f.Text(kFullTextContent, JoinLines(lines));
  return m;
}

Metadata ExtractPSD(const base::Context&, std::string_view bytes, std::string_view name) {
  auto psd = media::ReadPSD(bytes);
  if (!psd) {
    logx::Logger("PsdMetadataExtractor").Warn("PSD extraction failed for {}: {}", name, psd.error().message());
    return ErrorFields(psd.error().message());
  }
  std::vector<std::string> lines;
  lines.push_back(std::to_string(psd->Width) + "x" + std::to_string(psd->Height) + "px");
  if (std::string_view mode = PSDColorModeName(psd->ColorMode); !mode.empty()) lines.emplace_back(mode);
  if (!psd->LayerNames.empty()) lines.push_back("Layers: " + JoinNonEmpty(", ", psd->LayerNames));

  Metadata m;
  FieldsBuilder(m).Text(kFullTextContent, JoinLines(lines));
  return m;
}

Metadata ExtractVideo(const base::Context& ctx, std::string_view bytes, std::string_view name) {
  if (auto info = media::ReadMP4Video(bytes)) return VideoFields(&*info, nullptr, name);
  vendorbin::Once("ffmpeg", vendorbin::DownloadFfmpeg);
  auto got = vendorbin::WithTempFile(bytes, "tovk-video-", name,
                                     [&](const std::string& path) { return FfprobePath(ctx, path); });
  return VideoResult(got, name);
}

Metadata VideoFile(const base::Context& ctx, const std::string& path, std::string_view name) {
  if (auto info = media::ReadMP4VideoFile(path)) return VideoFields(&*info, nullptr, name);
  vendorbin::Once("ffmpeg", vendorbin::DownloadFfmpeg);
  return VideoResult(FfprobePath(ctx, path), name);
}

Metadata ExtractStats(const base::Context& ctx, std::string_view bytes, std::string_view name) {
  if (!IsStatsExtension(filetype::Lower(filetype::Ext(name)))) return {};
  vendorbin::Once("python", vendorbin::DownloadPython);
  auto run = [&]() -> Result<std::string> {
    auto script = vendorbin::StatsScriptPath();
    if (!script) return Fail(script.error());
    return vendorbin::WithTempFile(bytes, "tovk-python-", name, [&](const std::string& path) {
      return vendorbin::Run(ctx, vendorbin::kPythonOutputCap, vendorbin::PythonPath(), {script->string(), path});
    });
  };
  auto out = run();
  if (!out) {
    std::string message = vendorbin::IsBinaryNotFound(out.error()) ? "Python is not available on this platform"
                                                                   : out.error().message();
    logx::Logger("StatsMetadataExtractor").Warn("Stats/BI extraction failed for {}: {}", name, message);
    return ErrorFields(message);
  }
  return StatsFields(*out, name);
}

}  // namespace nuvra::extract
