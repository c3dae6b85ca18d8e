/*
 * Turns a .docx package into an HTML string. DocxToHTML finds the main part through the package
 * relationships, reads the shared tables, and parses the body and the footnote and endnote parts
 * into DocEl models under one parse budget and one element limit. HTMLConverter then walks each
 * model with an explicit stack to build an HNode tree, appending an ordered list of the notes that
 * were referenced. SimplifyHTML drops elements left empty and merges adjacent siblings whose tags
 * match, and WriteHTML serializes the result. ConvertNote relies on note_refs and numbering that
 * only Convert fills.
 */
#include "office/docx_html.h"

#include <charconv>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/base64.h"
#include "jsutil/text.h"
#include "office/zip_archive.h"

namespace nuvra::office {
namespace {

constexpr std::string_view kNoMainPart = "Could not find main document part. Are you sure this is a valid .docx file?";
constexpr std::string_view kNoBody = "Could not find the body element: are you sure this is a docx file?";

// Void elements are written self-closing when childless, and RemoveEmpty keeps them even though
// they have no children.
bool IsVoid(std::string_view name) { return name == "br" || name == "hr" || name == "img" || name == "input"; }

// A fresh tag is never merged into the sibling before it. A non-fresh one fuses with a preceding
// matching element, so two adjacent strong runs become one strong.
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

// A placeholder that counts as content in RemoveEmpty, so an element holding it survives, while
// WriteHTML writes nothing for it.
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

// t is the incoming tag and p the existing one. p's name may equal t's name or any of t's alts.
// Both must have the same number of attributes, and each of t's pairs must appear in p, in any
// order. For example, an incoming ul with the alt ol matches an existing ol.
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

// Appends a node to a list, merging it into the list's last node when their
// tags match (and so on down the merged node's children, in order). Keeps
// its own stack of what is still to append: a list is only appended to once
// everything queued for the lists inside its last node is done, so the
// pointers queued stay valid.
void AppendChild(std::vector<HNode>& list, HNode node) {
  struct Pending {
    std::vector<HNode>* to;
    HNode node;
  };
  std::vector<Pending> pending;
  pending.push_back({&list, std::move(node)});
  while (!pending.empty()) {
    Pending p = std::move(pending.back());
    pending.pop_back();
    std::vector<HNode>& to = *p.to;
    HNode& n = p.node;
    // Only the incoming node's freshness is checked; the existing last node may be fresh and still
    // receive a merge.
    if (!to.empty() && n.kind == HNode::kElement && !n.tag.fresh && to.back().kind == HNode::kElement &&
        Matches(n.tag, to.back().tag)) {
      std::vector<HNode>* into = &to.back().children;
      // The children are pushed in reverse so they pop in document order: with children a and b, b
      // is pushed first and a is appended first.
      for (auto c = n.children.rbegin(); c != n.children.rend(); ++c) pending.push_back({into, std::move(*c)});
      continue;
    }
    to.push_back(std::move(n));
  }
}

// The walks below keep a stack of open elements: the list read, the next
// index, and what the element's children gave so far. With kMove the input
// is taken apart as it is read (and must be owned by the caller).
template <bool kMove>
struct HFrame {
  using List = std::conditional_t<kMove, std::vector<HNode>, const std::vector<HNode>>;
  List* items;
  size_t next = 0;
  // The element whose children are being read; null for the frame of the top-level list.
  std::conditional_t<kMove, HNode, const HNode>* el = nullptr;
  std::vector<HNode> out;
};

// Drops text nodes that are empty and elements whose children all dropped away, working bottom-up
// so that emptiness propagates to the parents.
template <bool kMove>
std::vector<HNode> RemoveEmpty(typename HFrame<kMove>::List& nodes) {
  std::vector<HFrame<kMove>> stack;
  stack.push_back({&nodes, 0, nullptr, {}});
  for (;;) {
    HFrame<kMove>& top = stack.back();
    if (top.next < top.items->size()) {
      auto& n = (*top.items)[top.next++];
      if (n.kind == HNode::kText || n.kind == HNode::kKeep) {
        if (n.kind == HNode::kKeep || !n.text.empty()) {
          if constexpr (kMove) {
            top.out.push_back(std::move(n));
          } else {
            top.out.push_back(n);
          }
        }
      } else {
        stack.push_back({&n.children, 0, &n, {}});
      }
      continue;
    }
    // Moved out before pop_back, because top refers into the stack and dangles once the frame is
    // popped.
    HFrame<kMove> done = std::move(top);
    stack.pop_back();
    if (stack.empty()) return std::move(done.out);
    // For example, a strong holding only empty text vanishes along with its parent if that was its
    // only content, while a childless br stays.
    if (done.out.empty() && !IsVoid(done.el->tag.name)) continue;
    if constexpr (kMove) {
      stack.back().out.push_back(Element(std::move(done.el->tag), std::move(done.out)));
      std::vector<HNode>().swap(*done.items);  // its nodes were moved out: free the shells
    } else {
      stack.back().out.push_back(Element(done.el->tag, std::move(done.out)));
    }
  }
}

// Takes the list apart; the result merges adjacent mergeable siblings at
// every depth.
std::vector<HNode> Collapse(std::vector<HNode>& nodes) {
  std::vector<HFrame<true>> stack;
  stack.push_back({&nodes, 0, nullptr, {}});
  for (;;) {
    HFrame<true>& top = stack.back();
    if (top.next < top.items->size()) {
      HNode& n = (*top.items)[top.next++];
      if (n.kind == HNode::kElement) {
        stack.push_back({&n.children, 0, &n, {}});
      } else {
        // Text and Keep nodes never merge, because AppendChild merges elements only.
        AppendChild(top.out, std::move(n));
      }
      continue;
    }
    HFrame<true> done = std::move(top);
    stack.pop_back();
    if (stack.empty()) return std::move(done.out);
    // The element is rebuilt from its already-collapsed children and then offered to the parent's
    // list. For example, sibling strong("a") and strong("b") become strong("a","b").
    AppendChild(stack.back().out, Element(std::move(done.el->tag), std::move(done.out)));
    std::vector<HNode>().swap(*done.items);
  }
}

// A double quote is escaped only in attribute values, which WriteHTML always encloses in double
// quotes.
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

