#include "office/docx_html.h"

#include <charconv>
#include <map>

#include <re2/re2.h>

#include "base/base64.h"
#include "jsutil/text.h"
#include "office/zip_archive.h"

namespace nuvra::office {
namespace {

constexpr std::string_view kNoMainPart = "Could not find main document part. Are you sure this is a valid .docx file?";
constexpr std::string_view kNoBody = "Could not find the body element: are you sure this is a docx file?";

bool IsVoid(std::string_view name) { return name == "br" || name == "hr" || name == "img" || name == "input"; }

HTag Tag(std::string name, bool fresh, std::vector<std::pair<std::string, std::string>> attrs = {}) {
  HTag t;
  t.name = std::move(name);
  t.fresh = fresh;
  t.attrs = std::move(attrs);
  return t;
}

HNode Element(HTag tag, std::vector<HNode> children = {}) {
  HNode n;
  n.kind = HNode::kElement;
  n.tag = std::move(tag);
  n.children = std::move(children);
  return n;
}

HNode Text(std::string text) {
  HNode n;
  n.kind = HNode::kText;
  n.text = std::move(text);
  return n;
}

HNode Keep() {
  HNode n;
  n.kind = HNode::kKeep;
  return n;
}

// Targets a document may hand to the front end as a link; everything else
// (javascript:, data:, file:, relative paths) stays plain text.
bool SafeHref(std::string_view href) {
  if (href.starts_with('#')) return true;
  for (std::string_view scheme : {"http:", "https:", "mailto:"}) {
    if (href.size() >= scheme.size() && jsutil::EqualFoldASCII(href.substr(0, scheme.size()), scheme)) return true;
  }
  return false;
}

bool Matches(const HTag& t, const HTag& p) {
  bool name_ok = p.name == t.name;
  for (const auto& alt : t.alts) name_ok = name_ok || p.name == alt;
  if (!name_ok || p.attrs.size() != t.attrs.size()) return false;
  for (const auto& [k, v] : t.attrs) {
    bool found = false;
    for (const auto& [pk, pv] : p.attrs) found = found || (pk == k && pv == v);
    if (!found) return false;
  }
  return true;
}

void AppendChild(std::vector<HNode>& list, HNode node) {
  if (!list.empty() && node.kind == HNode::kElement && !node.tag.fresh && list.back().kind == HNode::kElement &&
      Matches(node.tag, list.back().tag)) {
    for (auto& c : node.children) AppendChild(list.back().children, std::move(c));
    return;
  }
  list.push_back(std::move(node));
}

std::vector<HNode> RemoveEmpty(const std::vector<HNode>& nodes) {
  std::vector<HNode> out;
  for (const auto& n : nodes) {
    if (n.kind == HNode::kText) {
      if (!n.text.empty()) out.push_back(n);
    } else if (n.kind == HNode::kKeep) {
      out.push_back(n);
    } else {
      std::vector<HNode> children = RemoveEmpty(n.children);
      if (children.empty() && !IsVoid(n.tag.name)) continue;
      out.push_back(Element(n.tag, std::move(children)));
    }
  }
  return out;
}

std::vector<HNode> Collapse(const std::vector<HNode>& nodes) {
  std::vector<HNode> out;
  for (const auto& n : nodes) {
    if (n.kind == HNode::kElement) {
      AppendChild(out, Element(n.tag, Collapse(n.children)));
    } else {
      AppendChild(out, n);
    }
  }
  return out;
}

void EscapeText(std::string& out, std::string_view s, bool attr) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attr) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

class HTMLConverter {
 public:
  HTMLConverter(const DocxImageFn& image, ZipArchive& zip) : image_(image), zip_(zip) {}

  std::vector<HNode> Convert(const DocEl& el, bool header);
  HNode ConvertNote(const DocEl& note);
  std::vector<const DocEl*> note_refs;

