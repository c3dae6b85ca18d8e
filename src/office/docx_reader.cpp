#include "office/docx_reader.h"

#include <charconv>
#include <map>

#include <re2/re2.h>

namespace nuvra::office {
namespace {

void Append(std::vector<DocEl>& to, std::vector<DocEl>&& from) {
  for (auto& e : from) to.push_back(std::move(e));
}

DocRead Value(DocEl el) {
  DocRead r;
  r.value.push_back(std::move(el));
  return r;
}

DocEl MakeEl(std::string_view kind) {
  DocEl el;
  el.kind = kind;
  return el;
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// Replaces the first non-empty text in depth-first document order. Keeps
// its own stack of (list, next index): the model may nest deeply.
bool ReplaceFirstText(std::vector<DocEl>& list, DocEl& replacement) {
  std::vector<std::pair<std::vector<DocEl>*, size_t>> stack{{&list, 0}};
  while (!stack.empty()) {
    auto& [items, next] = stack.back();
    if (next >= items->size()) {
      stack.pop_back();
      continue;
    }
    DocEl& el = (*items)[next++];
    if (el.kind == "text" && !el.text.empty()) {
      el = std::move(replacement);
      return true;
    }
    if (!el.children.empty()) stack.emplace_back(&el.children, 0);
  }
  return false;
}

// How an element's read nodes become what it reads as.
enum class Shape {
  kList,         // as they are (a list, or a transparent container)
  kParagraph,
  kRun,
  kHyperlink,
  kSdt,
  kTable,
  kRow,
  kCell,
  kPicture,      // VML: everything floats out of the paragraph
};

}  // namespace

bool BoolElement(const XNode* node) {
  if (node == nullptr) return false;
  std::string val = AttrOr(node, "w:val");
  return val != "false" && val != "0";
}

std::string UriToZipEntryName(std::string_view base, std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::string out(base);
  out += '/';
  out += target;
  return out;
}

ComplexField ParseInstr(std::string_view instr, const XNode* fld_char) {
  static const RE2 kHyperlink(R"re(^\s*HYPERLINK\s+(\\l\s+)?(?:"(.*)"|([^\\]\S*)))re");
  static const RE2 kCheckbox(R"re(\s*FORMCHECKBOX\s*)re");
  ComplexField f;
  re2::StringPiece sw, q, b;
  if (RE2::PartialMatch(re2::StringPiece(instr.data(), instr.size()), kHyperlink, &sw, &q, &b)) {
    f.kind = "hyperlink";
    // An unmatched group has no data pointer; a matched empty quote has one.
    std::string target = q.data() != nullptr ? std::string(q) : std::string(b);
    if (sw.data() != nullptr) {
      f.anchor = std::move(target);
    } else {
      f.href = std::move(target);
    }
    return f;
  }
  if (RE2::PartialMatch(re2::StringPiece(instr.data(), instr.size()), kCheckbox)) {
    f.kind = "checkbox";
    const XNode& box = FirstOrEmpty(&FirstOrEmpty(fld_char, "w:ffData"), "w:checkBox");
    if (const XNode* checked = First(&box, "w:checked")) {
      f.checked = BoolElement(checked);
    } else if (const XNode* def = First(&box, "w:default")) {
      f.checked = BoolElement(def);
    }
    return f;
  }
  f.kind = "unknown";
  return f;
}

std::vector<DocEl> CalculateRowSpans(std::vector<DocEl> rows) {
  for (const auto& row : rows) {
    if (row.kind != "row") return rows;
    for (const auto& cell : row.children)
      if (cell.kind != "cell") return rows;
  }
  // Grid column to the cell that started a vertical merge there; pointers
  // stay valid because no vector is resized until the removal below.
  std::map<int64_t, DocEl*> columns;
  for (auto& row : rows) {
    int64_t column = 0;
    for (auto& cell : row.children) {
      auto it = columns.find(column);
      if (cell.v_merge == 1 && it != columns.end()) {
        it->second->row_span += 1;
      } else {
        columns[column] = &cell;
        cell.v_merge = 0;
      }
      column += cell.col_span;
    }
  }
  for (auto& row : rows) std::erase_if(row.children, [](const DocEl& c) { return c.v_merge == 1; });
  return rows;
}

DocxReader::StyleRef DocxReader::StyleFor(const XNode& props, std::string_view element, const StyleMap& map) const {
  StyleRef ref;
  const XNode* el = First(&props, element);
  if (el == nullptr) return ref;
  std::tie(ref.id, ref.present) = Attr(el, "w:val");
  if (ref.present && !ref.id.empty()) {
    if (auto it = map.find(ref.id); it != map.end()) ref.name = it->second.name;
  }
  return ref;
}

std::string DocxReader::Rel(std::string_view id) const {
  auto it = rels_.find(id);
  return it == rels_.end() ? std::string() : it->second;
}

const ComplexField* DocxReader::CurrentHyperlink() const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
    if (it->kind == "hyperlink") return &*it;
  return nullptr;
}

struct DocxReader::Frame {
  Shape shape = Shape::kList;
  const XNode* node = nullptr;      // the element read, for its attributes
  std::span<const XNode> children;  // the nodes read, in order ...
  std::vector<const XNode*> list;   // ... or these, when from_list
  bool from_list = false;
  size_t next = 0;
  DocRead read;  // what the nodes read so far read as
  DocEl el;      // the element being made (paragraph, run, table, row, cell)

