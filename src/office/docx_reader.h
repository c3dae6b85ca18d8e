// The document reader: turns the XML tree of a WordprocessingML part (the
// main document or a notes part) into the document model that the HTML
// converter renders. It keeps paragraphs, runs, text, tabs, breaks, links,
// bookmarks, note references, checkboxes, images and tables with spans, and
// drops everything else (deleted text and unknown elements with their
// content). It reports no errors: a model that would pass its element
// limit stops growing, and exhausted() tells.
//
// The walk keeps its own stack, so a deeply nested part costs heap, not the
// reading thread's stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "office/child_list.h"
#include "office/docx_parts.h"

namespace nuvra::office {

// One element of the document model; fields outside the element's kind stay zero.
struct DocEl {
  std::string kind;  // "paragraph", "run", "text", "tab", "break", "hyperlink", "checkbox",
                     // "bookmark", "noteRef", "image", "table", "row", "cell", "note"
  ChildList<DocEl> children;
  std::string style_id;
  std::string style_name;
  bool has_style_id = false;
  const NumLevel* numbering = nullptr;  // points into the DocxNumbering read from
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool small_caps = false;
  bool all_caps = false;
  std::string vert_align;
  std::string text;
  std::string href;
  std::string anchor;
  std::string target;
  bool has_target = false;
  bool checked = false;
  std::string note_type;
  std::string note_id;
  std::string break_type;
  std::string image_path;
  std::string content_type;
  std::string alt_text;
  bool has_alt = false;
  bool is_header = false;
  int col_span = 1;
  int row_span = 1;
  int v_merge = -1;
};

// What a node reads as: the value stands in its place, the extra floats out
// to after the nearest enclosing paragraph.
struct DocRead {
  std::vector<DocEl> value;
  std::vector<DocEl> extra;
};

// An open complex field.
struct ComplexField {
  std::string kind;  // "begin", "hyperlink", "checkbox", "unknown"
  const XNode* fld_char = nullptr;
  std::string href;
  std::string anchor;
  bool checked = false;
};

// An absent node is false; otherwise w:val "false" and "0" are false.
bool BoolElement(const XNode* node);
std::string UriToZipEntryName(std::string_view base, std::string_view target);
ComplexField ParseInstr(std::string_view instr, const XNode* fld_char);
std::vector<DocEl> CalculateRowSpans(std::vector<DocEl> rows);

// Elements one document's model may hold (its main part and its notes
// together). An element costs some 600 bytes and yields a few HTML nodes:
// with the tree's bounds this keeps a conversion to about 500 MB at worst
// (runs that each make two elements), and ordinary large documents (a
// thousand pages is some 100,000 elements) stay well below. Past it the
// conversion fails with "Document has more than 500000 elements".
inline constexpr uint64_t kMaxDocElements = 500'000;

// Reads one part. The tables handed in must outlive the reader and the model
// (paragraph numbering points into `numbering`).
class DocxReader {
 public:
  DocxReader(RelMap rels, const ContentTypes& content_types, const DocxStyles& styles,
             const DocxNumbering& numbering)
      : rels_(std::move(rels)), content_types_(content_types), styles_(styles), numbering_(numbering) {}

  DocRead Read(const XNode& node);
  DocRead ReadList(const std::vector<const XNode*>& nodes);
  DocRead ReadList(const std::vector<XNode>& nodes);
  // The values followed by the extras.
  std::vector<DocEl> ReadAll(const std::vector<XNode>& nodes);

  // At most `n` elements are made from here on (kMaxDocElements until set).
  void LimitElements(uint64_t n) { limit_ = n; }
  // The elements made so far, and whether the limit stopped the model
  // short (what it read is then incomplete).
  uint64_t elements() const { return made_; }
  bool exhausted() const { return exhausted_; }

 private:
  struct StyleRef {
    std::string id, name;
    bool present = false;
  };
  // One element being read: what it reads (its children, or a list) and
  // what they read as so far.
  struct Frame;

  StyleRef StyleFor(const XNode& props, std::string_view element, const StyleMap& map) const;
  std::string Rel(std::string_view id) const;
  const ComplexField* CurrentHyperlink() const;
  DocEl Make(std::string_view kind);

  // Reads the frame's nodes and everything below them in document order.
  DocRead Walk(Frame root);
  // What a node reads as when it has nothing to walk, or the frame that
  // walks it (into `walk`).
  DocRead Enter(const XNode& node, std::vector<Frame>& walk);
  // What an element reads as once its nodes are read.
  DocRead Finish(Frame& frame);

  DocRead FldChar(const XNode& node);
  DocRead Drawing(const XNode& node);
  DocRead ImageData(const XNode& node);

  RelMap rels_;
  const ContentTypes& content_types_;
  const DocxStyles& styles_;
  const DocxNumbering& numbering_;
  std::vector<ComplexField> fields_;
  std::vector<std::string> instr_texts_;
  std::vector<const XNode*> carried_;
  uint64_t limit_ = kMaxDocElements;
  uint64_t made_ = 0;
  bool exhausted_ = false;
};

}  // namespace nuvra::office
