/*
 * Builds ordinary-looking test PDFs: a four-page paper with a Gouraud-shaded triangle mesh, a
 * one-page mesh, a six-page atlas sharing one mesh, a JPEG 2000 scan, a plot of 150,000 line
 * segments, a photo page and a short letter that can declare an object count of its own. Document
 * wraps PdfWriter, reserving the catalog, page tree and information objects up front and filling
 * them in Finish once every page is known. TextFlow lays Helvetica text out from the top of a
 * page, lowering its y as it goes. Every picture comes from hashed noise and fixed formulas, so
 * each build gives the same bytes.
 */
#include "pdfx/ordinary_pdfs.h"

#include <openjpeg.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "imaging/picture_writers.h"
#include "pdfx/pdf_writer.h"

namespace nuvra::pdfx::testing {

namespace {

constexpr double kPi = std::numbers::pi;

// Deterministic noise: the same picture, and so the same bytes, every run.
uint32_t Hash(uint32_t x) {
  // Alternating xor-shifts and multiplications by odd constants; each step is invertible modulo
  // 2^32, so distinct inputs give distinct outputs, and unsigned wrap-around is well defined.
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Noise in [-amplitude, amplitude] for a point of a picture.
int Noise(uint32_t x, uint32_t y, uint32_t seed, int amplitude) {
  // The modulo gives 0 to 2·amplitude, and subtracting amplitude centres it: amplitude 3 reduces
  // modulo 7 to 0..6 and returns -3..3. Amplitude 0 always gives 0.
  return static_cast<int>(Hash(x * 0x9E3779B1U ^ Hash(y + seed)) % static_cast<uint32_t>(2 * amplitude + 1)) -
         amplitude;
}

// Rounds half away from zero, then clamps: 255.6 becomes 256 and then 255, -0.4 becomes 0.
uint8_t Clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Words wrapped into lines of at most width characters.
std::vector<std::string> Wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t pos = 0;
  // Example with width 10: "aa bbb cccc dd" gives "aa bbb", then "cccc" would make 11 characters,
  // so the line breaks and "cccc dd" follows. Empty text gives no lines.
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    // The first word of a line is never split, so a word longer than width stands alone on an
    // over-long line.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    pos = end + 1;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Helvetica lines from (x, y) downwards, leading points apart.
std::string TextLines(double size, double x, double y, double leading, const std::vector<std::string>& lines) {
  // TL sets the leading that each T* moves down by, and Td places the first baseline at (x, y).
  std::string out = fmt::format("BT /F1 {:g} Tf {:g} TL {:g} {:g} Td\n", size, leading, x, y);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Every line after the first is preceded by T*; an empty line gets only T*, leaving one
    // leading of blank space.
    if (i > 0) out += lines[i].empty() ? "T*\n" : "T* ";
    if (!lines[i].empty()) out += PdfString(lines[i]) + " Tj\n";
  }
  out += "ET\n";
  return out;
}

// A page's text flowing from the top: headings and wrapped paragraphs.
class TextFlow {
 public:
  TextFlow(double x, double y) : x_(x), y_(y) {}
  // A 12-point heading lowers y by 6 + 15 + 4 = 25 points: gap above, one line at 1.25 × size
  // leading, gap below.
  void Heading(std::string_view text, double size = 12) {
    y_ -= 6;
    Lines(size, size * 1.25, {std::string(text)});
    y_ -= 4;
  }
  void Paragraph(std::string_view text) {
    // Body text is 10 points on 12.5-point leading, wrapped at 88 characters, followed by an
    // 8-point gap.
    Lines(10, 12.5, Wrap(text, 88));
    y_ -= 8;
  }
  void Lines(double size, double leading, const std::vector<std::string>& lines) {
    content_ += TextLines(size, x_, y_, leading, lines);
    // y_ ends one leading below the last line's baseline, where the next block starts.
    y_ -= leading * static_cast<double>(lines.size());
  }
  double y() const { return y_; }
  void MoveTo(double y) { y_ = y; }
  const std::string& content() const { return content_; }

 private:
  double x_, y_;
  std::string content_;
};

struct DocInfo {
  std::string title, author, creator, producer, created;
};

// A document's frame: catalog, page tree, the Helvetica font and the
// information dictionary; pages and the objects they use are added between.
class Document {
 public:
  // The catalog, page tree and information dictionary are reserved first so pages can name the
  // page tree before its Kids are known; the font is added at once since every page refers to it.
  Document() : pdf_("1.5") {
    catalog_ = pdf_.Reserve();
    pages_ = pdf_.Reserve();
    font_ = pdf_.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    info_ = pdf_.Reserve();
  }

