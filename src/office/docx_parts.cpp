/*
 * Turns the XML parts of a DOCX zip into XNode trees, and builds from them the relationship map,
 * content types, style and numbering tables that the reader and converter consult. ParseXMLTree is
 * the one parser here: it qualifies each name through the namespace table, charges each element,
 * attribute and run of text to a budget, and keeps a stack of open nodes instead of recursing. The
 * Read* functions go through ReadPartTree and turn any read or parse failure into empty tables.
 * ReadDocxNumbering copies the styles it is given into its result, so FindLevel can follow
 * numbering-style links with no further argument. Symbol-font characters come from a table built
 * on first use.
 */
#include "office/docx_parts.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "jsutil/text.h"
#include "office/symbol_fonts.h"
#include "office/xml_tokenizer.h"

namespace nuvra::office {
namespace {

// Pairs a namespace URI with the prefix Qualify writes in its place.
struct NamespacePrefix {
  std::string_view uri;
  std::string_view prefix;
};

// Transitional and Strict forms of a namespace share one prefix, so readers
// test one name whatever the document declared.
constexpr NamespacePrefix kNamespaces[] = {
    {"http://schemas.openxmlformats.org/wordprocessingml/2006/main", "w"},
    {"http://purl.oclc.org/ooxml/wordprocessingml/main", "w"},
    {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", "r"},
    {"http://purl.oclc.org/ooxml/officeDocument/relationships", "r"},
    {"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing", "wp"},
    {"http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing", "wp"},
    {"http://schemas.openxmlformats.org/drawingml/2006/main", "a"},
    {"http://purl.oclc.org/ooxml/drawingml/main", "a"},
    {"http://schemas.openxmlformats.org/drawingml/2006/picture", "pic"},
    {"http://purl.oclc.org/ooxml/drawingml/picture", "pic"},
    {"http://schemas.openxmlformats.org/package/2006/content-types", "content-types"},
    {"http://schemas.openxmlformats.org/package/2006/relationships", "relationships"},
    {"http://schemas.openxmlformats.org/markup-compatibility/2006", "mc"},
    {"urn:schemas-microsoft-com:vml", "v"},
    {"urn:schemas-microsoft-com:office:office", "o"},
    {"urn:schemas-microsoft-com:office:word", "office-word"},
    {"http://schemas.microsoft.com/office/word/2010/wordml", "wordml"},
    {"http://www.w3.org/XML/1998/namespace", "xml"},
};

// Known namespaces become "prefix:local" (the Strict main namespace with local "p" gives "w:p"),
// names with no namespace stay bare, and an unknown namespace is written as "{uri}local", which
// keeps it apart from the prefixed names readers test.
std::string Qualify(const XMLName& n) {
  if (n.space.empty()) return std::string(n.local);
  for (const auto& ns : kNamespaces) {
    if (ns.uri == n.space) {
      std::string out(ns.prefix);
      out += ':';
      out += n.local;
      return out;
    }
  }
  std::string out = "{";
  out += n.space;
  out += '}';
  out += n.local;
  return out;
}

// A missing entry and a malformed part both come back as errors, which the Read* callers treat as
// an empty part; no budget is passed, so each part parsed here gets the full limits to itself.
Result<XNode> ReadPartTree(ZipArchive& zip, std::string_view entry) {
  auto bytes = zip.Read(entry);
  if (!bytes) return std::unexpected(bytes.error());
  return ParseXMLTree(*bytes);
}

// The symbol-font characters keyed "FONT_code" (code in decimal), built
// once from the generated table and only read afterwards.
const std::unordered_map<std::string, char32_t>& SymbolFontTable() {
  // Built on first call through a function-local static, so initialisation runs once even across
  // threads; the map is never freed. Keys use the code in decimal, so code 65 in a font gives
  // "<FONT>_65".
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, char32_t>;
    for (const SymbolFontCharacter& c : SymbolFontCharacters()) {
      t->emplace(std::string(c.font) + "_" + std::to_string(c.code), c.code_point);
    }
    return t;
  }();
  return *table;
}

// ASCII only and independent of locale, so "Symbol" and "SYMBOL" build the same key.
std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Reads code as hexadecimal with an optional sign and looks up its decimal value: "F041" is 61505,
// so font "Wingdings" looks up "WINGDINGS_61505". Bad digits or a missing entry give nullopt.
std::optional<std::string> LookupSymbol(std::string_view font, std::string_view code) {
  std::string_view digits = code;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // At most 15 hex digits is 60 bits, so from_chars cannot overflow int64_t and the negation below
  // stays in range.
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) value = -value;
  const auto& table = SymbolFontTable();
  auto it = table.find(ToUpper(font) + "_" + std::to_string(value));
  if (it == table.end()) return std::nullopt;
  std::string out;
  jsutil::AppendUTF8(out, it->second);
  return out;
}

}  // namespace

