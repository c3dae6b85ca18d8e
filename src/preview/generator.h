// Generator: the thumbnail of every indexed file and the 3-D model (GLB) of
// every CAD model, made once per content hash into the previews directory
// and addressed to the front end by URL.
//
// Generate tries one stage per kind of file — SolidWorks embedded picture,
// CAD model, PDF first page, picture, video frame, text snippet — and ends
// with the front end's placeholder picture of the file type. Every stage
// first reuses the files already made for the content hash, so reindexing
// renders nothing again; the figures measured when they were made (bounding
// box, volume, perceptual hash) are kept beside them and returned again.
// Failures are logged per stage and never reach the caller.
//
// Runs in the indexing worker, called by its per-file processing. Thread-
// safe: the job's file workers call Generate and VideoFile concurrently;
// files of one content hash written twice at once each end complete (the
// last rename wins). The only state kept between calls is the pool of font
// faces of text snippets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "cad/mesh.h"
#include "logx/logger.h"

namespace nuvra::preview {

// What the generator made of one file.
struct Result {
  // "/previews/<hash>/thumbnail.png", or "/assets/placeholders/<name>";
  // empty only after a run-time fault or a failed VideoFile.
  std::string thumbnail_url;
  // "/previews/<hash>/model.glb" for CAD models, else empty.
  std::string gltf_model_url;
  std::optional<cad::BoundingBox> bounding_box;
  std::optional<double> volume;  // finite when present
  std::string perceptual_hash;   // 64 hex digits of a picture thumbnail, else empty
};

std::string ThumbnailURL(std::string_view hash);
std::string ModelURL(std::string_view hash);

class Generator {
 public:
  // dir: the previews directory, created by the caller.
  explicit Generator(std::filesystem::path dir, logx::Logger log = logx::Logger("CadPreviewService"));

  // The previews of a file held in memory. Never fails.
  Result Generate(const base::Context& ctx, std::string_view file_type, const std::string& hash,
                  std::string_view bytes) const;
  // A frame of a large local video read by ffmpeg from its path; an empty
  // result when no frame can be taken.
  Result VideoFile(const base::Context& ctx, const std::string& path, const std::string& hash) const;

  std::filesystem::path PngPath(std::string_view hash) const;
  std::filesystem::path GlbPath(std::string_view hash) const;
  std::filesystem::path FactsPath(std::string_view hash) const;

 private:
  Result GenerateStages(const base::Context& ctx, std::string_view file_type, const std::string& hash,
                        std::string_view bytes) const;
  std::optional<Result> SolidWorksStage(const std::string& hash, std::string_view bytes) const;
  std::optional<Result> CadStage(const base::Context& ctx, std::string_view file_type, const std::string& hash,
                                 std::string_view bytes) const;
  std::optional<Result> PdfStage(const std::string& hash, std::string_view bytes) const;
  std::optional<Result> PictureStage(const base::Context& ctx, std::string_view file_type, const std::string& hash,
                                     std::string_view bytes) const;
  std::optional<Result> VideoStage(const base::Context& ctx, const std::string& hash, std::string_view bytes) const;
  std::optional<Result> TextStage(std::string_view file_type, const std::string& hash, std::string_view bytes) const;
  // The thumbnail already made for the hash, with the figures kept beside it.
  std::optional<Result> Reuse(const std::string& hash) const;
  void KeepFacts(const std::string& hash, const Result& r) const;

  std::filesystem::path dir_;
  logx::Logger log_;
};

// The system thumbnailer's picture of bytes of a kind (".heic", ".avif",
// ".tiff", ".mov", ".mp4") as PNG bytes. This platform has no such service
// (QuickLook is macOS's), so it always gives nothing.
std::optional<std::string> QuickLookThumbnail(const base::Context& ctx, std::string_view bytes, std::string_view kind);

}  // namespace nuvra::preview
