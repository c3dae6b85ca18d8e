// Package-level pieces of a WordprocessingML (DOCX) package that the document
// reader and the HTML converter share: a tolerant XML tree whose names are
// qualified by fixed prefixes (whatever prefixes the document declared), the
// relationship map of a part, content types, style and numbering
// definitions, and the characters of the symbol fonts.
//
// Only ParseXMLTree reports errors; a missing or malformed part gives empty
// tables. Everything here is built per call except the constant tables,
// which are read-only and shared.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "office/child_list.h"
#include "office/zip_archive.h"

namespace nuvra::office {

// One node type for elements, text and the document.
struct XNode {
  std::string name;  // qualified; empty for text; "#document" for the document
  std::map<std::string, std::string, std::less<>> attrs;
  ChildList<XNode> children;
  std::string text;  // character data of a text node
  bool is_text = false;
};

// The shared empty element handed out for missing children.
const XNode& EmptyNode();

// Elements nested deeper than this are an error. Every walk of a tree, of
// the document model read from it and of the HTML made from that keeps its
// own stack, so the depth costs heap, not the reading thread's stack.
inline constexpr size_t kMaxTreeDepth = 1000;

// What the trees of one document may hold together: nodes (elements, runs
// of character data and attributes), bytes of character data and attribute
// values, and bytes of element and attribute names (qualified, so a short
// prefix bound to a long namespace name costs what the name it makes does).
// A node costs a few hundred bytes once read into the model and converted,
// so the bounds (with kMaxDocElements) keep a conversion to about 500 MB at
// worst; ordinary large documents (a thousand pages is some 500,000 nodes,
// a few MB of text and ten or so of names) stay well below. A crafted one
// (millions of empty elements, or elements with long names, from a small
// zip) fails with "Document has more than 1500000 XML nodes", "Document
// text is larger than 64 MiB" or "Document element and attribute names are
// larger than 64 MiB".
inline constexpr uint64_t kMaxTreeNodes = 1'500'000;
inline constexpr uint64_t kMaxTreeTextBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxTreeNameBytes = uint64_t{64} << 20;

// What is left to the trees of one document; trees read with one budget
// draw on it together.
struct XMLTreeBudget {
  uint64_t nodes = kMaxTreeNodes;
  uint64_t text_bytes = kMaxTreeTextBytes;
  uint64_t name_bytes = kMaxTreeNameBytes;
  bool exceeded = false;  // a read failed for want of budget
};

// Builds the tree in lenient mode without recursion. Fails on nesting
// deeper than kMaxTreeDepth and when the tree would pass the budget (a
// fresh one of its own when none is given).
Result<XNode> ParseXMLTree(std::string_view data, XMLTreeBudget* budget = nullptr);

const XNode* First(const XNode* node, std::string_view name);
const XNode& FirstOrEmpty(const XNode* node, std::string_view name);
std::pair<std::string, bool> Attr(const XNode* node, std::string_view name);
std::string AttrOr(const XNode* node, std::string_view name);
// Descendants named `name` in document order; a match is not searched inside.
std::vector<const XNode*> All(const XNode& node, std::string_view name);
// The direct text children joined.
std::string TextContent(const XNode& node);

using RelMap = std::map<std::string, std::string, std::less<>>;
RelMap ReadRels(ZipArchive& zip, std::string_view entry);

struct ContentTypes {
  std::map<std::string, std::string, std::less<>> parts;       // part name without leading "/"
  std::map<std::string, std::string, std::less<>> extensions;  // extension, exact case
  std::string Find(std::string_view path) const;
};
ContentTypes ReadContentTypes(ZipArchive& zip);

struct DocxStyle {
  std::string name;
  bool has_nm = false;
  std::string num_id;  // numbering styles only
};
using StyleMap = std::map<std::string, DocxStyle, std::less<>>;
struct DocxStyles {
  StyleMap paragraph, character, table, numbering;
};
DocxStyles ReadDocxStyles(ZipArchive& zip);

struct NumLevel {
  bool is_ordered = true;
  std::string level;
  std::string p_style;
  bool has_p_style = false;
};
struct AbstractNum {
  std::map<std::string, NumLevel, std::less<>> levels;
  std::string style_lnk;
  bool has_lnk = false;
};
struct DocxNumbering {
  std::map<std::string, std::string, std::less<>> nums;
  std::map<std::string, AbstractNum, std::less<>> abstract;
  std::map<std::string, NumLevel, std::less<>> by_p_style;
  DocxStyles styles;
  // The level a numbering instance and level text designate, following
  // numbering-style links (a loop gives none). Points into this record.
  const NumLevel* FindLevel(std::string_view num_id, std::string_view level) const;
};
DocxNumbering ReadDocxNumbering(ZipArchive& zip, const DocxStyles& styles);

// Canonical non-negative decimal keys in numeric order, then the rest in byte order.
std::vector<std::string> JsKeyOrder(const std::vector<std::string>& keys);

// The Unicode character a symbol font draws at a code written in hexadecimal
// ("F0xx" private-use codes fall back to "xx").
std::optional<std::string> DingbatToUnicode(std::string_view font, std::string_view code);

}  // namespace nuvra::office