 private:
  std::vector<HNode> ConvertChildren(const std::vector<DocEl>& els, bool header) {
    std::vector<HNode> out;
    for (const auto& e : els)
      for (auto& n : Convert(e, header)) out.push_back(std::move(n));
    return out;
  }
  std::vector<HNode> ConvertImage(const DocEl& el);
  std::vector<HNode> ConvertTable(const DocEl& el);

  const DocxImageFn& image_;
  ZipArchive& zip_;
  int next_note_ = 1;
};

std::vector<HNode> HTMLConverter::Convert(const DocEl& el, bool header) {
  const std::string& k = el.kind;
  if (k == "paragraph") {
    std::vector<HNode> content = ConvertChildren(el.children, header);
    std::vector<HTag> path = ParagraphPath(el);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      std::vector<HNode> wrapped;
      wrapped.push_back(Element(*it, std::move(content)));
      content = std::move(wrapped);
    }
    return content;
  }
  if (k == "run") {
    std::vector<HNode> content = ConvertChildren(el.children, header);
    auto wrap = [&content](const char* name) {
      std::vector<HNode> wrapped;
      wrapped.push_back(Element(Tag(name, false), std::move(content)));
      content = std::move(wrapped);
    };
    if (el.strike) wrap("s");
    if (el.vert_align == "subscript") wrap("sub");
    if (el.vert_align == "superscript") wrap("sup");
    if (el.italic) wrap("em");
    if (el.bold) wrap("strong");
    if (jsutil::EqualFoldASCII(el.style_name, "Strong")) wrap("strong");
    return content;
  }
  std::vector<HNode> out;
  if (k == "text") {
    out.push_back(Text(el.text));
  } else if (k == "tab") {
    out.push_back(Text("\t"));
  } else if (k == "break") {
    if (el.break_type == "line") out.push_back(Element(Tag("br", true)));
  } else if (k == "hyperlink") {
    std::string href = el.anchor.empty() ? el.href : "#" + el.anchor;
    std::vector<HNode> content = ConvertChildren(el.children, header);
    if (!SafeHref(href)) return content;
    HTag tag = Tag("a", false, {{"href", href}});
    if (el.has_target) tag.attrs.emplace_back("target", el.target);
    out.push_back(Element(std::move(tag), std::move(content)));
  } else if (k == "bookmark") {
    std::vector<HNode> keep;
    keep.push_back(Keep());
    out.push_back(Element(Tag("a", true, {{"id", el.text}}), std::move(keep)));
  } else if (k == "checkbox") {
    HTag tag = Tag("input", true, {{"type", "checkbox"}});
    if (el.checked) tag.attrs.emplace_back("checked", "checked");
    out.push_back(Element(std::move(tag)));
  } else if (k == "noteRef") {
    note_refs.push_back(&el);
    std::vector<HNode> label;
    label.push_back(Text("[" + std::to_string(next_note_++) + "]"));
    std::vector<HNode> link;
    link.push_back(Element(Tag("a", true, {{"href", "#" + el.note_type + "-" + el.note_id},
                                           {"id", el.note_type + "-ref-" + el.note_id}}),
                           std::move(label)));
    out.push_back(Element(Tag("sup", true), std::move(link)));
  } else if (k == "image") {
    return ConvertImage(el);
  } else if (k == "table") {
    return ConvertTable(el);
  } else if (k == "row") {
    std::vector<HNode> children;
    children.push_back(Keep());
    for (auto& n : ConvertChildren(el.children, header)) children.push_back(std::move(n));
    out.push_back(Element(Tag("tr", true), std::move(children)));
  } else if (k == "cell") {
    HTag tag = Tag(header ? "th" : "td", true);
    if (el.col_span != 1) tag.attrs.emplace_back("colspan", std::to_string(el.col_span));
    if (el.row_span != 1) tag.attrs.emplace_back("rowspan", std::to_string(el.row_span));
    std::vector<HNode> children;
    children.push_back(Keep());
    for (auto& n : ConvertChildren(el.children, header)) children.push_back(std::move(n));
    out.push_back(Element(std::move(tag), std::move(children)));
  }
  return out;
}

