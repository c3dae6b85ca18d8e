#include "office/office_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "jsutil/text.h"
#include "office/cfb.h"
#include "office/doc.h"
#include "office/ole.h"
#include "office/ooxml_package.h"
#include "office/ooxml_props.h"
#include "office/ooxml_text.h"
#include "office/preview.h"
#include "office/xlsx.h"
#include "office/xml_record.h"
#include "office/xls.h"
#include "office/xml_tokenizer.h"
#include "office/zip_archive.h"

namespace nuvra::office::testing {
namespace {

void Check(bool ok, std::string_view what = "invariant") {
  if (ok) return;
  std::fprintf(stderr, "office fuzz: broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

template <class T>
void CheckError(const Result<T>& r) {
  if (!r) Check(!r.error().message().empty(), "error without message");
}

}  // namespace

void FuzzCompoundFile(std::string_view bytes) {
  if (auto file = CompoundFile::Open(bytes)) {
    for (const auto& entry : file->entries()) {
      Check(jsutil::IsValidUTF8(entry.name));
      file->PathOf(entry);
      if (entry.type != CFBEntry::Type::kStream) continue;
      auto stream = file->ReadStream(entry);
      CheckError(stream);
      if (stream) Check(stream->size() == entry.size);
    }
  } else {
    Check(file.error().message().starts_with("ole: "));
  }
  auto info = ReadSummaryInfo(bytes);
  CheckError(info);
  if (info) Check(jsutil::IsValidUTF8(info->author));
  DocCreated(bytes);
  CheckError(ReadOLEStreams(bytes, {"Workbook", "Book", "WordDocument", "0Table", "1Table"}));
}

void FuzzZipPackage(std::string_view bytes) {
  if (auto zip = OpenZip(bytes)) {
    for (size_t i = 0; i < zip->entries().size(); ++i) {
      auto data = zip->ReadIndex(i);
      CheckError(data);
      if (data) Check(data->size() <= ZipArchive::kMaxEntrySize);
    }
  }
  // The chunked read of a fresh archive (the read budget is per archive)
  // gives what the whole read gives, chunk by chunk, and fails where it fails.
  if (auto whole = OpenZip(bytes), chunked = OpenZip(bytes); whole && chunked) {
    for (size_t i = 0; i < whole->entries().size(); ++i) {
      auto data = whole->ReadIndex(i);
      std::string joined;
      Status streamed = chunked->ReadChunksIndex(i, [&](std::string_view chunk) {
        Check(!chunk.empty() && chunk.size() <= ZipArchive::kChunkSize, "chunk size");
        joined.append(chunk);
        return true;
      });
      CheckError(streamed);
      Check(data.has_value() == streamed.has_value(), "chunked read fails as the whole read does");
      if (data && streamed) Check(joined == *data, "chunked read gives the whole read's bytes");
    }
  }
  if (auto zip = OpenZip(bytes)) {
    NumberedParts(*zip, kSlidePartPattern);
  } else {
    Check(!zip.error().message().empty());
  }
  if (auto props = ReadCoreProps(bytes)) Check(jsutil::IsValidUTF8(props->creator));
  auto text = DocxRawText(bytes);
  CheckError(text);
  if (text) Check(jsutil::IsValidUTF8(*text));
  auto slides = PptxText(bytes);
  CheckError(slides);
  if (slides) {
    for (const auto& s : *slides) Check(!s.empty() && jsutil::IsValidUTF8(s));
  }
  auto sheets = XlsxText(bytes);
  CheckError(sheets);
  if (sheets) Check(jsutil::IsValidUTF8(*sheets), "workbook text UTF-8");
  for (const char* kind : {"word", "excel", "powerpoint"}) {
    auto preview = Render(kind, bytes);
    CheckError(preview);
    if (preview) Check(jsutil::IsValidUTF8(preview->html), "preview UTF-8");
  }
}

void FuzzLegacyExcel(std::string_view bytes) {
  auto text = XLSText(bytes);
  CheckError(text);
  if (text) Check(jsutil::IsValidUTF8(*text), "workbook text UTF-8");
}

void FuzzLegacyWord(std::string_view bytes) {
  auto text = DocBodyText(bytes);
  CheckError(text);
  if (text) Check(jsutil::IsValidUTF8(*text), "document text UTF-8");
}

void FuzzXML(std::string_view bytes) {
  for (const bool lenient : {false, true}) {
    XMLTokenizer t(bytes, {.lenient = lenient, .max_depth = 64});
    XMLToken tok;
    for (;;) {
      auto r = t.Next(tok);
      if (!r) {
        Check(r.error().message().starts_with("XML syntax error on line "), r.error().message());
        break;
      }
      if (!*r) {
        Check(t.depth() == 0, "open elements at the end");
        break;
      }
      Check(t.depth() <= 64, "depth bound");
      if (tok.kind == XMLTokenKind::kCharData) Check(jsutil::IsValidUTF8(tok.text), "character data UTF-8");
      for (const auto& a : tok.attrs) Check(jsutil::IsValidUTF8(a.value), "attribute UTF-8");
    }
  }
  CheckError(ParseRelationships(bytes));
  const std::string decoded = DecodeXMLEntities(bytes);
  Check(decoded.size() <= bytes.size() * 4 + 4, "entity expansion");
}

}  // namespace nuvra::office::testing
