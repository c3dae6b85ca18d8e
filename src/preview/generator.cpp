/*
 * Implements Generator. GenerateStages tries its stages in a fixed order; a stage returns nullopt
 * to pass the file on, or a Result to stop. Stages write files named by the content hash into the
 * previews directory through WriteAtomic. Before rendering, they reuse what already exists, via
 * Reuse or, for CAD, the PNG and GLB pair. Measured figures (bounding box, volume, perceptual
 * hash) go to a JSON facts file through KeepFacts and are read back on reuse. Generate and
 * VideoFile catch every exception and turn it into an empty Result.
 */
#include "preview/generator.h"

#include <cmath>
#include <exception>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "apperr/error.h"
#include "cad/glb.h"
#include "cad/obj.h"
#include "cad/render.h"
#include "cad/stl.h"
#include "cad/tessellate.h"
#include "extract/solidworks.h"
#include "imaging/codecs.h"
#include "imaging/decode.h"
#include "imaging/image.h"
#include "imaging/warm.h"
#include "media/image_info.h"
#include "media/psd.h"
#include "pdfx/pdfx.h"
#include "preview/frame.h"
#include "preview/kinds.h"
#include "preview/store.h"
#include "preview/thumbnail.h"
#include "vendorbin/download.h"
#include "vendorbin/once.h"
#include "vendorbin/runner.h"
#include "vendorbin/temp_file.h"

