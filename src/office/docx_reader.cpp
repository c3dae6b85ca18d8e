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

DocEl Make(std::string_view kind) {
  DocEl el;
  el.kind = kind;
  return el;
}

DocEl TextEl(std::string text) {
  DocEl el = Make("text");
  el.text = std::move(text);
  return el;
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// Replaces the first non-empty text in depth-first document order.
bool ReplaceFirstText(std::vector<DocEl>& list, DocEl& replacement) {
  for (auto& el : list) {
    if (el.kind == "text" && !el.text.empty()) {
      el = std::move(replacement);
      return true;
    }
    if (ReplaceFirstText(el.children, replacement)) return true;
  }
  return false;
}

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

DocRead DocxReader::ReadList(const std::vector<const XNode*>& nodes) {
  DocRead out;
  for (const XNode* n : nodes) {
    DocRead r = Read(*n);
    Append(out.value, std::move(r.value));
    Append(out.extra, std::move(r.extra));
  }
  return out;
}

DocRead DocxReader::ReadList(const std::vector<XNode>& nodes) {
  DocRead out;
  for (const XNode& n : nodes) {
    DocRead r = Read(n);
    Append(out.value, std::move(r.value));
    Append(out.extra, std::move(r.extra));
  }
  return out;
}

std::vector<DocEl> DocxReader::ReadAll(const std::vector<XNode>& nodes) {
  DocRead r = ReadList(nodes);
  Append(r.value, std::move(r.extra));
  return std::move(r.value);
}

DocRead DocxReader::Read(const XNode& node) {
  if (node.is_text) return {};
  const std::string& n = node.name;
  if (n == "w:p") return Paragraph(node);
  if (n == "w:r") return Run(node);
  if (n == "w:t") return Value(TextEl(TextContent(node)));
  if (n == "w:tab") return Value(Make("tab"));
  if (n == "w:br") {
    auto [type, present] = Attr(&node, "w:type");
    DocEl br = Make("break");
    if (!present || type == "textWrapping") {
      br.break_type = "line";
    } else if (type == "page" || type == "column") {
      br.break_type = type;
    } else {
      return {};
    }
    return Value(std::move(br));
  }
  if (n == "w:sym") {
    auto ch = DingbatToUnicode(AttrOr(&node, "w:font"), AttrOr(&node, "w:char"));
    if (!ch) return {};
    return Value(TextEl(std::move(*ch)));
  }
  if (n == "w:softHyphen") return Value(TextEl("\u00AD"));
  if (n == "w:noBreakHyphen") return Value(TextEl("\u2011"));
  if (n == "w:hyperlink") return Hyperlink(node);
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
  if (n == "w:tbl") return Table(node);
  if (n == "w:tr") return Row(node);
  if (n == "w:tc") return Cell(node);
  if (n == "w:sdt") return Sdt(node);
  if (n == "wp:inline" || n == "wp:anchor") return Drawing(node);
  if (n == "v:imagedata") return ImageData(node);
  if (n == "mc:AlternateContent") {
    const XNode* fallback = First(&node, "mc:Fallback");
    if (fallback == nullptr) return {};
    return ReadList(fallback->children);
  }
  if (n == "w:pict") {
    // VML pictures float out of the paragraph that holds them.
    DocRead r = ReadList(node.children);
    Append(r.extra, std::move(r.value));
    r.value.clear();
    return r;
  }
  if (n == "w:ins" || n == "w:smartTag" || n == "w:object" || n == "w:drawing" || n == "w:txbxContent" ||
      n == "v:textbox" || n == "v:shape" || n == "v:group" || n == "v:rect" || n == "v:roundrect") {
    return ReadList(node.children);
  }
  return {};
}

DocRead DocxReader::Paragraph(const XNode& node) {
  const XNode& props = FirstOrEmpty(&node, "w:pPr");
  if (First(First(&props, "w:rPr"), "w:del") != nullptr) {
    // A deleted paragraph mark joins this paragraph's content to the next one.
    for (const auto& c : node.children) carried_.push_back(&c);
    return {};
  }
  std::vector<const XNode*> nodes = std::move(carried_);
  carried_.clear();
  for (const auto& c : node.children) nodes.push_back(&c);

  DocEl p = Make("paragraph");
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

  DocRead r = ReadList(nodes);
  p.children = std::move(r.value);
  DocRead out = Value(std::move(p));
  Append(out.value, std::move(r.extra));
  return out;
}

DocRead DocxReader::Run(const XNode& node) {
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
  DocRead r = ReadList(node.children);
  if (const ComplexField* link = CurrentHyperlink()) {
    DocEl h = Make("hyperlink");
    h.href = link->href;
    h.anchor = link->anchor;
    h.children = std::move(r.value);
    run.children.push_back(std::move(h));
  } else {
    run.children = std::move(r.value);
  }
  DocRead out = Value(std::move(run));
  out.extra = std::move(r.extra);
  return out;
}

DocRead DocxReader::Hyperlink(const XNode& node) {
  DocRead r = ReadList(node.children);
  auto [id, has_id] = Attr(&node, "r:id");
  auto [anchor, has_anchor] = Attr(&node, "w:anchor");
  auto [frame, has_frame] = Attr(&node, "w:tgtFrame");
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
  } else if (has_anchor && !anchor.empty()) {
    h.anchor = anchor;
  } else {
    return r;
  }
  h.children = std::move(r.value);
  DocRead out = Value(std::move(h));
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

DocRead DocxReader::Sdt(const XNode& node) {
  DocRead r = ReadList(FirstOrEmpty(&node, "w:sdtContent").children);
  const XNode* box_pr = First(First(&node, "w:sdtPr"), "wordml:checkbox");
  if (box_pr == nullptr) return r;
  DocEl box = Make("checkbox");
  if (const XNode* checked = First(box_pr, "wordml:checked")) {
    std::string val = AttrOr(checked, "wordml:val");
    box.checked = val != "false" && val != "0";
  }
  if (ReplaceFirstText(r.value, box)) return r;
  DocRead out = Value(std::move(box));
  out.extra = std::move(r.extra);
  return out;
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

DocRead DocxReader::Table(const XNode& node) {
  DocEl table = Make("table");
  StyleRef style = StyleFor(FirstOrEmpty(&node, "w:tblPr"), "w:tblStyle", styles_.table);
  table.style_id = style.id;
  table.style_name = style.name;
  table.has_style_id = style.present;
  DocRead r = ReadList(node.children);
  table.children = CalculateRowSpans(std::move(r.value));
  DocRead out = Value(std::move(table));
  out.extra = std::move(r.extra);
  return out;
}

DocRead DocxReader::Row(const XNode& node) {
  const XNode* tr_pr = First(&node, "w:trPr");
  if (First(tr_pr, "w:del") != nullptr) return {};
  DocEl row = Make("row");
  row.is_header = First(tr_pr, "w:tblHeader") != nullptr;
  DocRead r = ReadList(node.children);
  row.children = std::move(r.value);
  DocRead out = Value(std::move(row));
  out.extra = std::move(r.extra);
  return out;
}

DocRead DocxReader::Cell(const XNode& node) {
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
  DocRead r = ReadList(node.children);
  cell.children = std::move(r.value);
  DocRead out = Value(std::move(cell));
  out.extra = std::move(r.extra);
  return out;
}

}  // namespace nuvra::office