  // The HTML of a list of elements, in document order. Keeps its own stack
  // of open elements: the model may nest deeply.
  std::vector<HNode> Convert(const std::vector<DocEl>& els, bool header);
  HNode ConvertNote(const DocEl& note);
  // Every noteRef met, in order, across Convert and ConvertNote calls. These pointers point into
  // the models that were converted, so those models must outlive any use of the pointers.
  std::vector<const DocEl*> note_refs;

 private:
  // One open element: its children read so far. A table sorts its
  // children's HTML into head and body rows.
  struct Open {
    const DocEl* el;  // nullptr for the list converted
    bool header;
    size_t next = 0;
    // The number of leading table children marked is_header; their HTML collects in head rather
    // than out.
    size_t header_rows = 0;
    std::vector<HNode> out, head;
  };
  static bool HasContent(const DocEl& el);
  // The HTML of an element without children to convert.
  std::vector<HNode> Leaf(const DocEl& el);
  // The HTML of an element once its children are converted.
  static std::vector<HNode> Close(Open& open);
  std::vector<HNode> ConvertImage(const DocEl& el);

  const DocxImageFn& image_;
  ZipArchive& zip_;
  // The number given to the next noteRef, starting at 1 and shared by all conversions made by this
  // converter.
  int next_note_ = 1;
};

// These kinds are pushed on the stack and wrapped by Close once their children are done; every
// other kind goes through Leaf.
bool HTMLConverter::HasContent(const DocEl& el) {
  const std::string& k = el.kind;
  return k == "paragraph" || k == "run" || k == "hyperlink" || k == "table" || k == "row" || k == "cell";
}

std::vector<HNode> HTMLConverter::Convert(const std::vector<DocEl>& els, bool header) {
  std::vector<Open> stack;
  stack.push_back({nullptr, header, 0, 0, {}, {}});
  const std::vector<DocEl>* items = &els;
  for (;;) {
    Open& top = stack.back();
    // Recomputed on every pass because the top frame changes; the frame's el pointer stays valid
    // while the stack vector grows.
    items = top.el == nullptr ? &els : &top.el->children;
    if (top.next < items->size()) {
      const size_t i = top.next++;
      const DocEl& child = (*items)[i];
      // A table's first rows marked as header rows are header cells.
      const bool child_header = top.el != nullptr && top.el->kind == "table" ? i < top.header_rows : top.header;
      if (HasContent(child)) {
        Open open{&child, child_header, 0, 0, {}, {}};
        if (child.kind == "table") {
          while (open.header_rows < child.children.size() && child.children[open.header_rows].is_header) ++open.header_rows;
        } else if (child.kind == "row" || child.kind == "cell") {
          // Keeps empty rows and cells through RemoveEmpty, so the table's grid stays intact.
          open.out.push_back(Keep());
        }
        stack.push_back(std::move(open));
        continue;
      }
      std::vector<HNode> leaf = Leaf(child);
      std::vector<HNode>& to = child_header && top.el != nullptr && top.el->kind == "table" ? top.head : top.out;
      for (auto& n : leaf) to.push_back(std::move(n));
      continue;
    }
    Open done = std::move(top);
    stack.pop_back();
    if (stack.empty()) return std::move(done.out);
    std::vector<HNode> html = Close(done);
    Open& parent = stack.back();
    // parent.next was advanced when this child was opened, so next - 1 is that child's index.
    const bool into_head = parent.el != nullptr && parent.el->kind == "table" && parent.next - 1 < parent.header_rows;
    std::vector<HNode>& to = into_head ? parent.head : parent.out;
    for (auto& n : html) to.push_back(std::move(n));
  }
}

std::vector<HNode> HTMLConverter::Close(Open& open) {
  const DocEl& el = *open.el;
  const std::string& k = el.kind;
  std::vector<HNode> content = std::move(open.out);
  auto wrap = [&content](HTag tag) {
    std::vector<HNode> wrapped;
    wrapped.push_back(Element(std::move(tag), std::move(content)));
    content = std::move(wrapped);
  };
  if (k == "paragraph") {
    std::vector<HTag> path = ParagraphPath(el);
    // The path runs from outermost to innermost; wrapping in reverse leaves the first tag
    // outermost, for example ul>li>ol>li>content for a level-1 item.
    for (auto it = path.rbegin(); it != path.rend(); ++it) wrap(std::move(*it));
  } else if (k == "run") {
    // Each wrap encloses the previous one, so s ends up innermost and strong outermost. Bold
    // together with the Strong style wraps strong twice.
    if (el.strike) wrap(Tag("s", false));
    if (el.vert_align == "subscript") wrap(Tag("sub", false));
    if (el.vert_align == "superscript") wrap(Tag("sup", false));
    if (el.italic) wrap(Tag("em", false));
    if (el.bold) wrap(Tag("strong", false));
    if (jsutil::EqualFoldASCII(el.style_name, "Strong")) wrap(Tag("strong", false));
  } else if (k == "hyperlink") {
    // An anchor takes precedence over href. When the target is not allowed, the content is left
    // unwrapped and stays as plain text.
    std::string href = el.anchor.empty() ? el.href : "#" + el.anchor;
    if (SafeHref(href)) {
      HTag tag = Tag("a", false, {{"href", href}});
      if (el.has_target) tag.attrs.emplace_back("target", el.target);
      wrap(std::move(tag));
    }
  } else if (k == "table") {
    std::vector<HNode> children;
    // The Keep keeps a table without rows. thead and tbody are added only when header rows exist;
    // otherwise the rows sit directly in the table.
    children.push_back(Keep());
    if (open.header_rows > 0) {
      children.push_back(Element(Tag("thead", true), std::move(open.head)));
      children.push_back(Element(Tag("tbody", true), std::move(content)));
    } else {
      for (auto& n : content) children.push_back(std::move(n));
    }
    content.clear();
    content.push_back(Element(Tag("table", true), std::move(children)));
  } else if (k == "row") {
    wrap(Tag("tr", true));
  } else if (k == "cell") {
    HTag tag = Tag(open.header ? "th" : "td", true);
    // colspan and rowspan are written only when they differ from 1.
    if (el.col_span != 1) tag.attrs.emplace_back("colspan", std::to_string(el.col_span));
    if (el.row_span != 1) tag.attrs.emplace_back("rowspan", std::to_string(el.row_span));
    wrap(std::move(tag));
  }
  return content;
}

std::vector<HNode> HTMLConverter::Leaf(const DocEl& el) {
  const std::string& k = el.kind;
  std::vector<HNode> out;
  if (k == "text") {
    out.push_back(Text(el.text));
  } else if (k == "tab") {
    out.push_back(Text("\t"));
  } else if (k == "break") {
    // Only line breaks give a br; any other break type produces nothing.
    if (el.break_type == "line") out.push_back(Element(Tag("br", true)));
  } else if (k == "bookmark") {
    std::vector<HNode> keep;
    keep.push_back(Keep());
    // The Keep stops RemoveEmpty from dropping this otherwise empty anchor.
    out.push_back(Element(Tag("a", true, {{"id", el.text}}), std::move(keep)));
  } else if (k == "checkbox") {
    HTag tag = Tag("input", true, {{"type", "checkbox"}});
    if (el.checked) tag.attrs.emplace_back("checked", "checked");
    out.push_back(Element(std::move(tag)));
  } else if (k == "noteRef") {
    // The label is [n] and links to the note's li id, while the reference's own id is the target
    // of the note's back link.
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
  }
  return out;
}

std::vector<HNode> HTMLConverter::ConvertImage(const DocEl& el) {
  // A missing image part gives no node. Without an image callback, src is written empty.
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

// The note's li has the id that its reference links to. The back-link p is not fresh, so
// AppendChild may merge it into the note's last paragraph when that is a p without attributes,
// putting the arrow at the end of that paragraph.
HNode HTMLConverter::ConvertNote(const DocEl& note) {
  std::vector<HNode> children = Convert(note.children, false);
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
  // Style id Heading1 to Heading6 maps to h1 to h6, then a name such as "heading 3" in any case,
  // then a plain "Heading" maps to h1.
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
    // The level must be a whole decimal from 0 to 4. A level "2" gives two outer ul/li pairs, then
    // the list and the item; a level "5" or "1a" falls back to p.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && level >= 0 && level <= 4) {
      std::vector<HTag> path;
      for (int i = 0; i < level; ++i) {
        HTag list = Tag("ul", false);
        // The outer levels accept ul or ol, so a deeper item joins whatever list precedes it.
        list.alts = {"ol"};
        path.push_back(std::move(list));
        path.push_back(Tag("li", false));
      }
      path.push_back(Tag(p.numbering->is_ordered ? "ol" : "ul", false));
      // The list tags are not fresh, so consecutive items share one list, but each fresh li gives
      // a separate item.
      path.push_back(Tag("li", true));
      return path;
    }
  }
  return {Tag("p", true)};
}