  PdfWriter& writer() { return pdf_; }

  // resources: the page's resource entries besides its font.
  void AddPage(double width, double height, std::string_view content, std::string_view resources = "",
               bool compress = false) {
    // With compress the content stream is deflated and marked FlateDecode; otherwise it is stored
    // as given.
    const int contents = pdf_.Add(compress ? StreamObject("/Filter /FlateDecode", Deflate(content))
                                           : StreamObject("", content));
    // The leading space keeps extra resource entries apart from the closing of the font
    // dictionary.
    std::string extra = resources.empty() ? "" : fmt::format(" {}", resources);
    // Pages enter Kids in the order AddPage is called, so that order is the document's page order.
    kids_.push_back(pdf_.Add(fmt::format(
        "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 {:g} {:g}] /Resources << /Font << /F1 {} 0 R >>{} >> "
        "/Contents {} 0 R >>",
        pages_, width, height, font_, extra, contents)));
  }

  std::string Finish(const DocInfo& info, std::optional<int64_t> declared_size = std::nullopt) {
    // The reserved objects are filled only here, which is why Finish must come after the last
    // AddPage.
    pdf_.Set(catalog_, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages_));
    std::string kids;
    // Kids are joined with single spaces, e.g. "8 0 R 10 0 R".
    for (int kid : kids_) kids += fmt::format("{}{} 0 R", kids.empty() ? "" : " ", kid);
    pdf_.Set(pages_, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, kids_.size()));
    // The Creator entry is left out when empty, as for the letter; Title, Author, Producer and
    // CreationDate are always written.
    const std::string creator = info.creator.empty() ? "" : " /Creator " + PdfString(info.creator);
    pdf_.Set(info_, fmt::format("<< /Title {} /Author {}{} /Producer {} /CreationDate {} >>", PdfString(info.title),
                                PdfString(info.author), creator, PdfString(info.producer),
                                PdfString(info.created)));
    // declared_size, when given, is passed on to PdfWriter::Finish together with the catalog and
    // information object numbers.
    return pdf_.Finish(catalog_, info_, declared_size);
  }

 private:
  PdfWriter pdf_;
  int catalog_ = 0, pages_ = 0, font_ = 0, info_ = 0;
  std::vector<int> kids_;
};

// ---- Triangle meshes ------------------------------------------------------

struct Rgb {
  double r, g, b;
};

// A perceptual colour map from dark violet through teal to yellow.
std::array<uint8_t, 3> ColourMap(double t) {
  static constexpr std::array<Rgb, 5> kStops = {
      {{68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}}};
  // Five stops sit evenly over [0, 1]; t is clamped and scaled to [0, 4], and i is capped at 3 so
  // t = 1 lands exactly on the last stop with f = 1. Example t = 0.6: scaled 2.4, i = 2, f = 0.4,
  // giving (57, 167, 123).
  t = std::clamp(t, 0.0, 1.0) * (kStops.size() - 1);
  const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(t), kStops.size() - 2);
  const double f = t - static_cast<double>(i);
  const Rgb& a = kStops[i];
  const Rgb& b = kStops[i + 1];
  return {Clamp8(a.r + (b.r - a.r) * f), Clamp8(a.g + (b.g - a.g) * f), Clamp8(a.b + (b.b - a.b) * f)};
}

// A smooth field over the unit square with a warm plume, as a simulation gives.
double Field(double u, double v, double phase) {
  // The base 0.35, the ±0.22 wave, a Gaussian plume of peak 0.35 centred at (0.62, 0.41) and a
  // 0.08 rise with v keep the field between about 0.13 and 1.0.
  const double wave = 0.22 * std::sin(2 * kPi * (1.5 * u + phase)) * std::cos(2 * kPi * v);
  const double plume = 0.35 * std::exp(-((u - 0.62) * (u - 0.62) + (v - 0.41) * (v - 0.41)) / 0.03);
  return 0.35 + wave + plume + 0.08 * v;
}

struct Box {
  double x0, y0, x1, y1;
};