const XNode& EmptyNode() {
  static const XNode empty;
  return empty;
}

Result<XNode> ParseXMLTree(std::string_view data, XMLTreeBudget* budget) {
  // Without a caller's budget the parse draws on fresh limits; a shared one makes several parts of
  // a document spend from the same totals.
  XMLTreeBudget own;
  if (budget == nullptr) budget = &own;
  // Each failure also marks the budget exceeded, so a caller holding it can tell a budget failure
  // from other parse errors.
  auto too_many = [budget] {
    budget->exceeded = true;
    return Fail(fmt::format("Document has more than {} XML nodes", kMaxTreeNodes));
  };
  auto too_much = [budget] {
    budget->exceeded = true;
    return Fail(fmt::format("Document text is larger than {} MiB", kMaxTreeTextBytes >> 20));
  };
  auto names_too_long = [budget] {
    budget->exceeded = true;
    return Fail(fmt::format("Document element and attribute names are larger than {} MiB", kMaxTreeNameBytes >> 20));
  };
  XNode doc;
  doc.name = "#document";
  // The tokenizer rejects nesting deeper than kMaxTreeDepth, which bounds the stack of open nodes
  // below.
  XMLTokenizer tokenizer(data, XMLTokenizer::Options{.lenient = true, .max_depth = kMaxTreeDepth});
  // The top of the stack is the open node that receives the next child.
  std::vector<XNode*> stack{&doc};
  XMLToken token;
  for (;;) {
    auto more = tokenizer.Next(token);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    switch (token.kind) {
      case XMLTokenKind::kStartElement: {
        // Each check comes before its decrement, so the unsigned counters never wrap. With 2 nodes
        // left, an element spends one and its first attribute the other, and a second attribute
        // fails.
        if (budget->nodes == 0) return too_many();
        --budget->nodes;
        XNode el;
        el.name = Qualify(token.name);
        if (el.name.size() > budget->name_bytes) return names_too_long();
        budget->name_bytes -= el.name.size();
        for (const auto& a : token.attrs) {
          // Namespace declarations are neither stored nor charged.
          if (IsNamespaceDeclaration(a)) continue;
          // An attribute costs about what a node does.
          if (budget->nodes == 0) return too_many();
          --budget->nodes;
          if (a.value.size() > budget->text_bytes) return too_much();
          budget->text_bytes -= a.value.size();
          std::string name = Qualify(a.name);
          if (name.size() > budget->name_bytes) return names_too_long();
          budget->name_bytes -= name.size();
          // Two attributes that qualify to the same name, such as one local name in the Strict and
          // the Transitional namespace, keep the later value; both are charged.
          el.attrs.insert_or_assign(std::move(name), std::string(a.value));
        }
        // Children of an open node never move while it stays open: only the
        // top's vector grows.
        stack.back()->children.push_back(std::move(el));
        stack.push_back(&stack.back()->children.back());
        break;
      }
      case XMLTokenKind::kEndElement:
        // The document node is never popped, so an unmatched end tag is ignored.
        if (stack.size() > 1) stack.pop_back();
        break;
      case XMLTokenKind::kCharData: {
        if (budget->nodes == 0) return too_many();
        --budget->nodes;
        if (token.text.size() > budget->text_bytes) return too_much();
        budget->text_bytes -= token.text.size();
        XNode t;
        t.is_text = true;
        t.text = std::string(token.text);
        stack.back()->children.push_back(std::move(t));
        break;
      }
      default:
        break;
    }
  }
  // The result is the first element under the document node; text before it and any later
  // top-level element are dropped, and input with no element at all gives back the bare
  // "#document" node.
  for (auto& child : doc.children) {
    if (!child.is_text) return std::move(child);
  }
  return doc;
}

// Direct children only. A null node gives null, so lookups chain as First(First(x, "a"), "b") with
// no checks in between.
const XNode* First(const XNode* node, std::string_view name) {
  if (node == nullptr) return nullptr;
  for (const auto& c : node->children)
    if (!c.is_text && c.name == name) return &c;
  return nullptr;
}

const XNode& FirstOrEmpty(const XNode* node, std::string_view name) {
  const XNode* f = First(node, name);
  return f != nullptr ? *f : EmptyNode();
}

// The bool tells an absent attribute from one present but empty; both give an empty string.
std::pair<std::string, bool> Attr(const XNode* node, std::string_view name) {
  if (node == nullptr) return {"", false};
  auto it = node->attrs.find(name);
  if (it == node->attrs.end()) return {"", false};
  return {it->second, true};
}

std::string AttrOr(const XNode* node, std::string_view name) { return Attr(node, name).first; }