namespace nuvra::preview {
namespace {

// Checked against a SolidWorks preview section before that section is written out as a PNG file.
constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Content hashes name files in the previews directory: anything that could
// leave it (or name a hidden file) gets no preview file.
bool UsableHash(std::string_view hash) {
  // An empty hash would name files such as ".png"; dots, slashes and every other character outside
  // the set below are refused too, so "..", "a/b" or ".x" never reach a path.
  if (hash.empty()) return false;
  for (char c : hash) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool Is(std::string_view type, std::initializer_list<std::string_view> types) {
  for (std::string_view t : types) {
    if (t == type) return true;
  }
  return false;
}

void PrepareFfmpeg() {
  // Its outcome is not consulted: the run below reports a missing program.
  vendorbin::Once("ffmpeg", [] { return vendorbin::DownloadFfmpeg(); });
}

// Turns a caught exception into loggable text: the what() of a std::exception, otherwise a fixed
// phrase.
std::string FaultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// The thumbnail of a Photoshop document from its composite's rows. A
// document may declare up to 300,000 pixels a side over little data: what
// the rows and the thumbnail hold, and the channel data they are made from
// (the time it takes), are each bounded like a whole composite.
::nuvra::Result<PictureThumbnail> PsdThumbnail(std::string_view bytes) {
  auto rows = media::PSDCompositeRows::Open(bytes);
  if (!rows) return Fail(rows.error());
  const int w = rows->width(), h = rows->height();
  // Memory estimate: the reader's own buffers, one RGBA row of 4*w bytes, and what the thumbnail
  // renderer keeps for a w by h source; e.g. w=10000 adds 40,000 bytes for the row.
  const int64_t held = rows->HeldBytes() + 4 * int64_t{w} + ThumbnailHeldBytes(w, h);
  // The pixel count is computed in 64 bits, so a 300,000 by 300,000 declaration (9e10 pixels) is
  // compared correctly instead of overflowing int.
  if (int64_t{w} * h > imaging::kMaxDecodePixels || held > media::kMaxPSDCompositeBytes ||
      rows->ChannelBytes() > media::kMaxPSDCompositeBytes) {
    return Fail(Error(fmt::format("PSD composite is too large to render ({}x{})", w, h)));
  }
  return RenderThumbnailByRows([&](imaging::RowSink& sink) -> Status {
    if (auto st = sink.Start(w, h); !st) return st;
    std::vector<uint8_t> row(4 * static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      // Rows are pulled in order, premultiplied by alpha in place and handed to the sink with
      // their index; the one buffer is reused for every row.
      rows->Next(row.data());
      imaging::Premultiply(std::span<uint8_t>(row));
      sink.Row(y, row.data());
    }
    return {};
  });
}

// A picture whose full decode would take more than this is decoded reduced
// where its codec can (a JPEG, by DCT scaling) with its longer side still at
// least kReducedSide: far more than the thumbnail and perceptual hash read.
// Pictures below the bound decode at full size, so their previews are
// unchanged.
constexpr int64_t kWholeDecodeBytes = int64_t{256} << 20;
constexpr int kReducedSide = 4096;

int ReducedSide(std::span<const uint8_t> b) {
  if (const auto format = imaging::codecs::Sniff(b); format != imaging::codecs::Format::kNone) {
    // width*height*4 is the RGBA size of a full decode. For example, 8000x6000 gives 192,000,000
    // bytes, below 268,435,456, and decodes whole. 9000x8000 gives 288,000,000 and is reduced. An
    // unsniffable format or unreadable size also yields 0.
    if (auto size = imaging::codecs::ReadSize(format, b); size && size->width * size->height * 4 > kWholeDecodeBytes) {
      return kReducedSide;
    }
  }
  return 0;
}

// The picture decoded row by row into its thumbnail and hash.
::nuvra::Result<PictureThumbnail> ThumbnailOf(std::span<const uint8_t> b) {
  return RenderThumbnailByRows([&](imaging::RowSink& sink) { return imaging::DecodeRows(b, ReducedSide(b), sink); });
}

::nuvra::Result<PictureThumbnail> PictureThumbnailOf(std::string_view bytes, std::string_view kind) {
  // For HEIC, the system thumbnail at thumbnail width is tried first, and the row decoder is the
  // fallback.
  if (kind == ".heic") {
    if (auto img = imaging::SystemThumbnail(Bytes(bytes), kThumbnailWidth)) return RenderImageThumbnail(*img);
    return ThumbnailOf(Bytes(bytes));
  }
  // For other kinds, a failed decode is retried on an embedded JPEG; if that also fails, the first
  // decode's error is returned, not the embedded one's.
  auto thumb = ThumbnailOf(Bytes(bytes));
  if (thumb) return thumb;
  // Raw photographs: their embedded JPEG preview.
  if (std::string_view jpeg = media::EmbeddedJPEG(bytes); !jpeg.empty()) {
    if (auto embedded = ThumbnailOf(Bytes(jpeg))) return embedded;
  }
  return thumb;
}

}  // namespace

std::string ThumbnailURL(std::string_view hash) { return "/previews/" + std::string(hash) + "/thumbnail.png"; }
std::string ModelURL(std::string_view hash) { return "/previews/" + std::string(hash) + "/model.glb"; }

std::optional<std::string> QuickLookThumbnail(const base::Context&, std::string_view, std::string_view) {
  return std::nullopt;
}

Generator::Generator(std::filesystem::path dir, logx::Logger log) : dir_(std::move(dir)), log_(std::move(log)) {}

std::filesystem::path Generator::PngPath(std::string_view hash) const { return dir_ / (std::string(hash) + ".png"); }
std::filesystem::path Generator::GlbPath(std::string_view hash) const { return dir_ / (std::string(hash) + ".glb"); }
std::filesystem::path Generator::FactsPath(std::string_view hash) const {
  return dir_ / (std::string(hash) + ".json");
}

Result Generator::Generate(const base::Context& ctx, std::string_view file_type, const std::string& hash,
                           std::string_view bytes) const {
  try {
    // Any exception, not only std::exception, is logged and answered with an empty Result, so the
    // caller gets an empty thumbnail URL rather than an error.
    return GenerateStages(ctx, file_type, hash, bytes);
  } catch (...) {
    log_.Error("Preview generation panicked for hash {} ({}): {}\n{}", hash, file_type,
               FaultText(std::current_exception()), "(no stack trace)");
    return Result{};
  }
}

Result Generator::GenerateStages(const base::Context& ctx, std::string_view file_type, const std::string& hash,
                                 std::string_view bytes) const {
  // An unusable hash skips every stage and goes straight to the placeholder.
  if (UsableHash(hash)) {
    if (Is(file_type, {"solidworks", "drawing"})) {
      if (auto r = SolidWorksStage(hash, bytes)) return *r;
    }
    // CadStage, PictureStage and TextStage check the file type themselves; the SolidWorks, PDF and
    // video stages are gated here.
    if (auto r = CadStage(ctx, file_type, hash, bytes)) return *r;
    if (Is(file_type, {"pdf", "illustrator"})) {
      if (auto r = PdfStage(hash, bytes)) return *r;
    }
    if (auto r = PictureStage(ctx, file_type, hash, bytes)) return *r;
    if (file_type == "video") {
      if (auto r = VideoStage(ctx, hash, bytes)) return *r;
    }
    if (auto r = TextStage(file_type, hash, bytes)) return *r;
  }
  // Reached when every stage passed the file on, or when the hash was unusable.
  Result placeholder;
  placeholder.thumbnail_url = PlaceholderURL(file_type);
  return placeholder;
}

std::optional<Result> Generator::Reuse(const std::string& hash) const {
  // Reuse hinges only on the PNG: a missing facts file still yields the URL, with whatever
  // perceptual hash ReadFacts returns.
  if (!FileExists(PngPath(hash))) return std::nullopt;
  Result r;
  r.thumbnail_url = ThumbnailURL(hash);
  Facts facts = ReadFacts(FactsPath(hash));
  r.perceptual_hash = std::move(facts.perceptual_hash);
  return r;
}

void Generator::KeepFacts(const std::string& hash, const Result& r) const {
  // Nothing is written when no figure was measured, as for PDF, video and text previews, so those
  // leave no facts file.
  if (!r.bounding_box && !r.volume && r.perceptual_hash.empty()) return;
  Facts facts{r.bounding_box, r.volume, r.perceptual_hash};
  if (auto st = WriteAtomic(FactsPath(hash), FactsJSON(facts)); !st) {
    log_.Warn("Could not keep the preview figures of hash {}: {}", hash, st.error().message());
  }
}

std::optional<Result> Generator::SolidWorksStage(const std::string& hash, std::string_view bytes) const {
  if (auto r = Reuse(hash)) return r;
  const extract::SolidWorksSections sections = extract::ReadSolidWorksSections(bytes);
  auto it = sections.find(extract::kPreviewPNG);
  // A missing section, or one lacking the PNG signature, passes the file on to CadStage.
  if (it == sections.end() || !it->second.starts_with(kPngSignature)) return std::nullopt;
  if (auto st = WriteAtomic(PngPath(hash), it->second); !st) {
    log_.Warn("SolidWorks preview write failed for hash {}: {}", hash, st.error().message());
    return std::nullopt;
  }
  Result r;
  r.thumbnail_url = ThumbnailURL(hash);
  return r;
}

std::optional<Result> Generator::CadStage(const base::Context& ctx, std::string_view file_type,
                                          const std::string& hash, std::string_view bytes) const {
  if (!Is(file_type, {"step", "iges", "obj", "stl"})) return std::nullopt;
  // Work is skipped only when both files exist, since the result carries both URLs; bounding box
  // and volume come back from the facts file.
  if (FileExists(PngPath(hash)) && FileExists(GlbPath(hash))) {
    Result r;
    r.thumbnail_url = ThumbnailURL(hash);
    r.gltf_model_url = ModelURL(hash);
    Facts facts = ReadFacts(FactsPath(hash));
    r.bounding_box = facts.bounding_box;
    r.volume = facts.volume;
    return r;
  }
  auto fail = [&](const Error& err) -> std::optional<Result> {
    log_.Warn("CAD preview generation failed for hash {}: {}", hash, err.message());
    return std::nullopt;
  };
  ::nuvra::Result<cad::Mesh> mesh = Fail(Error("no mesh"));
  if (file_type == "obj") {
    mesh = cad::ParseOBJ(bytes);
  } else if (file_type == "stl") {
    mesh = cad::ParseSTL(bytes);
  } else {
    // STEP and IGES: through the tessellators that are registered.
    mesh = cad::Tessellate(ctx.WithTimeout(cad::kTessellateDeadline), file_type, Bytes(bytes));
  }
  if (!mesh) return fail(mesh.error());
  // A small OBJ can fan into enough triangles to draw for minutes.
  auto png = cad::RenderThumbnail(ctx.WithTimeout(cad::kTessellateDeadline), *mesh, 512, 512);
  if (!png) return fail(png.error());
  auto glb = cad::BuildGLB(*mesh);
  if (!glb) return fail(glb.error());
  // The PNG is written before the GLB. If the GLB write fails, the PNG stays behind, and the next
  // call redoes both, because reuse needs the pair.
  if (auto st = WriteAtomic(PngPath(hash), *png); !st) return fail(st.error());
  if (auto st = WriteAtomic(GlbPath(hash), *glb); !st) return fail(st.error());
  Result r;
  r.thumbnail_url = ThumbnailURL(hash);
  r.gltf_model_url = ModelURL(hash);
  r.bounding_box = cad::ComputeBoundingBox(mesh->positions);
  const cad::Volume volume = cad::ComputeVolume(mesh->positions, mesh->indices);
  // A volume is kept only when it was computed and is finite, matching Result's rule for a present
  // volume.
  if (volume.ok && std::isfinite(volume.value)) r.volume = volume.value;
  KeepFacts(hash, r);
  return r;
}

std::optional<Result> Generator::PdfStage(const std::string& hash, std::string_view bytes) const {
  if (auto r = Reuse(hash)) return r;
  auto png = pdfx::RenderFirstPage(bytes, kThumbnailWidth);
  // A render failure and a write failure are folded into one Status, so both are logged the same
  // way.
  Status written = png ? WriteAtomic(PngPath(hash), *png) : Status(Fail(png.error()));
  if (!written) {
    logx::Logger("PdfPreviewService").Warn("PDF thumbnail render failed for hash {}: {}", hash, written.error().message());
    return std::nullopt;
  }
  Result r;
  r.thumbnail_url = ThumbnailURL(hash);
  return r;
}

std::optional<Result> Generator::PictureStage(const base::Context& ctx, std::string_view file_type,
                                              const std::string& hash, std::string_view bytes) const {
  if (!Is(file_type, {"image", "photoshop"})) return std::nullopt;
  if (auto r = Reuse(hash)) return r;
  const std::string_view kind = SniffExtension(bytes);
  auto store = [&](const PictureThumbnail& thumb) -> ::nuvra::Result<Result> {
    if (auto st = WriteAtomic(PngPath(hash), thumb.png); !st) return Fail(st.error());
    Result r;
    r.thumbnail_url = ThumbnailURL(hash);
    r.perceptual_hash = thumb.perceptual_hash;
    KeepFacts(hash, r);
    return r;
  };
  // Pictures are decoded row by row straight into their thumbnail and hash,
  // so a large one never exists whole in memory.
  auto thumb = file_type == "photoshop" ? PsdThumbnail(bytes) : PictureThumbnailOf(bytes, kind);
  // first holds the decode error, or the store error when decoding succeeded, for the final log;
  // errors from the QuickLook attempt are never reported.
  Error first = thumb ? Error("") : thumb.error();
  if (thumb) {
    auto stored = store(*thumb);
    if (stored) return *stored;
    first = stored.error();
  }
  // The QuickLook PNG is decoded and re-rendered, so it gets thumbnail size and a perceptual hash
  // like a direct decode.
  if (auto ql = QuickLookThumbnail(ctx, bytes, kind)) {
    if (auto img = imaging::Decode(Bytes(*ql))) {
      if (auto ql_thumb = RenderImageThumbnail(*img)) {
        if (auto stored = store(*ql_thumb)) return *stored;
      }
    }
  }
  logx::Logger("ImagePreviewService").Warn("Image thumbnail render failed for hash {}: {}", hash, first.message());
  return std::nullopt;
}

std::optional<Result> Generator::VideoStage(const base::Context& ctx, const std::string& hash,
                                            std::string_view bytes) const {
  if (auto r = Reuse(hash)) return r;
  PrepareFfmpeg();
  // The bytes go to a temporary file because ExtractFrame hands ffmpeg a path; the frame is
  // written straight to the preview PNG path.
  Status extracted = vendorbin::WithTempFile(bytes, "tovk-video-", "", [&](const std::string& path) -> Status {
    return ExtractFrame(ctx, path, PngPath(hash));
  });
  Result r;
  r.thumbnail_url = ThumbnailURL(hash);
  if (extracted) return r;
  if (auto ql = QuickLookThumbnail(ctx, bytes, SniffExtension(bytes))) {
    // Unlike the picture stage, the QuickLook bytes are written as they are, without re-rendering
    // or a perceptual hash.
    if (WriteAtomic(PngPath(hash), *ql)) return r;
  }
  // A missing ffmpeg binary gets a fixed message instead of the runner's error text.
  const std::string why = vendorbin::IsBinaryNotFound(extracted.error()) ? "ffmpeg is not available on this platform"
                                                                         : extracted.error().message();
  logx::Logger("VideoPreviewService").Warn("Video thumbnail render failed for hash {}: {}", hash, why);
  return std::nullopt;
}

std::optional<Result> Generator::TextStage(std::string_view file_type, const std::string& hash,
                                           std::string_view bytes) const {
  if (file_type != "plaintext") return std::nullopt;
  if (auto r = Reuse(hash)) return r;
  auto png = RenderTextSnippet(bytes);
  Status written = png ? WriteAtomic(PngPath(hash), *png) : Status(Fail(png.error()));
  if (!written) {
    logx::Logger("PlainTextPreviewService")
        .Warn("Text thumbnail render failed for hash {}: {}", hash, written.error().message());
    // A failed render returns the placeholder directly rather than nullopt; since this is the last
    // stage, the outcome equals falling through.
    Result placeholder;
    placeholder.thumbnail_url = PlaceholderURL(file_type);
    return placeholder;
  }
  Result r;
  r.thumbnail_url = ThumbnailURL(hash);
  return r;
}

Result Generator::VideoFile(const base::Context& ctx, const std::string& path, const std::string& hash) const {
  try {
    // Unlike Generate, an unusable hash or a failed frame yields an empty Result, with no
    // placeholder URL.
    if (!UsableHash(hash)) return Result{};
    if (auto r = Reuse(hash)) return *r;
    PrepareFfmpeg();
    // ffmpeg reads the local file at path directly, with no temporary copy of its bytes.
    if (auto st = ExtractFrame(ctx, path, PngPath(hash)); !st) {
      logx::Logger("VideoPreviewService").Warn("Video thumbnail render failed for hash {}: {}", hash,
                                                st.error().message());
      return Result{};
    }
    Result r;
    r.thumbnail_url = ThumbnailURL(hash);
    return r;
  } catch (...) {
    log_.Error("Video preview panicked for hash {}: {}", hash, FaultText(std::current_exception()));
    return Result{};
  }
}

}  // namespace nuvra::preview