  const XNode* Next() {
    if (from_list) return next < list.size() ? list[next++] : nullptr;
    return next < children.size() ? &children[next++] : nullptr;
  }
};

DocEl DocxReader::Make(std::string_view kind) {
  if (++made_ > limit_) exhausted_ = true;
  return MakeEl(kind);
}

DocRead DocxReader::ReadList(const std::vector<const XNode*>& nodes) {
  Frame root;
  root.list = nodes;
  root.from_list = true;
  return Walk(std::move(root));
}

DocRead DocxReader::ReadList(const std::vector<XNode>& nodes) {
  Frame root;
  root.children = nodes;
  return Walk(std::move(root));
}

std::vector<DocEl> DocxReader::ReadAll(const std::vector<XNode>& nodes) {
  DocRead r = ReadList(nodes);
  Append(r.value, std::move(r.extra));
  return std::move(r.value);
}

DocRead DocxReader::Read(const XNode& node) {
  Frame root;
  root.list = {&node};
  root.from_list = true;
  return Walk(std::move(root));
}

DocRead DocxReader::Walk(Frame root) {
  std::vector<Frame> stack;
  stack.push_back(std::move(root));
  for (;;) {
    if (const XNode* n = stack.back().Next()) {
      // Past the element limit nothing more is read: the model only shrinks
      // from here, and the caller learns from exhausted().
      if (exhausted_) continue;
      DocRead r = Enter(*n, stack);
      Append(stack.back().read.value, std::move(r.value));
      Append(stack.back().read.extra, std::move(r.extra));
      continue;
    }
    DocRead done = Finish(stack.back());
    stack.pop_back();
    if (stack.empty()) return done;
    Append(stack.back().read.value, std::move(done.value));
    Append(stack.back().read.extra, std::move(done.extra));
  }
}

DocRead DocxReader::Enter(const XNode& node, std::vector<Frame>& walk) {
  if (node.is_text) return {};
  auto descend = [&](Shape shape, const std::vector<XNode>& children) {
    Frame f;
    f.shape = shape;
    f.node = &node;
    f.children = children;
    walk.push_back(std::move(f));
    return DocRead{};
  };
  const std::string& n = node.name;
  if (n == "w:p") {
    const XNode& props = FirstOrEmpty(&node, "w:pPr");
    if (First(First(&props, "w:rPr"), "w:del") != nullptr) {
      // A deleted paragraph mark joins this paragraph's content to the next one.
      for (const auto& c : node.children) carried_.push_back(&c);
      return {};
    }
    Frame f;
    f.shape = Shape::kParagraph;
    f.node = &node;
    f.from_list = true;
    f.list = std::move(carried_);
    carried_.clear();
    for (const auto& c : node.children) f.list.push_back(&c);

    DocEl& p = f.el = Make("paragraph");
    StyleRef style = StyleFor(props, "w:pStyle", styles_.paragraph);
    p.style_id = style.id;
    p.style_name = style.name;
    p.has_style_id = style.present;
    const XNode& num_pr = FirstOrEmpty(&props, "w:numPr");
    auto [ilvl, has_ilvl] = Attr(First(&num_pr, "w:ilvl"), "w:val");
    auto [num_id, has_num_id] = Attr(First(&num_pr, "w:numId"), "w:val");
    if (has_ilvl && has_num_id) {
      p.numbering = numbering_.FindLevel(num_id, ilvl);
    } else {
      if (p.has_style_id) {
        if (auto it = numbering_.by_p_style.find(p.style_id); it != numbering_.by_p_style.end()) p.numbering = &it->second;
      }
      if (p.numbering == nullptr && has_num_id) p.numbering = numbering_.FindLevel(num_id, "0");
    }
    walk.push_back(std::move(f));
    return {};
  }
  if (n == "w:r") {
    const XNode& props = FirstOrEmpty(&node, "w:rPr");
    DocEl run = Make("run");
    StyleRef style = StyleFor(props, "w:rStyle", styles_.character);
    run.style_id = style.id;
    run.style_name = style.name;
    run.has_style_id = style.present;
    run.vert_align = AttrOr(First(&props, "w:vertAlign"), "w:val");
    run.bold = BoolElement(First(&props, "w:b"));
    run.italic = BoolElement(First(&props, "w:i"));
    run.strike = BoolElement(First(&props, "w:strike"));
    run.all_caps = BoolElement(First(&props, "w:caps"));
    run.small_caps = BoolElement(First(&props, "w:smallCaps"));
    descend(Shape::kRun, node.children);
    walk.back().el = std::move(run);
    return {};
  }
  if (n == "w:t") {
    DocEl t = Make("text");
    t.text = TextContent(node);
    return Value(std::move(t));
  }
  if (n == "w:tab") return Value(Make("tab"));
  if (n == "w:br") {
    auto [type, present] = Attr(&node, "w:type");
    if (present && type != "textWrapping" && type != "page" && type != "column") return {};
    DocEl br = Make("break");
    br.break_type = !present || type == "textWrapping" ? "line" : type;
    return Value(std::move(br));
  }
  if (n == "w:sym") {
    auto ch = DingbatToUnicode(AttrOr(&node, "w:font"), AttrOr(&node, "w:char"));
    if (!ch) return {};
    DocEl t = Make("text");
    t.text = std::move(*ch);
    return Value(std::move(t));
  }
  if (n == "w:softHyphen" || n == "w:noBreakHyphen") {
    DocEl t = Make("text");
    t.text = n == "w:softHyphen" ? "\u00AD" : "\u2011";
    return Value(std::move(t));
  }
  if (n == "w:hyperlink") return descend(Shape::kHyperlink, node.children);
  if (n == "w:instrText") {
    instr_texts_.push_back(TextContent(node));
    return {};
  }
  if (n == "w:fldChar") return FldChar(node);
  if (n == "w:bookmarkStart") {
    std::string name = AttrOr(&node, "w:name");
    if (name == "_GoBack") return {};
    DocEl b = Make("bookmark");
    b.text = std::move(name);
    return Value(std::move(b));
  }
  if (n == "w:footnoteReference" || n == "w:endnoteReference") {
    DocEl ref = Make("noteRef");
    ref.note_type = n == "w:footnoteReference" ? "footnote" : "endnote";
    ref.note_id = AttrOr(&node, "w:id");
    return Value(std::move(ref));
  }
  if (n == "w:tbl") {
    DocEl table = Make("table");
    StyleRef style = StyleFor(FirstOrEmpty(&node, "w:tblPr"), "w:tblStyle", styles_.table);
    table.style_id = style.id;
    table.style_name = style.name;
    table.has_style_id = style.present;
    descend(Shape::kTable, node.children);
    walk.back().el = std::move(table);
    return {};
  }
  if (n == "w:tr") {
    const XNode* tr_pr = First(&node, "w:trPr");
    if (First(tr_pr, "w:del") != nullptr) return {};
    DocEl row = Make("row");
    row.is_header = First(tr_pr, "w:tblHeader") != nullptr;
    descend(Shape::kRow, node.children);
    walk.back().el = std::move(row);
    return {};
  }
  if (n == "w:tc") {
    DocEl cell = Make("cell");
    const XNode* tc_pr = First(&node, "w:tcPr");
    std::string span = AttrOr(First(tc_pr, "w:gridSpan"), "w:val");
    int value = 0;
    if (!span.empty()) {
      auto [end, ec] = std::from_chars(span.data(), span.data() + span.size(), value);
      if (ec == std::errc() && end == span.data() + span.size()) cell.col_span = value;
    }
    if (const XNode* v = First(tc_pr, "w:vMerge")) {
      std::string val = AttrOr(v, "w:val");
      cell.v_merge = (val == "continue" || val.empty()) ? 1 : 0;
    }
    descend(Shape::kCell, node.children);
    walk.back().el = std::move(cell);
    return {};
  }
  if (n == "w:sdt") return descend(Shape::kSdt, FirstOrEmpty(&node, "w:sdtContent").children);
  if (n == "wp:inline" || n == "wp:anchor") return Drawing(node);
  if (n == "v:imagedata") return ImageData(node);
  if (n == "mc:AlternateContent") {
    const XNode* fallback = First(&node, "mc:Fallback");
    if (fallback == nullptr) return {};
    return descend(Shape::kList, fallback->children);
  }
  if (n == "w:pict") return descend(Shape::kPicture, node.children);
  if (n == "w:ins" || n == "w:smartTag" || n == "w:object" || n == "w:drawing" || n == "w:txbxContent" ||
      n == "v:textbox" || n == "v:shape" || n == "v:group" || n == "v:rect" || n == "v:roundrect") {
    return descend(Shape::kList, node.children);
  }
  return {};
}

DocRead DocxReader::Finish(Frame& f) {
  DocRead& r = f.read;
  switch (f.shape) {
    case Shape::kList:
      return std::move(r);
    case Shape::kPicture:
      // VML pictures float out of the paragraph that holds them.
      Append(r.extra, std::move(r.value));
      r.value.clear();
      return std::move(r);
    case Shape::kParagraph: {
      f.el.children = std::move(r.value);
      DocRead out = Value(std::move(f.el));
      Append(out.value, std::move(r.extra));
      return out;
    }
    case Shape::kRun: {
      if (const ComplexField* link = CurrentHyperlink()) {
        DocEl h = Make("hyperlink");
        h.href = link->href;
        h.anchor = link->anchor;
        h.children = std::move(r.value);
        f.el.children.push_back(std::move(h));
      } else {
        f.el.children = std::move(r.value);
      }
      DocRead out = Value(std::move(f.el));
      out.extra = std::move(r.extra);
      return out;
    }
    case Shape::kHyperlink: {
      const XNode& node = *f.node;
      auto [id, has_id] = Attr(&node, "r:id");
      auto [anchor, has_anchor] = Attr(&node, "w:anchor");
      auto [frame, has_frame] = Attr(&node, "w:tgtFrame");
      if (!(has_id && !id.empty()) && !(has_anchor && !anchor.empty())) return std::move(r);
      DocEl h = Make("hyperlink");
      h.target = frame;
      h.has_target = has_frame && !frame.empty();
      if (has_id && !id.empty()) {
        h.href = Rel(id);
        if (has_anchor && !anchor.empty()) {
          if (auto hash = h.href.find('#'); hash != std::string::npos) h.href.erase(hash);
          h.href += '#';
          h.href += anchor;
        }
      } else {
        h.anchor = anchor;
      }
      h.children = std::move(r.value);
      DocRead out = Value(std::move(h));
      out.extra = std::move(r.extra);
      return out;
    }
    case Shape::kSdt: {
      const XNode* box_pr = First(First(f.node, "w:sdtPr"), "wordml:checkbox");
      if (box_pr == nullptr) return std::move(r);
      DocEl box = Make("checkbox");
      if (const XNode* checked = First(box_pr, "wordml:checked")) {
        std::string val = AttrOr(checked, "wordml:val");
        box.checked = val != "false" && val != "0";
      }
      if (ReplaceFirstText(r.value, box)) return std::move(r);
      DocRead out = Value(std::move(box));
      out.extra = std::move(r.extra);
      return out;
    }
    case Shape::kTable:
      f.el.children = CalculateRowSpans(std::move(r.value));
      break;
    case Shape::kRow:
    case Shape::kCell:
      f.el.children = std::move(r.value);
      break;
  }
  DocRead out = Value(std::move(f.el));
  out.extra = std::move(r.extra);
  return out;
}

DocRead DocxReader::FldChar(const XNode& node) {
  std::string type = AttrOr(&node, "w:fldCharType");
  auto parse_top = [this] {
    ComplexField top = std::move(fields_.back());
    fields_.pop_back();
    std::string instr;
    for (const auto& t : instr_texts_) instr += t;
    return ParseInstr(instr, top.kind == "begin" ? top.fld_char : &EmptyNode());
  };
  if (type == "begin") {
    ComplexField f;
    f.kind = "begin";
    f.fld_char = &node;
    fields_.push_back(std::move(f));
    instr_texts_.clear();
    return {};
  }
  if (type == "separate" && !fields_.empty()) {
    fields_.push_back(parse_top());
    return {};
  }
  if (type == "end" && !fields_.empty()) {
    ComplexField f;
    if (fields_.back().kind == "begin") {
      f = parse_top();
    } else {
      f = std::move(fields_.back());
      fields_.pop_back();
    }
    if (f.kind == "checkbox") {
      DocEl box = Make("checkbox");
      box.checked = f.checked;
      return Value(std::move(box));
    }
  }
  return {};
}

DocRead DocxReader::Drawing(const XNode& node) {
  const XNode& doc_pr = FirstOrEmpty(&node, "wp:docPr");
  auto [alt, has_alt] = Attr(&doc_pr, "descr");
  if (IsBlank(alt)) std::tie(alt, has_alt) = Attr(&doc_pr, "title");
  DocRead out;
  for (const XNode* graphic : All(node, "a:graphic"))
    for (const XNode* data : All(*graphic, "a:graphicData"))
      for (const XNode* pic : All(*data, "pic:pic"))
        for (const XNode* fill : All(*pic, "pic:blipFill"))
          for (const XNode* blip : All(*fill, "a:blip")) {
            std::string path;
            if (std::string embed = AttrOr(blip, "r:embed"); !embed.empty()) {
              path = UriToZipEntryName("word", Rel(embed));
            } else if (std::string link = AttrOr(blip, "r:link"); !link.empty()) {
              path = Rel(link);
            } else {
              continue;
            }
            DocEl img = Make("image");
            img.content_type = content_types_.Find(path);
            img.image_path = std::move(path);
            img.alt_text = alt;
            img.has_alt = has_alt;
            std::string click = AttrOr(First(&doc_pr, "a:hlinkClick"), "r:id");
            if (!click.empty()) {
              DocEl h = Make("hyperlink");
              h.href = Rel(click);
              h.children.push_back(std::move(img));
              out.value.push_back(std::move(h));
            } else {
              out.value.push_back(std::move(img));
            }
          }
  return out;
}

DocRead DocxReader::ImageData(const XNode& node) {
  std::string id = AttrOr(&node, "r:id");
  if (id.empty()) return {};
  DocEl img = Make("image");
  img.image_path = UriToZipEntryName("word", Rel(id));
  img.content_type = content_types_.Find(img.image_path);
  std::tie(img.alt_text, img.has_alt) = Attr(&node, "o:title");
  return Value(std::move(img));
}

}  // namespace nuvra::office