// The shading object of a free-form triangle mesh over box: cells × cells
// quadrilaterals of a gently bent grid, two triangles each, every vertex
// written out (flag 0 starts each triangle anew) as a flag byte, two 32-bit
// coordinates scaled by /Decode and 8-bit RGB, Flate-compressed.
std::string MeshShading(int cells, const Box& box, double phase) {
  // The largest 32-bit coordinate, 2^32 − 1; /Decode maps 0..kMax onto the box.
  constexpr double kMax = 4294967295.0;
  // cells cells per side need cells + 1 grid points per side.
  const int n = cells + 1;
  // The record of every grid point: flag, x, y (big-endian), r, g, b.
  std::vector<std::array<uint8_t, 12>> points(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const double u = static_cast<double>(i) / cells, v = static_cast<double>(j) / cells;
      // Columns stay straight and rows bend over the left half, as over a
      // bump in the floor; the bend vanishes on the border, so every point
      // stays in the box.
      const double wv = v + 0.02 * std::max(0.0, std::sin(2 * kPi * u)) * std::sin(kPi * v);
      const auto x = static_cast<uint32_t>(std::llround(u * kMax));
      // The clamp keeps a bent row inside 0..1 before it is scaled to 32 bits.
      const auto y = static_cast<uint32_t>(std::llround(std::clamp(wv, 0.0, 1.0) * kMax));
      // Colour is taken from the unbent (u, v), so the bend moves the vertices but not the colour
      // pattern.
      const auto c = ColourMap(Field(u, v, phase));
      points[static_cast<std::size_t>(j) * n + i] = {
          0,
          static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(x >> 8),
          static_cast<uint8_t>(x),
          static_cast<uint8_t>(y >> 24), static_cast<uint8_t>(y >> 16), static_cast<uint8_t>(y >> 8),
          static_cast<uint8_t>(y),
          c[0], c[1], c[2]};
    }
  }
  constexpr std::size_t kVertexBytes = 1 + 4 + 4 + 3;
  std::string data;
  // Six 12-byte vertices a cell: 250 cells a side gives 62,500 cells and 4,500,000 bytes before
  // compression.
  data.reserve(static_cast<std::size_t>(cells) * cells * 6 * kVertexBytes);
  auto put = [&](int i, int j) {
    const auto& p = points[static_cast<std::size_t>(j) * n + i];
    data.append(reinterpret_cast<const char*>(p.data()), kVertexBytes);
  };
  // A cell's two triangles, as corner offsets.
  static constexpr std::array<std::array<int, 2>, 6> kCorners = {{{0, 0}, {1, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 1}}};
  for (int j = 0; j < cells; ++j) {
    for (int i = 0; i < cells; ++i) {
      // Each vertex record is copied again for every triangle that uses it, since every triangle
      // starts anew with flag 0.
      for (const auto& [di, dj] : kCorners) put(i + di, j + dj);
    }
  }
  // The /Decode pairs are x range, y range, then 0 to 1 for each colour component; BitsPerFlag 8
  // matches the flag byte in every record.
  return StreamObject(fmt::format("/ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 32 "
                                  "/BitsPerComponent 8 /BitsPerFlag 8 /AntiAlias false "
                                  "/Decode [{:g} {:g} {:g} {:g} 0 1 0 1 0 1] /Filter /FlateDecode",
                                  box.x0, box.x1, box.y0, box.y1),
                      Deflate(data));
}

// An 8-bit DeviceRGB image XObject of width × height pixels stored under
// the given filter.
std::string RgbPicture(int width, int height, std::string_view filter, std::string_view data) {
  // The filter name gets its slash here, and data must already be encoded in that filter, with the
  // same width and height.
  return StreamObject(fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                                  "/BitsPerComponent 8 /Filter /{}",
                                  width, height, filter),
                      data);
}

// ---- JPEG 2000 --------------------------------------------------------------

// openjpeg's output stream into a string, seekable as the JP2 writer wants
// (it goes back to fill in box lengths).
struct J2kSink {
  std::string bytes;
  std::size_t pos = 0;