// The const overload copies the input while removing empty nodes; the rvalue overload below takes
// the input apart.
std::vector<HNode> SimplifyHTML(const std::vector<HNode>& nodes) {
  std::vector<HNode> kept = RemoveEmpty<false>(nodes);
  return Collapse(kept);
}

std::vector<HNode> SimplifyHTML(std::vector<HNode>&& nodes) {
  std::vector<HNode> kept = RemoveEmpty<true>(nodes);
  // Frees the input, whose nodes are now moved-out shells.
  nodes = {};
  return Collapse(kept);
}

void WriteHTML(std::string& out, const std::vector<HNode>& nodes) {
  // Open elements: the list written, the next index, and the element whose
  // end tag follows its children.
  struct Open {
    const std::vector<HNode>* items;
    size_t next;
    const HNode* el;
  };
  std::vector<Open> stack{{&nodes, 0, nullptr}};
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next >= top.items->size()) {
      if (top.el != nullptr) {
        out += "</";
        out += top.el->tag.name;
        out += '>';
      }
      stack.pop_back();
      continue;
    }
    const HNode& n = (*top.items)[top.next++];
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
    // A childless void element is written as self-closing; a childless non-void element gets both
    // an open and a close tag.
    if (n.children.empty() && IsVoid(n.tag.name)) {
      out += " />";
      continue;
    }
    out += '>';
    stack.push_back({&n.children, 0, &n});
  }
}