std::vector<HNode> HTMLConverter::ConvertTable(const DocEl& el) {
  size_t header_rows = 0;
  while (header_rows < el.children.size() && el.children[header_rows].is_header) ++header_rows;
  std::vector<HNode> children;
  children.push_back(Keep());
  if (header_rows > 0) {
    std::vector<HNode> head, body;
    for (size_t i = 0; i < el.children.size(); ++i) {
      for (auto& n : Convert(el.children[i], i < header_rows)) (i < header_rows ? head : body).push_back(std::move(n));
    }
    children.push_back(Element(Tag("thead", true), std::move(head)));
    children.push_back(Element(Tag("tbody", true), std::move(body)));
  } else {
    for (auto& n : ConvertChildren(el.children, false)) children.push_back(std::move(n));
  }
  std::vector<HNode> out;
  out.push_back(Element(Tag("table", true), std::move(children)));
  return out;
}

std::vector<HNode> HTMLConverter::ConvertImage(const DocEl& el) {
  auto bytes = zip_.Read(el.image_path);
  if (!bytes) return {};
  std::string src = image_ ? image_(el.content_type, base::Base64Encode(*bytes)) : std::string();
  HTag tag = Tag("img", true);
  if (el.has_alt && !el.alt_text.empty()) tag.attrs.emplace_back("alt", el.alt_text);
  tag.attrs.emplace_back("src", std::move(src));
  std::vector<HNode> out;
  out.push_back(Element(std::move(tag)));
  return out;
}

HNode HTMLConverter::ConvertNote(const DocEl& note) {
  std::vector<HNode> children = ConvertChildren(note.children, false);
  std::vector<HNode> arrow;
  arrow.push_back(Text("\u2191"));
  std::vector<HNode> back;
  back.push_back(Text(" "));
  back.push_back(Element(Tag("a", true, {{"href", "#" + note.note_type + "-ref-" + note.note_id}}), std::move(arrow)));
  children.push_back(Element(Tag("p", false), std::move(back)));
  return Element(Tag("li", true, {{"id", note.note_type + "-" + note.note_id}}), std::move(children));
}

}  // namespace

std::vector<HTag> ParagraphPath(const DocEl& p) {
  static const RE2 kHeadingID("^Heading([1-6])$");
  static const RE2 kHeadingName("(?i)^heading ([1-6])$");
  std::string digit;
  if (p.has_style_id && RE2::PartialMatch(p.style_id, kHeadingID, &digit)) return {Tag("h" + digit, true)};
  if (RE2::PartialMatch(p.style_name, kHeadingName, &digit)) return {Tag("h" + digit, true)};
  if ((p.has_style_id && p.style_id == "Heading") || jsutil::EqualFoldASCII(p.style_name, "Heading")) return {Tag("h1", true)};
  for (std::string_view name : {"footnote text", "endnote text", "annotation text", "Footnote", "Endnote"}) {
    if (jsutil::EqualFoldASCII(p.style_name, name)) return {Tag("p", true)};
  }
  if (p.numbering != nullptr) {
    const std::string& text = p.numbering->level;
    int level = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && level >= 0 && level <= 4) {
      std::vector<HTag> path;
      for (int i = 0; i < level; ++i) {
        HTag list = Tag("ul", false);
        list.alts = {"ol"};
        path.push_back(std::move(list));
        path.push_back(Tag("li", false));
      }
      path.push_back(Tag(p.numbering->is_ordered ? "ol" : "ul", false));
      path.push_back(Tag("li", true));
      return path;
    }
  }
  return {Tag("p", true)};
}

std::vector<HNode> SimplifyHTML(const std::vector<HNode>& nodes) { return Collapse(RemoveEmpty(nodes)); }