  static OPJ_SIZE_T Write(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<J2kSink*>(user);
    // The string grows only on writes past its end, so overwriting a box length after seeking back
    // keeps the bytes that follow.
    if (s->pos + n > s->bytes.size()) s->bytes.resize(s->pos + n);
    std::memcpy(s->bytes.data() + s->pos, buffer, n);
    s->pos += n;
    return n;
  }
  static OPJ_OFF_T Skip(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<J2kSink*>(user);
    // A skip past the end zero-fills the gap by resizing; the full n is always reported as
    // skipped.
    s->pos = static_cast<std::size_t>(static_cast<OPJ_OFF_T>(s->pos) + n);
    if (s->pos > s->bytes.size()) s->bytes.resize(s->pos);
    return n;
  }
  static OPJ_BOOL Seek(OPJ_OFF_T to, void* user) {
    auto* s = static_cast<J2kSink*>(user);
    // Seek is absolute and never fails; a target past the end extends the string with zeros.
    s->pos = static_cast<std::size_t>(to);
    if (s->pos > s->bytes.size()) s->bytes.resize(s->pos);
    return OPJ_TRUE;
  }
};

// A JP2 file (lossy 9/7 wavelet, one quality layer) of an sRGB picture whose
// rows draw fills, compressed about ratio times, as scanners store pages.
std::string EncodeJpeg2000(int width, int height, float ratio,
                           const std::function<void(int y, int32_t* r, int32_t* g, int32_t* b)>& draw) {
  // Three 8-bit unsigned components at full resolution, with no subsampling.
  std::array<opj_image_cmptparm_t, 3> parms{};
  for (auto& p : parms) {
    p.dx = p.dy = 1;
    p.w = static_cast<OPJ_UINT32>(width);
    p.h = static_cast<OPJ_UINT32>(height);
    p.prec = 8;
    p.sgnd = 0;
  }
  std::unique_ptr<opj_image_t, decltype(&opj_image_destroy)> image(
      opj_image_create(3, parms.data(), OPJ_CLRSPC_SRGB), &opj_image_destroy);
  if (!image) throw std::runtime_error("openjpeg: no image");
  image->x1 = static_cast<OPJ_UINT32>(width);
  image->y1 = static_cast<OPJ_UINT32>(height);
  // draw gets each component's row as int32 samples and must fill width values in each.
  for (int y = 0; y < height; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * width;
    draw(y, image->comps[0].data + row, image->comps[1].data + row, image->comps[2].data + row);
  }

  opj_cparameters_t params;
  opj_set_default_encoder_parameters(&params);
  // One quality layer compressed about ratio times: cp_disto_alloc makes tcp_rates a ratio,
  // irreversible selects the 9/7 wavelet, and tcp_mct applies the colour transform across the
  // three components.
  params.tcp_numlayers = 1;
  params.tcp_rates[0] = ratio;
  params.cp_disto_alloc = 1;
  params.irreversible = 1;
  params.tcp_mct = 1;
  std::unique_ptr<opj_codec_t, decltype(&opj_destroy_codec)> codec(opj_create_compress(OPJ_CODEC_JP2),
                                                                   &opj_destroy_codec);
  // The handlers print nothing; failures still show in the return values checked below, which
  // throw.
  opj_set_error_handler(codec.get(), [](const char*, void*) {}, nullptr);
  opj_set_warning_handler(codec.get(), [](const char*, void*) {}, nullptr);
  opj_set_info_handler(codec.get(), [](const char*, void*) {}, nullptr);
  if (!opj_setup_encoder(codec.get(), &params, image.get())) throw std::runtime_error("openjpeg: setup");

  J2kSink sink;
  std::unique_ptr<opj_stream_t, decltype(&opj_stream_destroy)> stream(opj_stream_create(1 << 20, OPJ_FALSE),
                                                                      &opj_stream_destroy);
  // No free function is passed: sink lives on this stack frame and outlives the stream.
  opj_stream_set_user_data(stream.get(), &sink, nullptr);
  opj_stream_set_write_function(stream.get(), &J2kSink::Write);
  opj_stream_set_skip_function(stream.get(), &J2kSink::Skip);
  opj_stream_set_seek_function(stream.get(), &J2kSink::Seek);
  if (!opj_start_compress(codec.get(), image.get(), stream.get()) || !opj_encode(codec.get(), stream.get()) ||
      !opj_end_compress(codec.get(), stream.get())) {
    throw std::runtime_error("openjpeg: encoding failed");
  }
  // The stream, which still points at sink, is ended before the bytes are moved out.
  stream.reset();
  return std::move(sink.bytes);
}

// ---- The paper's text -------------------------------------------------------

constexpr std::string_view kAbstract =
    "We measure how heat crosses a thin fluid layer that is stirred from below by a rotating plate. Temperature "
    "probes at forty positions and a numerical model on a deformed mesh agree within four percent over the whole "
    "range of stirring rates. The transport grows with the square root of the stirring rate until the boundary "
    "layer detaches, after which a warm plume carries most of the heat to the upper wall.";