std::vector<const XNode*> All(const XNode& node, std::string_view name) {
  std::vector<const XNode*> out;
  // Explicit stack of (node, next child index): documents may nest deeply.
  std::vector<std::pair<const XNode*, size_t>> stack{{&node, 0}};
  while (!stack.empty()) {
    // n and i refer into the stack; i is advanced before emplace_back, which may reallocate, and
    // neither is used after it.
    auto& [n, i] = stack.back();
    if (i >= n->children.size()) {
      stack.pop_back();
      continue;
    }
    const XNode& c = n->children[i++];
    if (c.is_text) continue;
    if (c.name == name) {
      out.push_back(&c);
    } else {
      stack.emplace_back(&c, 0);
    }
  }
  return out;
}

// <w:t>a<x>b</x>c</w:t> gives "ac".
std::string TextContent(const XNode& node) {
  std::string out;
  for (const auto& c : node.children)
    if (c.is_text) out += c.text;
  return out;
}

// Every element child counts, whatever its name; a missing Id or Target is stored as an empty
// string, and a later duplicate Id replaces the earlier.
RelMap ReadRels(ZipArchive& zip, std::string_view entry) {
  RelMap rels;
  auto root = ReadPartTree(zip, entry);
  if (!root) return rels;
  for (const auto& c : root->children) {
    if (c.is_text) continue;
    rels.insert_or_assign(AttrOr(&c, "Id"), AttrOr(&c, "Target"));
  }
  return rels;
}

// Three steps: an Override for the exact part, then a Default for the extension in the case
// written, then a fixed list of image extensions compared in lower case. "media/a.JPG" with no
// declaration misses a "JPG" default and returns "image/jpeg". A path with no dot looks up
// extension ""; nothing found gives "".
std::string ContentTypes::Find(std::string_view path) const {
  if (auto it = parts.find(path); it != parts.end()) return it->second;
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(path.substr(dot + 1));
  if (auto it = extensions.find(ext); it != extensions.end()) return it->second;
  std::string lower = ext;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::pair<std::string_view, std::string_view> kImages[] = {
      {"png", "png"}, {"gif", "gif"}, {"jpeg", "jpeg"}, {"jpg", "jpeg"},
      {"tif", "tiff"}, {"tiff", "tiff"}, {"bmp", "bmp"}};
  for (const auto& [e, sub] : kImages)
    if (lower == e) return "image/" + std::string(sub);
  return "";
}

ContentTypes ReadContentTypes(ZipArchive& zip) {
  ContentTypes types;
  auto root = ReadPartTree(zip, "[Content_Types].xml");
  if (!root) return types;
  for (const auto& c : root->children) {
    if (c.is_text) continue;
    std::string_view name = c.name;
    // Names are matched with or without the content-types prefix.
    if (name.starts_with("content-types:")) name.remove_prefix(14);
    if (name == "Default") {
      types.extensions.insert_or_assign(AttrOr(&c, "Extension"), AttrOr(&c, "ContentType"));
    } else if (name == "Override") {
      std::string part = AttrOr(&c, "PartName");
      // Part names lose their leading "/" so they match paths written without it.
      if (part.starts_with('/')) part.erase(0, 1);
      types.parts.insert_or_assign(std::move(part), AttrOr(&c, "ContentType"));
    }
  }
  return types;
}

DocxStyles ReadDocxStyles(ZipArchive& zip) {
  DocxStyles styles;
  auto root = ReadPartTree(zip, "word/styles.xml");
  if (!root) return styles;
  for (const auto& c : root->children) {
    // Only direct w:style children are read; styles of any other type are dropped below.
    if (c.is_text || c.name != "w:style") continue;
    std::string id = AttrOr(&c, "w:styleId");
    DocxStyle style;
    if (const XNode* name = First(&c, "w:name")) std::tie(style.name, style.has_nm) = Attr(name, "w:val");
    auto [type, has_type] = Attr(&c, "w:type");
    StyleMap* map = nullptr;
    if (type == "paragraph") map = &styles.paragraph;
    else if (type == "character") map = &styles.character;
    else if (type == "table") map = &styles.table;
    else if (type == "numbering") {
      map = &styles.numbering;
      // The null-tolerant chain gives "" when any step from w:pPr down to w:numId is missing.
      style.num_id = AttrOr(First(First(First(&c, "w:pPr"), "w:numPr"), "w:numId"), "w:val");
    }
    // try_emplace keeps the first definition of an id repeated within one type.
    if (map != nullptr) map->try_emplace(std::move(id), std::move(style));
  }
  return styles;
}