void WriteHTML(std::string& out, const std::vector<HNode>& nodes) {
  for (const auto& n : nodes) {
    if (n.kind == HNode::kText) {
      EscapeText(out, n.text, false);
      continue;
    }
    if (n.kind == HNode::kKeep) continue;
    out += '<';
    out += n.tag.name;
    for (const auto& [k, v] : n.tag.attrs) {
      out += ' ';
      out += k;
      out += "=\"";
      EscapeText(out, v, true);
      out += '"';
    }
    if (n.children.empty() && IsVoid(n.tag.name)) {
      out += " />";
      continue;
    }
    out += '>';
    WriteHTML(out, n.children);
    out += "</";
    out += n.tag.name;
    out += '>';
  }
}

Result<std::string> DocxToHTML(std::string_view package, const DocxImageFn& image) {
  auto zip = OpenZip(package);
  if (!zip) return std::unexpected(zip.error());

  std::string main_part = "word/document.xml";
  if (auto rels = zip->Read("_rels/.rels")) {
    if (auto tree = ParseXMLTree(*rels)) {
      for (const auto& c : tree->children) {
        if (c.is_text || !AttrOr(&c, "Type").ends_with("/officeDocument")) continue;
        main_part = AttrOr(&c, "Target");
        if (main_part.starts_with('/')) main_part.erase(0, 1);
      }
    }
  }
  auto main_bytes = zip->Read(main_part);
  if (!main_bytes) return std::unexpected(Error(std::string(kNoMainPart)));
  auto tree = ParseXMLTree(*main_bytes);
  if (!tree) return std::unexpected(tree.error());
  const XNode* body = First(&*tree, "w:body");
  if (body == nullptr) return std::unexpected(Error(std::string(kNoBody)));

  auto slash = main_part.rfind('/');
  std::string dir = slash == std::string::npos ? "" : main_part.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? main_part : main_part.substr(slash + 1);
  RelMap rels = ReadRels(*zip, dir + "_rels/" + file + ".rels");
  ContentTypes types = ReadContentTypes(*zip);
  DocxStyles styles = ReadDocxStyles(*zip);
  DocxNumbering numbering = ReadDocxNumbering(*zip, styles);

  DocxReader reader(std::move(rels), types, styles, numbering);
  std::vector<DocEl> doc = reader.ReadAll(body->children);

  std::map<std::string, DocEl, std::less<>> notes;
  for (std::string type : {"footnote", "endnote"}) {
    auto bytes = zip->Read("word/" + type + "s.xml");
    if (!bytes) continue;
    auto notes_tree = ParseXMLTree(*bytes);
    if (!notes_tree) continue;
    DocxReader note_reader(ReadRels(*zip, "word/_rels/" + type + "s.xml.rels"), types, styles, numbering);
    for (const XNode* n : All(*notes_tree, "w:" + type)) {
      std::string t = AttrOr(n, "w:type");
      if (t == "separator" || t == "continuationSeparator") continue;
      DocEl note;
      note.kind = "note";
      note.note_type = type;
      note.note_id = AttrOr(n, "w:id");
      note.children = note_reader.ReadAll(n->children);
      notes.insert_or_assign(type + ":" + note.note_id, std::move(note));
    }
  }

  HTMLConverter converter(image, *zip);
  std::vector<HNode> nodes;
  for (const auto& el : doc)
    for (auto& n : converter.Convert(el, false)) nodes.push_back(std::move(n));
  // References met while converting notes get numbers but no items.
  std::vector<const DocEl*> refs = converter.note_refs;
  std::vector<HNode> items;
  for (const DocEl* ref : refs) {
    auto it = notes.find(ref->note_type + ":" + ref->note_id);
    if (it != notes.end()) items.push_back(converter.ConvertNote(it->second));
  }
  nodes.push_back(Element(Tag("ol", true), std::move(items)));

  std::string out;
  WriteHTML(out, SimplifyHTML(nodes));
  return out;
}

}  // namespace nuvra::office