constexpr std::string_view kIntroduction =
    "Stirred layers appear in chemical reactors, in cooling channels of power electronics and in the mixed layer "
    "of lakes. Earlier work treated the layer as uniform and missed the plume that forms above the edge of the "
    "plate. Here we resolve the plume with a fine mesh and compare it with measurements in a tank of water and "
    "glycerol. Section 2 shows the temperature field, Section 3 describes the apparatus and the model, and "
    "Section 4 discusses where the simple scaling fails.";

constexpr std::string_view kMethods =
    "The tank is 400 millimetres wide and 60 millimetres deep, filled with a mixture of water and glycerol whose "
    "viscosity we vary between runs. A plate of 120 millimetres diameter rotates at the bottom at rates from 0.5 "
    "to 8 turns per second. Forty thermocouples on a movable rake record the temperature ten times a second. The "
    "model solves the Boussinesq equations on a mesh that follows the free surface; its cells are refined near "
    "the plate edge where the gradients are steepest.";

constexpr std::string_view kValidation =
    "We checked the model against three runs that were not used to tune it. The largest difference, 1.3 kelvin, "
    "occurs in the plume core at the highest stirring rate, where the thermocouples average over a volume larger "
    "than one mesh cell.";

constexpr std::string_view kUncertainty =
    "Each thermocouple was calibrated against a platinum resistance thermometer before and after the campaign; "
    "the drift stayed below 0.05 kelvin. The largest uncertainty comes from the position of the rake, which we "
    "know to within half a millimetre, and from the slow warming of the room during the longest runs.";

constexpr std::string_view kAcknowledgements =
    "We thank the workshop of the institute for building the tank and the rake, and two anonymous reviewers for "
    "their careful reading. The computations ran on the institute cluster.";

constexpr std::string_view kDiscussion =
    "The square-root law holds while the boundary layer stays attached to the plate. Beyond a stirring rate of "
    "about five turns per second the layer separates, the plume takes over, and the transport rises faster than "
    "the law predicts. A model of the layer as uniform cannot capture this change, which matters for the design "
    "of cooling channels that run near that rate.";

}  // namespace

// Four 612 × 792-point pages, each content stream Flate-compressed: title and abstract, the mesh
// figure with its caption, the methods, and the discussion with references.
std::string MeshPaper() {
  constexpr double kW = 612, kH = 792;
  Document doc;

  TextFlow p1(72, 720);
  p1.Lines(16, 20, {"Heat transport in a stirred layer"});
  p1.Lines(11, 14, {"Mira Okafor and Daniel Reyes, Institute of Fluid Physics"});
  p1.Heading("Abstract");
  p1.Paragraph(kAbstract);
  p1.Heading("1 Introduction");
  p1.Paragraph(kIntroduction);
  doc.AddPage(kW, kH, p1.content(), "", true);

  // The figure spans y 330 to 690, and the caption starts at 310, just below it.
  const Box box{96, 330, 516, 690};
  // 250 cells a side is 125,000 triangles and 375,000 vertices; the shading is added before the
  // page so its number can appear in the page's resources.
  const int shading = doc.writer().Add(MeshShading(250, box, 0.0));
  TextFlow p2(72, 730);
  p2.Heading("2 Results");
  // sh paints the shading over its /Decode area; q and Q keep the graphics state around it.
  std::string content = p2.content() + "q /Sh0 sh Q\n";
  TextFlow caption(72, 310);
  caption.Lines(10, 12.5, {"Figure 1. Temperature on the deformed mesh, Gouraud shaded."});
  caption.Paragraph(
      "The plume rises above the right edge of the plate; the colour runs from 18 degrees (violet) to 31 degrees "
      "(yellow). The mesh has 250 by 250 cells.");
  content += caption.content();
  doc.AddPage(kW, kH, content, fmt::format("/Shading << /Sh0 {} 0 R >>", shading), true);

  TextFlow p3(72, 720);
  p3.Heading("3 Methods");
  p3.Paragraph(kMethods);
  p3.Heading("3.1 Validation");
  p3.Paragraph(kValidation);
  p3.Heading("3.2 Uncertainty");
  p3.Paragraph(kUncertainty);
  doc.AddPage(kW, kH, p3.content(), "", true);

  TextFlow p4(72, 720);
  p4.Heading("4 Discussion");
  p4.Paragraph(kDiscussion);
  p4.Heading("Acknowledgements");
  p4.Paragraph(kAcknowledgements);
  p4.Heading("References");
  p4.Lines(9, 11.5,
           {"[1] A. Ruiz and K. Lund, Convection over a rotating disk, J. Fluid Mech. 812 (2017) 44-71.",
            "[2] P. Njoroge, Plumes in stirred tanks, Phys. Rev. Fluids 5 (2020) 063501.",
            "[3] H. Weber, Heat transfer in mixed layers, Int. J. Heat Mass Transf. 160 (2020) 120171."});
  doc.AddPage(kW, kH, p4.content(), "", true);

  return doc.Finish({"Heat transport in a stirred layer", "Mira Okafor", "LaTeX with hyperref",
                     "pdfTeX-1.40.25", "D:20240312101500+01'00'"});
}

