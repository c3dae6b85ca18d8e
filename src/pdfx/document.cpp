#include "pdfx/document.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "imaging/png_encode.h"
#include "pdfx/text_clean.h"

namespace nuvra::pdfx {

namespace {

std::string Utf8(const poppler::ustring& s) {
  poppler::byte_array bytes = s.to_utf8();
  std::string out(bytes.begin(), bytes.end());
  // Characters of code 0 carry nothing.
  std::erase(out, '\0');
  return out;
}

Result<std::unique_ptr<poppler::document>> Open(std::string_view data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail(Error::InvalidArgument("PDF files of 2 GiB or more are not read"));
  }
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc) return Fail(Error::Corruption(std::string(kFormatError)));
  if (doc->is_locked()) return Fail(Error(std::string(kPasswordError)));
  return doc;
}

}  // namespace

Status ReadDocument(std::string_view data, int64_t first_page, int64_t page_count, int64_t max_chars,
                      const std::function<void(const RawInfo&)>& info,
                      const std::function<void(int64_t index, std::string text)>& page) {
  auto doc = Open(data);
  if (!doc) return Fail(doc.error());
  RawInfo head;
  head.page_count = (*doc)->pages();
  head.title = Utf8((*doc)->info_key("Title"));
  head.author = Utf8((*doc)->info_key("Author"));
  head.producer = Utf8((*doc)->info_key("Producer"));
  head.creation_date = Utf8((*doc)->info_key("CreationDate"));
  int major = 0, minor = 0;
  (*doc)->get_pdf_version(&major, &minor);
  int64_t v = int64_t{major} * 10 + minor;
  head.version_x10 = v > 0 ? v : 0;
  info(head);
  const int64_t from = std::max<int64_t>(first_page, 0);
  const int64_t end = page_count > 0 ? std::min(head.page_count, from + page_count) : head.page_count;
  int64_t total = 0;
  for (int64_t i = from; i < end && total < max_chars; ++i) {
    std::unique_ptr<poppler::page> p((*doc)->create_page(static_cast<int>(i)));
    if (!p) continue;
    std::string text = Utf8(p->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
    // The page break poppler ends a page with is a separator, not text.
    if (!text.empty() && text.back() == '\f') text.pop_back();
    text = CleanPageText(text);
    total += static_cast<int64_t>(text.size());
    page(i, std::move(text));
  }
  return {};
}

Result<std::string> RenderDocumentFirstPage(std::string_view data, int width) {
  if (width <= 0 || width > kMaxRenderWidth) {
    return Fail(Error::InvalidArgument(fmt::format("bad picture width {}", width)));
  }
  auto doc = Open(data);
  if (!doc) return Fail(doc.error());
  if ((*doc)->pages() < 1) return Fail(std::string("page has no size"));
  std::unique_ptr<poppler::page> page((*doc)->create_page(0));
  if (!page) return Fail(std::string("the first page cannot be read"));
  poppler::rectf box = page->page_rect(poppler::crop_box);
  double page_w = box.width(), page_h = box.height();
  auto orientation = page->orientation();
  if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) std::swap(page_w, page_h);
  if (!(page_w > 0)) return Fail(std::string("page has no size"));
  double height_f = std::ceil(static_cast<double>(width) * page_h / page_w);
  if (!(height_f >= 1) || height_f > kMaxRenderHeight) {
    return Fail(Error::InvalidArgument(fmt::format("page proportions {}x{} cannot be rendered", page_w, page_h)));
  }
  int height = static_cast<int>(height_f);

  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_argb32);
  renderer.set_paper_color(0xffffffff);
  poppler::image img =
      renderer.render_page(page.get(), 72.0 * width / page_w, 72.0 * height / page_h, 0, 0, width, height);
  if (!img.is_valid() || img.width() != width || img.height() != height) {
    return Fail(std::string("the first page could not be rendered"));
  }
  // Premultiplied native-endian ARGB drawn over opaque white, as straight RGBA.
  std::vector<uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  const char* base = img.const_data();
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(base + static_cast<std::size_t>(y) * img.bytes_per_row());
    uint8_t* out = rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      uint32_t p = row[x];
      uint32_t a = p >> 24, r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      uint32_t white = 255 - a;
      out[x * 4 + 0] = static_cast<uint8_t>(std::min<uint32_t>(255, r + white));
      out[x * 4 + 1] = static_cast<uint8_t>(std::min<uint32_t>(255, g + white));
      out[x * 4 + 2] = static_cast<uint8_t>(std::min<uint32_t>(255, b + white));
      out[x * 4 + 3] = 255;
    }
  }
  return imaging::EncodePNG(rgba, width, height);
}

}  // namespace nuvra::pdfx