DocxNumbering ReadDocxNumbering(ZipArchive& zip, const DocxStyles& styles) {
  DocxNumbering numbering;
  numbering.styles = styles;
  auto root = ReadPartTree(zip, "word/numbering.xml");
  if (!root) return numbering;
  for (const XNode* def : All(*root, "w:abstractNum")) {
    AbstractNum abs;
    std::optional<NumLevel> fallback;
    for (const XNode* lvl : All(*def, "w:lvl")) {
      NumLevel level;
      // Every format but "bullet", including a missing w:numFmt, counts as ordered.
      level.is_ordered = AttrOr(First(lvl, "w:numFmt"), "w:val") != "bullet";
      if (const XNode* ps = First(lvl, "w:pStyle")) std::tie(level.p_style, level.has_p_style) = Attr(ps, "w:val");
      auto [ilvl, has_ilvl] = Attr(lvl, "w:ilvl");
      if (has_ilvl) {
        level.level = ilvl;
        abs.levels.insert_or_assign(ilvl, std::move(level));
      } else {
        level.level = "0";
        fallback = std::move(level);
      }
    }
    // A w:lvl without w:ilvl stands in as level "0" only when no level declares ilvl "0", since
    // try_emplace yields to a declared one; among several such, the last is kept.
    if (fallback) abs.levels.try_emplace("0", std::move(*fallback));
    if (const XNode* link = First(def, "w:numStyleLink")) std::tie(abs.style_lnk, abs.has_lnk) = Attr(link, "w:val");
    // A repeated abstractNumId keeps the later definition.
    numbering.abstract.insert_or_assign(AttrOr(def, "w:abstractNumId"), std::move(abs));
  }
  // Definitions and their levels are visited in JsKeyOrder, not the maps' byte order, so when
  // levels share a paragraph style the one visited last wins: abstract ids "2" and "10" visit "2"
  // first, so a style in both maps to the level from "10".
  std::vector<std::string> abs_ids;
  for (const auto& [id, _] : numbering.abstract) abs_ids.push_back(id);
  for (const auto& id : JsKeyOrder(abs_ids)) {
    const AbstractNum& abs = numbering.abstract.find(id)->second;
    std::vector<std::string> level_ids;
    for (const auto& [lid, _] : abs.levels) level_ids.push_back(lid);
    for (const auto& lid : JsKeyOrder(level_ids)) {
      const NumLevel& level = abs.levels.find(lid)->second;
      if (level.has_p_style) numbering.by_p_style.insert_or_assign(level.p_style, level);
    }
  }
  // Maps each numId to its abstractNumId; a repeated numId keeps the later one.
  for (const XNode* num : All(*root, "w:num")) {
    numbering.nums.insert_or_assign(AttrOr(num, "w:numId"), AttrOr(First(num, "w:abstractNumId"), "w:val"));
  }
  return numbering;
}

const NumLevel* DocxNumbering::FindLevel(std::string_view num_id, std::string_view level) const {
  std::vector<std::string> visited;
  std::string id(num_id);
  for (;;) {
    // Each pass maps a numId to its abstract definition; a definition with a style link is swapped
    // for that numbering style's numId and the loop repeats. A chain that returns to a numId
    // already seen, such as 1 to a style and back to 1, gives nullptr.
    if (std::find(visited.begin(), visited.end(), id) != visited.end()) return nullptr;
    visited.push_back(id);
    auto n = nums.find(id);
    if (n == nums.end()) return nullptr;
    auto a = abstract.find(n->second);
    if (a == abstract.end()) return nullptr;
    if (!a->second.has_lnk) {
      auto l = a->second.levels.find(level);
      return l == a->second.levels.end() ? nullptr : &l->second;
    }
    auto s = styles.numbering.find(a->second.style_lnk);
    if (s == styles.numbering.end()) return nullptr;
    id = s->second.num_id;
  }
}

std::vector<std::string> JsKeyOrder(const std::vector<std::string>& keys) {
  std::vector<std::pair<int64_t, std::string>> canonical;
  std::vector<std::string> other;
  for (const auto& k : keys) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), v);
    // Canonical means surviving a round trip through to_string: "7" qualifies, while "07", "-1",
    // "+7", "" and values too large for int64_t sort as plain strings. {"10", "b", "2", "02"}
    // gives "2", "10", "02", "b".
    if (!k.empty() && ec == std::errc() && end == k.data() + k.size() && v >= 0 && std::to_string(v) == k) {
      canonical.emplace_back(v, k);
    } else {
      other.push_back(k);
    }
  }
  std::sort(canonical.begin(), canonical.end());
  std::sort(other.begin(), other.end());
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (auto& [_, k] : canonical) out.push_back(std::move(k));
  for (auto& k : other) out.push_back(std::move(k));
  return out;
}

std::optional<std::string> DingbatToUnicode(std::string_view font, std::string_view code) {
  if (auto found = LookupSymbol(font, code)) return found;
  // A four-character code such as "F041" is retried as "41"; "F141" or "E041" get no second try.
  if (code.size() == 4 && (code[0] == 'F' || code[0] == 'f') && code[1] == '0') return LookupSymbol(font, code.substr(2));
  return std::nullopt;
}

}  // namespace nuvra::office