// 300 cells a side: 180,000 triangles and 6,480,000 bytes of vertex data before compression, on
// one page.
std::string OnePageMesh() {
  Document doc;
  const Box box{72, 150, 540, 650};
  const int shading = doc.writer().Add(MeshShading(300, box, 0.3));
  std::string content = TextLines(14, 72, 700, 17, {"Pressure field, run 12"});
  content += "q /Sh0 sh Q\n";
  content += TextLines(10, 72, 120, 12.5,
                       {"Gouraud-shaded pressure on a 300 by 300 cell mesh.", "Colour scale from 0.2 to 1.4 bar."});
  doc.AddPage(612, 792, content, fmt::format("/Shading << /Sh0 {} 0 R >>", shading), true);
  return doc.Finish({"Pressure field", "Mira Okafor", "matplotlib", "Matplotlib pdf backend v3.8.2",
                     "D:20240214083000Z"});
}

std::string MeshAtlas() {
  Document doc;
  const Box box{72, 150, 540, 650};
  // One shading object is added once and named only by pages 2 to 4; pages 1, 5 and 6 carry just
  // their heading and no shading resource.
  const int shading = doc.writer().Add(MeshShading(250, box, 0.1));
  for (int page = 1; page <= 6; ++page) {
    std::string content = TextLines(14, 72, 700, 17, {fmt::format("Plate {}", page)});
    const bool mesh = page >= 2 && page <= 4;
    if (mesh) content += "q /Sh0 sh Q\n";
    doc.AddPage(612, 792, content, mesh ? fmt::format("/Shading << /Sh0 {} 0 R >>", shading) : "", true);
  }
  return doc.Finish({"Mesh atlas", "Mira Okafor", "matplotlib", "Matplotlib pdf backend v3.8.2",
                     "D:20240215083000Z"});
}

std::string Jpeg2000Scan() {
  constexpr int kW = 2480, kH = 3508;
  // A colour page: paper lit unevenly, a coloured letterhead band, a photo
  // with soft gradients, grey blocks where the printed lines are, and the
  // scanner's sensor noise over everything.
  const std::string j2k = EncodeJpeg2000(kW, kH, 15.5f, [&](int y, int32_t* r, int32_t* g, int32_t* b) {
    const double fy = static_cast<double>(y) / kH;
    const bool band = y > 180 && y < 420;
    // Text rows start below 700 and run in 48-row periods: every other period draws, skipping its
    // first 15 rows, so 33 rows print and the rest stay blank.
    const bool text_row = y > 700 && (y / 48) % 2 == 0 && (y % 48) > 14;
    for (int x = 0; x < kW; ++x) {
      const double fx = static_cast<double>(x) / kW;
      const double light = 236 + 14 * fx - 10 * fy;
      double cr = light, cg = light - 3, cb = light - 9;
      if (band) {
        cr = 40 + 60 * fx, cg = 90 + 40 * fy * 4, cb = 160 - 30 * fx;
      } else if (y > 2200 && y < 3200 && x > 300 && x < 2180) {
        const double u = (x - 300) / 1880.0, v = (y - 2200) / 1000.0;
        cr = 120 + 100 * u * v + 30 * std::sin(7 * u);
        cg = 150 - 60 * v + 25 * std::cos(5 * v + 3 * u);
        cb = 200 - 120 * u + 20 * std::sin(9 * v);
      } else if (text_row && x > 240 && x < 2240 && Hash(static_cast<uint32_t>(y / 48) * 977U + x / 90) % 5 != 0) {
        cr = cg = cb = 70;
      }
      // The same noise value goes to all three channels, so the grain is grey, within ±3.
      const int n = Noise(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 11, 3);
      r[x] = Clamp8(cr + n);
      g[x] = Clamp8(cg + n);
      b[x] = Clamp8(cb + n);
    }
  });

  Document doc;
  const int image = doc.writer().Add(RgbPicture(kW, kH, "JPXDecode", j2k));
  // The cm matrix stretches the image's unit square over the whole 595 × 842-point page; the text
  // drawn after it in black lies on top.
  std::string content = "q 595 0 0 842 0 0 cm /Im0 Do Q\n";
  content += "0 0 0 rg\n" + TextLines(14, 60, 800, 17, {"Scanned invoice 2024-0117"});
  doc.AddPage(595, 842, content, fmt::format("/XObject << /Im0 {} 0 R >>", image));
  return doc.Finish({"Scan 2024-0117", "Office Scanner", "ScanStation 4", "ScanStation PDF 2.1",
                     "D:20240117151203+01'00'"});
}