Result<std::string> DocxToHTML(std::string_view package, const DocxImageFn& image) {
  auto zip = OpenZip(package);
  if (!zip) return std::unexpected(zip.error());

  std::string main_part = "word/document.xml";
  // Every relationship whose Type ends in /officeDocument replaces main_part, so the last one
  // wins. The leading slash is stripped to form a zip path. Rels that are missing or do not parse
  // leave the default.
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

  // The package tables first: their trees are gone before the document's
  // own are built.
  auto slash = main_part.rfind('/');
  // For "word/document.xml", dir is "word/" and the part's rels are read from
  // "word/_rels/document.xml.rels".
  std::string dir = slash == std::string::npos ? "" : main_part.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? main_part : main_part.substr(slash + 1);
  RelMap rels = ReadRels(*zip, dir + "_rels/" + file + ".rels");
  ContentTypes types = ReadContentTypes(*zip);
  DocxStyles styles = ReadDocxStyles(*zip);
  DocxNumbering numbering = ReadDocxNumbering(*zip, styles);

  // The main part and the notes parts draw on one budget, and their models
  // on one element limit.
  XMLTreeBudget budget;
  auto tree = ParseXMLTree(*main_bytes, &budget);
  if (!tree) return std::unexpected(tree.error());
  // The bytes are released once the tree is built from them.
  main_bytes = std::string();
  const XNode* body = First(&*tree, "w:body");
  if (body == nullptr) return std::unexpected(Error(std::string(kNoBody)));
  auto too_many_elements = [] { return Fail(fmt::format("Document has more than {} elements", kMaxDocElements)); };

  DocxReader reader(std::move(rels), types, styles, numbering);
  std::vector<DocEl> doc = reader.ReadAll(body->children);
  if (reader.exhausted()) return too_many_elements();
  uint64_t elements = reader.elements();
  *tree = XNode();  // the model holds what is needed from here on

  std::map<std::string, DocEl, std::less<>> notes;
  for (std::string type : {"footnote", "endnote"}) {
    auto bytes = zip->Read("word/" + type + "s.xml");
    if (!bytes) continue;
    auto notes_tree = ParseXMLTree(*bytes, &budget);
    // A notes part that does not parse is left out, unless it is the
    // document's size that stopped it.
    if (!notes_tree && budget.exceeded) return std::unexpected(notes_tree.error());
    if (!notes_tree) continue;
    DocxReader note_reader(ReadRels(*zip, "word/_rels/" + type + "s.xml.rels"), types, styles, numbering);
    // Caps the notes at what the main part left of kMaxDocElements, so the total across all parts
    // stays within it.
    note_reader.LimitElements(kMaxDocElements - elements);
    for (const XNode* n : All(*notes_tree, "w:" + type)) {
      std::string t = AttrOr(n, "w:type");
      // Separator notes hold no content and are skipped.
      if (t == "separator" || t == "continuationSeparator") continue;
      DocEl note;
      note.kind = "note";
      note.note_type = type;
      note.note_id = AttrOr(n, "w:id");
      note.children = note_reader.ReadAll(n->children);
      // A later note with the same type and id replaces the earlier one.
      notes.insert_or_assign(type + ":" + note.note_id, std::move(note));
    }
    if (note_reader.exhausted()) return too_many_elements();
    elements += note_reader.elements();
  }

  HTMLConverter converter(image, *zip);
  std::vector<HNode> nodes = converter.Convert(doc, false);
  // References met while converting notes get numbers but no items.
  std::vector<const DocEl*> refs = converter.note_refs;
  std::vector<HNode> items;
  for (const DocEl* ref : refs) {
    auto it = notes.find(ref->note_type + ":" + ref->note_id);
    if (it != notes.end()) items.push_back(converter.ConvertNote(it->second));
  }
  // The ol is always appended; RemoveEmpty drops it when no items were made, since ol is not void.
  nodes.push_back(Element(Tag("ol", true), std::move(items)));
  // The models are released before HTML is simplified and written; note_refs must not be read
  // after this.
  doc = {};
  notes.clear();

  std::string out;
  WriteHTML(out, SimplifyHTML(std::move(nodes)));
  return out;
}

}  // namespace nuvra::office
