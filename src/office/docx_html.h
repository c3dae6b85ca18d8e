// DOCX to HTML: the converted body of a Word document followed by a numbered
// list of the footnotes and endnotes it references. A document whose trees
// or model would pass their bounds (kMaxTreeNodes, kMaxTreeTextBytes,
// kMaxTreeNameBytes, kMaxDocElements) fails with a message naming the bound;
// every walk keeps its own stack, so nesting up to kMaxTreeDepth never runs
// the calling thread out of stack. The fragment carries no styles or
// classes, only structural elements (p, h1-h6, lists, strong, em, s, sub,
// sup, a, br, img, input and tables). Links reach the front end, so
// only http, https, mailto and in-document "#" targets are written as links;
// any other target leaves its text plain.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "office/child_list.h"
#include "office/docx_reader.h"

namespace nuvra::office {

// Gives the src of a picture from its content type and its bytes in base64.
using DocxImageFn = std::function<std::string(std::string_view content_type, std::string_view base64)>;

Result<std::string> DocxToHTML(std::string_view package, const DocxImageFn& image);

// The HTML tree, exposed for tests of simplification and writing.
struct HTag {
  std::string name;
  std::vector<std::string> alts;  // other names a previous sibling may have to merge with
  std::vector<std::pair<std::string, std::string>> attrs;
  bool fresh = false;  // never merges into its previous sibling
};

struct HNode {
  enum Kind { kElement = 0, kText = 1, kKeep = 2 };
  Kind kind = kElement;
  HTag tag;
  std::string text;
  ChildList<HNode> children;
};

// Both walk the tree with their own stack: its depth costs heap, not the
// calling thread's stack.
std::vector<HNode> SimplifyHTML(const std::vector<HNode>& nodes);
std::vector<HNode> SimplifyHTML(std::vector<HNode>&& nodes);
void WriteHTML(std::string& out, const std::vector<HNode>& nodes);
// The tags wrapping a paragraph's content, outermost first.
std::vector<HTag> ParagraphPath(const DocEl& paragraph);

}  // namespace nuvra::office