std::string PolylinePlot() {
  constexpr double kW = 460.8, kH = 345.6;
  // The axes as a plotting library places them by default.
  constexpr double kX0 = 57.6, kX1 = 414.72, kY0 = 38.016, kY1 = 304.128;
  // One path of one m and 149,999 l operators, stroked once by S.
  constexpr int kPoints = 150'000;
  std::string content;
  // About 16 bytes a point: a line such as "57.60 171.07 m" plus newline is 15 bytes.
  content.reserve(static_cast<std::size_t>(kPoints) * 16 + 4096);
  // Line width 1.5, round caps and joins, and the stroke colour for the trace.
  content += "q 1.5 w 1 J 1 j 0.122 0.467 0.706 RG\n";
  for (int k = 0; k < kPoints; ++k) {
    const double t = static_cast<double>(k) / (kPoints - 1);
    // |signal| is at most 0.55 + 0.25 + 0.015 = 0.815, so y stays within 97.6 points of the middle
    // 171.07, inside the axes from 38.016 to 304.128.
    const double signal = 0.55 * std::sin(2 * kPi * 6 * t) + 0.25 * std::sin(2 * kPi * 41 * t + 1.0) +
                          0.015 * Noise(static_cast<uint32_t>(k), 7, 3, 100) / 100.0;
    const double x = kX0 + t * (kX1 - kX0);
    const double y = (kY0 + kY1) / 2 + signal * (kY1 - kY0) * 0.45;
    content += fmt::format("{:.2f} {:.2f} {}\n", x, y, k == 0 ? 'm' : 'l');
  }
  content += "S Q\n";
  // The frame, ticks and their labels.
  content += fmt::format("q 0.8 w 0 0 0 RG {} {} {} {} re S\n", kX0, kY0, kX1 - kX0, kY1 - kY0);
  for (int i = 0; i <= 5; ++i) {
    const double x = kX0 + i * (kX1 - kX0) / 5;
    // Six ticks, 3.5 points long, under the x axis at every fifth of its width.
    content += fmt::format("{:.3f} {} m {:.3f} {} l S\n", x, kY0, x, kY0 - 3.5);
  }
  content += "Q\n0 0 0 rg\n";
  for (int i = 0; i <= 5; ++i) {
    const double x = kX0 + i * (kX1 - kX0) / 5;
    // Labels 0, 2, ..., 10, each shifted 5 points left of its tick.
    content += TextLines(10, x - 5, kY0 - 14, 12, {fmt::format("{}", i * 2)});
  }
  content += TextLines(10, (kX0 + kX1) / 2 - 20, 8, 12, {"Time (s)"});
  // The Tm matrix 0 1 -1 0 turns the y-axis label a quarter turn anticlockwise; its parentheses
  // are escaped inside the literal string.
  content += "BT /F1 10 Tf 0 1 -1 0 24 140 Tm (Amplitude \\(mV\\)) Tj ET\n";
  content += TextLines(12, (kX0 + kX1) / 2 - 50, kY1 + 8, 14, {"Sensor trace, run 7"});

  Document doc;
  doc.AddPage(kW, kH, content, "", true);
  return doc.Finish({"Sensor trace", "Lab Logger", "matplotlib", "Matplotlib pdf backend v3.8.2",
                     "D:20231105212233Z"});
}

