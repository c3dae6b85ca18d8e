// The extract functions of PDF, Word, Excel and PowerPoint files: the
// document's own text (capped), its author and its creation date.
#include <optional>
#include <string>
#include <vector>

#include "extract/media_extractors.h"
#include "extract/media_fields.h"
#include "filetype/extension.h"
#include "jsutil/number.h"
#include "jsutil/text.h"
#include "logx/logger.h"
#include "office/doc.h"
#include "office/ole.h"
#include "office/ooxml_props.h"
#include "office/ooxml_text.h"
#include "office/xls.h"
#include "office/xlsx.h"
#include "pdfx/pdfx.h"

namespace nuvra::extract {
namespace {

constexpr std::string_view kCompoundFileSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

struct OfficeAuthor {
  std::string author;
  std::optional<jsutil::Time> created;
};

// Author and creation date of a legacy compound file or an OOXML package.
OfficeAuthor ReadOfficeAuthor(std::string_view bytes) {
  OfficeAuthor out;
  if (bytes.starts_with(kCompoundFileSignature)) {
    auto info = office::ReadSummaryInfo(bytes);
    if (info) {
      out.author = info->author;
      out.created = info->created;
    }
    if (!out.created) out.created = office::DocCreated(bytes);
    return out;
  }
  if (auto props = office::ReadCoreProps(bytes)) {
    out.author = props->creator;
    out.created = props->created;
  }
  return out;
}

// Writes the author and date, then the text or the reader's failure.
Metadata OfficeFields(std::string_view bytes, const Result<std::string>& text, std::string_view name,
                      std::string_view warning, std::string_view logger) {
  Metadata m;
  FieldsBuilder f(m);
  OfficeAuthor who = ReadOfficeAuthor(bytes);
  f.Text(kAuthor, who.author);
  f.Date(kCreatedDate, who.created);
  if (!text) {
    logx::Logger(std::string(logger)).Warn("{}{}: {}", warning, name, text.error().message());
    m.Set(kExtractionError, text.error().message());
    return m;
  }
  f.Text(kFullTextContent, CapDocumentText(*text));
  return m;
}

// The slide and notes texts joined by blank lines; no more of them is read
// than the stored text keeps.
Result<std::string> PptxJoined(const base::Context& ctx, std::string_view bytes) {
  auto slides = office::PptxText(bytes, ctx, kDocumentTextCap);
  if (!slides) return Fail(slides.error());
  std::string out;
  for (size_t i = 0; i < slides->size(); ++i) {
    if (i > 0) out += "\n\n";
    out += (*slides)[i];
  }
  return out;
}

}  // namespace

std::string CapDocumentText(std::string_view text) { return jsutil::Truncate(text, kDocumentTextCap); }

Metadata ExtractPDF(const base::Context&, std::string_view bytes, std::string_view name) {
  auto info = pdfx::Extract(bytes, static_cast<int64_t>(kDocumentTextCap));
  if (!info) {
    logx::Logger("PdfMetadataExtractor").Warn("PDF text extraction failed for {}: {}", name, info.error().message());
    return ErrorFields(info.error().message());
  }
  if (!info->warning.empty()) {
    logx::Logger("PdfMetadataExtractor").Warn("PDF text of {} is incomplete: {}", name, info->warning);
  }
  std::string text = CapDocumentText(info->text);
  std::vector<std::string> heading;
  if (!info->title.empty()) heading.push_back(info->title);
  if (info->page_count > 0) heading.push_back(std::to_string(info->page_count) + " pages");
  if (!info->producer.empty()) heading.push_back(info->producer);
  if (info->version > 0) heading.push_back("PDF " + jsutil::NumberString(info->version));
  if (!heading.empty()) text = JoinLines(heading) + "\n\n" + text;

  Metadata m;
  FieldsBuilder f(m);
  f.Text(kFullTextContent, text);
  f.Text(kAuthor, info->author);
  f.Date(kCreatedDate, info->created);
  // The stored record says which pages' text is missing, not only the log.
  f.Text(kIncompleteText, info->warning);
  return m;
}

Metadata ExtractWord(const base::Context& ctx, std::string_view bytes, std::string_view name) {
  if (filetype::Lower(filetype::Ext(name)) == ".doc") {
    return OfficeFields(bytes, office::DocBodyText(bytes, ctx), name, "Legacy .doc text extraction failed for ",
                        "WordMetadataExtractor");
  }
  return OfficeFields(bytes, office::DocxRawText(bytes, ctx), name, "Word text extraction failed for ",
                      "WordMetadataExtractor");
}

Metadata ExtractExcel(const base::Context& ctx, std::string_view bytes, std::string_view name) {
  // The readers keep no more rows than the capped text needs, and stop
  // when the job's context ends.
  const office::ExcelTextLimits limits{kDocumentTextCap, &ctx};
  if (filetype::Lower(filetype::Ext(name)) == ".xls") {
    return OfficeFields(bytes, office::XLSText(bytes, limits), name, "Legacy .xls extraction failed for ",
                        "ExcelMetadataExtractor");
  }
  return OfficeFields(bytes, office::XlsxText(bytes, limits), name, "Excel text extraction failed for ",
                      "ExcelMetadataExtractor");
}

Metadata ExtractPowerPoint(const base::Context& ctx, std::string_view bytes, std::string_view name) {
  if (filetype::Lower(filetype::Ext(name)) == ".ppt") {
    Metadata m;
    FieldsBuilder f(m);
    OfficeAuthor who = ReadOfficeAuthor(bytes);
    f.Text(kAuthor, who.author);
    f.Date(kCreatedDate, who.created);
    m.Set(kExtractionError, "Legacy .ppt format is not supported for full-text extraction");
    return m;
  }
  return OfficeFields(bytes, PptxJoined(ctx, bytes), name, "PowerPoint text extraction failed for ",
                      "PowerPointMetadataExtractor");
}

}  // namespace nuvra::extract
