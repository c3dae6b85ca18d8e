// Plain text of Word (DOCX) and PowerPoint (PPTX) packages for indexing.
// Pure functions of the caller's bytes, safe from any thread; a slide's
// reader belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"

namespace nuvra::office {

// The text runs of a DOCX's main document: run text, tabs and special
// hyphens, two line feeds after each paragraph; properties, deleted text,
// field instructions, note reference marks and the Choice branch of
// alternate content are left out. Fails on an unreadable archive, a missing
// main part or malformed XML.
Result<std::string> DocxRawText(std::string_view data);
// The same, given up with the context's error once the context ends.
Result<std::string> DocxRawText(std::string_view data, const base::Context& ctx);

// One text per slide and then per notes page, each in number order: the
// slide's run texts (entities decoded, trimmed, empty ones dropped) joined by
// one space; parts without text and parts that cannot be read are left out.
// Every text is valid UTF-8. Fails only when the archive cannot be opened.
Result<std::vector<std::string>> PptxText(std::string_view data);
// The same texts until together they hold max_units UTF-16 code units: the
// last one kept may stop (between whole characters) at or a little past
// that, and later parts are not read, so a deck of huge slides costs what is
// kept. Joined and cut to max_units, they give what the whole list gives.
// Given up with the context's error once the context ends.
Result<std::vector<std::string>> PptxText(std::string_view data, const base::Context& ctx, size_t max_units);

// The text of one slide or notes part, as PptxText gives it, from the part's
// bytes handed over in pieces of any size (as they inflate): it holds the
// kept text and about a piece of the part, whatever the text's length, and
// gives the same text wherever the pieces are cut.
class SlideTextReader {
 public:
  enum class Form {
    // PptxText's: every run's text trimmed, joined by one space.
    kRuns,
    // The slide preview's: the runs within each <a:p>...</a:p> (a run that
    // does not close within its paragraph is none), their texts joined as
    // they stand and trimmed; one text per non-empty paragraph. An
    // unclosed paragraph is none.
    kParagraphs,
  };

  // Keeps up to max_units UTF-16 code units as PptxText does (in paragraph
  // form, of the paragraphs' texts together; the last kept stops at or a
  // little past that, between whole characters, and is kept only once its
  // paragraph closes); ctx, when not null, is looked at as the bytes go by
  // and must outlive the reader.
  SlideTextReader(size_t max_units, const base::Context* ctx, Form form = Form::kRuns);
  SlideTextReader(SlideTextReader&&) noexcept;
  SlideTextReader& operator=(SlideTextReader&&) noexcept;
  ~SlideTextReader();

  // The part's next bytes. False once no further bytes can change the text
  // (enough is kept) or the context has ended (then status() holds its
  // error): the caller may stop reading the part.
  bool Feed(std::string_view bytes);
  // The part has ended (or reading it was stopped after Feed gave false): a
  // run still open has no closing tag and gives nothing.
  void Finish();
  const Status& status() const;
  // The UTF-16 code units of the text kept so far.
  size_t units() const;
  std::string Take();
  // In paragraph form: the texts of the paragraphs kept, in order.
  std::vector<std::string> TakeParagraphs();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvra::office