std::string PhotoPage(int width, int height, bool progressive, int quality) {
  // A harbour at dawn: a sky going from violet to orange, a dark hill line,
  // water with ripples, and the fine grain every photo has. Heights are
  // those of a 4000-row picture, scaled.
  const double scale = height / 4000.0;
  std::vector<int> hill(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    const double fx = static_cast<double>(x) / width;
    // The hill line varies between 1460 and 1940 rows before scaling, always above the shore at
    // 2100, so a dark band of at least 160 scaled rows always separates sky and water.
    hill[static_cast<std::size_t>(x)] = static_cast<int>(
        (1700 + 180 * std::sin(2 * kPi * 1.3 * fx) + 60 * std::sin(2 * kPi * 7.1 * fx + 2)) * scale);
  }
  const int shore = static_cast<int>(2100 * scale);
  std::vector<double> ripple(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) ripple[static_cast<std::size_t>(x)] = std::sin(x * 0.021) * 0.5 + 0.5;
  const std::string jpeg = imaging::testing::WriteJpeg(
      width, height, JCS_RGB, quality,
      [&](jpeg_compress_struct& c) {
        // Sampling every component 1 × 1 keeps all three at full resolution, which gives the 6
        // bytes a pixel of 16-bit coefficients a progressive decode keeps.
        for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        // jpeg_simple_progression sets libjpeg's standard progressive scan script.
        if (progressive) jpeg_simple_progression(&c);
      },
      [&](int y, JSAMPLE* row) {
        const double fy = static_cast<double>(y) / height;
        const double wave = std::sin(y * 0.09) * 0.5 + 0.5;
        for (int x = 0; x < width; ++x) {
          double r, g, b;
          if (y < hill[static_cast<std::size_t>(x)]) {
            // t can exceed 1 near the highest hill (fy up to 0.485, t about 1.08); Clamp8 bounds
            // the result, e.g. r ≈ 263 becomes 255.
            const double t = fy / 0.45;
            r = 90 + 160 * t, g = 60 + 90 * t, b = 140 - 40 * t;
          } else if (y < shore) {
            r = 35, g = 38, b = 45;
          } else {
            const double shimmer = ripple[static_cast<std::size_t>(x)] * wave;
            r = 60 + 120 * shimmer * (1 - fy), g = 70 + 60 * shimmer * (1 - fy), b = 95 + 20 * shimmer;
          }
          const int grain = Noise(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 5, 6);
          // Rows are interleaved RGB, three bytes a pixel, with the same ±6 grain added to each
          // channel.
          row[x * 3 + 0] = Clamp8(r + grain);
          row[x * 3 + 1] = Clamp8(g + grain);
          row[x * 3 + 2] = Clamp8(b + grain);
        }
      });

  Document doc;
  const int image = doc.writer().Add(RgbPicture(width, height, "DCTDecode", jpeg));
  // The image is always drawn at 468 × 312 points at (72, 400), whatever its pixel size.
  std::string content = "q 468 0 0 312 72 400 cm /Im0 Do Q\n";
  content += TextLines(11, 72, 380, 14,
                       {fmt::format("Harbour at dawn, {} megapixels", int64_t{width} * height / 1'000'000)});
  doc.AddPage(612, 792, content, fmt::format("/XObject << /Im0 {} 0 R >>", image));
  return doc.Finish({"Harbour at dawn", "Jon Berg", "Darkroom 3.2", "Darkroom PDF export",
                     "D:20230921054510+02'00'"});
}

// A 24-megapixel progressive JPEG at quality 83.
std::string ProgressivePhotoPage() { return PhotoPage(6000, 4000, true, 83); }

std::string LetterDeclaringManyObjects(int64_t declared_size) {
  Document doc;
  // The empty strings become blank lines, one leading each.
  const std::string content =
      TextLines(11, 72, 720, 15,
                {"12 March 2024", "", "Dear Ms Lindqvist,",
                 "Thank you for your quotation of 4 March; we accept it.", "",
                 "Kind regards, Tomas Berg"});
  doc.AddPage(612, 792, content);
  // A declared_size of zero or less writes the document with no declared size of its own; the
  // empty creator leaves out the Creator entry.
  return doc.Finish(
      {"Letter to Ms Lindqvist", "Tomas Berg", "", "LibreOffice 7.4", "D:20240312093000+01'00'"},
      declared_size > 0 ? std::optional<int64_t>(declared_size) : std::nullopt);
}

}  // namespace nuvra::pdfx::testing
