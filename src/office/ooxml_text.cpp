#include "office/ooxml_text.h"

#include <algorithm>
#include <limits>

#include "jsutil/text.h"
#include "jsutil/utf8.h"
#include "office/ooxml_package.h"
#include "office/xml_tokenizer.h"
#include "office/zip_archive.h"

namespace nuvra::office {
namespace {

bool InWordprocessingML(const XMLName& n) { return n.space.find("wordprocessingml") != std::string_view::npos; }

// Elements whose whole content stays out of the text.
bool SkipsContent(const XMLName& n) {
  const std::string_view l = n.local;
  switch (l.size()) {
    case 3:
      return l == "rPr" || l == "pPr" || (l == "del" && InWordprocessingML(n));
    case 4:
      return l == "tcPr" || l == "trPr";
    case 5:
      return l == "tblPr";
    case 6:
      return l == "sectPr" || l == "Choice";
    case 7:
      return l == "delText";
    case 9:
      return l == "instrText";
    case 10:
      return l == "endnoteRef";
    case 11:
      return l == "footnoteRef";
    default:
      return false;
  }
}

// A run's text is read in pieces of about this many bytes when it is long,
// so that no more of it is decoded than the kept text needs.
constexpr size_t kPieceBytes = size_t{1} << 16;
// How often (in bytes scanned) a long read looks at its context.
constexpr size_t kContextStride = size_t{1} << 20;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters that may follow "&" in an entity reference before its ";".
bool IsEntityChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#';
}

// Leading script white space of text, in bytes (whole characters only).
size_t LeadingSpace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const jsutil::CodePoint cp = jsutil::DecodeAt(text, i);
    if (!cp.Valid() || !jsutil::IsJSSpace(cp.value)) break;
    i += cp.length;
  }
  return i;
}

// Gathers the text of one part: the run texts, entities decoded and trimmed,
// joined by one space and made valid UTF-8, stopping once `want` UTF-16 code
// units are kept. What it keeps is a prefix of what the whole part gives.
class PartCollector {
 public:
  PartCollector(size_t want, const base::Context* ctx) : want_(want), ctx_(ctx) {}

  // Reads the part's runs in order, stopping once enough is kept.
  Status Read(std::string_view xml) {
    static constexpr std::string_view kOpen = "<a:t>", kClose = "</a:t>";
    size_t from = 0;
    while (!Full()) {
      const size_t open = xml.find(kOpen, from);
      if (open == std::string_view::npos) break;
      const size_t close = xml.find(kClose, open + kOpen.size());
      // Without a closing tag after it, no later opening tag has one either.
      if (close == std::string_view::npos) break;
      if (auto s = Scanned(close + kClose.size() - from); !s) return s;
      if (auto s = Run(xml.substr(open + kOpen.size(), close - open - kOpen.size())); !s) return s;
      from = close + kClose.size();
    }
    return {};
  }

  bool Full() const { return units_ >= want_; }
  size_t units() const { return units_; }
  std::string Take() { return std::move(text_); }

 private:
  Status Scanned(size_t bytes) {
    scanned_ += bytes;
    if (ctx_ == nullptr || scanned_ < kContextStride) return {};
    scanned_ = 0;
    if (ctx_->Done()) return Fail(ctx_->Err());
    return {};
  }

  void Append(std::string_view valid) {
    text_.append(valid);
    units_ += jsutil::Len(valid);
  }

  // One run's captured bytes.
  Status Run(std::string_view raw) {
    if (raw.size() <= kPieceBytes) {
      const std::string text = jsutil::TrimJS(DecodeXMLEntities(raw));
      if (text.empty()) return {};
      if (!text_.empty()) Append(" ");
      // Separators and run ends fall between whole characters, so each run
      // can be made valid UTF-8 on its own.
      Append(jsutil::DecodeUTF8(text));
      return {};
    }
    started_ = false;
    pending_.clear();
    pending_units_ = 0;
    size_t pos = 0;
    while (pos < raw.size() && !Full()) {
      if (auto s = Scanned(kPieceBytes); !s) return s;
      size_t end = std::min(raw.size(), pos + kPieceBytes);
      if (end < raw.size()) {
        // Cut before a character's first byte, or behind three stray
        // continuation bytes, which no character takes in.
        for (size_t back = 0; back < 4 && end - back > pos + 1; ++back) {
          if (!IsContinuation(raw[end - back])) {
            end -= back;
            break;
          }
        }
        // Never inside an entity reference: cut before the last "&" when
        // the reference may run on past the cut.
        const size_t amp = raw.substr(pos, end - pos).rfind('&');
        if (amp != std::string_view::npos) {
          const size_t at = pos + amp;
          size_t stop = at + 1;
          while (stop < raw.size() && IsEntityChar(raw[stop])) ++stop;
          if (stop >= end) {
            if (at > pos) {
              end = at;
            } else if (stop - at <= 64) {
              end = stop < raw.size() && raw[stop] == ';' ? stop + 1 : stop;
            } else {
              // A reference this long decodes to itself unless it is a
              // number padded with zeros; either way it is read alone.
              if (auto s = LongReference(raw.substr(at, stop - at), stop < raw.size() && raw[stop] == ';'); !s) return s;
              pos = stop < raw.size() && raw[stop] == ';' ? stop + 1 : stop;
              continue;
            }
          }
        }
      }
      Piece(DecodeXMLEntities(raw.substr(pos, end - pos)));
      pos = end;
    }
    return {};
  }

  // "&" and a long run of reference characters, with its ";" when it has one.
  Status LongReference(std::string_view ref, bool terminated) {
    if (terminated && ref.size() > 2 && ref[1] == '#') {
      const bool hex = ref[2] == 'x';
      std::string_view digits = ref.substr(hex ? 3 : 2);
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      if (digits.size() <= 16) {
        const std::string shortened = std::string(hex ? "&#x" : "&#").append(digits).append(";");
        std::string decoded = DecodeXMLEntities(shortened);
        if (decoded != shortened) {
          Piece(decoded);
          return {};
        }
      }
    }
    // Not a reference that decodes: its bytes stand as written.
    if (terminated) ref = std::string_view(ref.data(), ref.size() + 1);
    for (size_t i = 0; i < ref.size() && !Full(); i += kPieceBytes) {
      if (auto s = Scanned(kPieceBytes); !s) return s;
      Piece(std::string(ref.substr(i, kPieceBytes)));
    }
    return {};
  }

  // Decoded bytes of a long run, cut between whole characters: white space
  // at the run's start is dropped, white space inside it is held until a
  // character follows (so the run's end is trimmed).
  void Piece(std::string_view decoded) {
    size_t lead = 0;
    if (!started_) {
      lead = LeadingSpace(decoded);
      if (lead == decoded.size()) return;
    }
    const std::string core = jsutil::TrimJS(decoded.substr(lead));
    if (core.empty()) {
      Hold(decoded);
      return;
    }
    const size_t core_at = lead + LeadingSpace(decoded.substr(lead));
    if (!started_) {
      started_ = true;
      if (!text_.empty()) Append(" ");
    } else {
      Hold(decoded.substr(0, core_at));
      Append(pending_);
      pending_.clear();
      pending_units_ = 0;
      // Held space cut short has already filled what is wanted.
      if (Full()) return;
    }
    Append(jsutil::DecodeUTF8(core));
    Hold(decoded.substr(core_at + core.size()));
  }

  // White space (valid UTF-8) held for the run's next character; no more of
  // it than the kept text could still take.
  void Hold(std::string_view space) {
    if (space.empty() || units_ + pending_units_ >= want_) return;
    pending_.append(space);
    pending_units_ += jsutil::Len(space);
  }

  size_t want_;
  const base::Context* ctx_;
  std::string text_;
  size_t units_ = 0;
  size_t scanned_ = 0;
  bool started_ = false;  // the long run has given a character
  std::string pending_;
  size_t pending_units_ = 0;
};

Result<std::vector<std::string>> SlideTexts(std::string_view data, const base::Context* ctx, size_t max_units) {
  auto archive = OpenZip(data);
  if (!archive) return Fail(archive.error());
  std::vector<std::string> texts;
  size_t kept = 0;
  for (const std::string_view pattern : {kSlidePartPattern, kNotesPartPattern}) {
    for (const auto& part : NumberedParts(*archive, pattern)) {
      if (kept >= max_units) return texts;
      if (ctx != nullptr && ctx->Done()) return Fail(ctx->Err());
      auto xml = archive->Read(part.name);
      if (!xml) continue;
      PartCollector collector(max_units - kept, ctx);
      if (auto s = collector.Read(*xml); !s) return Fail(s.error());
      kept += collector.units();
      std::string text = collector.Take();
      if (!text.empty()) texts.push_back(std::move(text));
    }
  }
  return texts;
}

// How many tokens a Word document is read between looks at the context.
constexpr uint32_t kTokensPerContextCheck = 1 << 16;

Result<std::string> WordText(std::string_view data, const base::Context* ctx) {
  auto archive = OpenZip(data);
  if (!archive) return Fail(archive.error());
  auto xml = MainDocumentXML(*archive);
  if (!xml) return Fail(xml.error());

  XMLTokenizer t(*xml);
  XMLToken tok;
  std::string out;
  out.reserve(xml->size() / 8);
  size_t skip = 0;
  bool in_text = false;
  for (uint32_t tokens = 0;; ++tokens) {
    if (ctx != nullptr && tokens % kTokensPerContextCheck == 0 && ctx->Done()) return Fail(ctx->Err());
    auto r = t.Next(tok);
    if (!r) return Fail(r.error());
    if (!*r) break;
    switch (tok.kind) {
      case XMLTokenKind::kStartElement: {
        if (skip > 0) {
          ++skip;
          break;
        }
        const std::string_view l = tok.name.local;
        if (l == "t") {
          in_text = true;
        } else if (l == "tab") {
          if (InWordprocessingML(tok.name)) out += '\t';
        } else if (l == "softHyphen") {
          out += "\u00AD";
        } else if (l == "noBreakHyphen") {
          out += "\u2011";
        } else if (SkipsContent(tok.name)) {
          skip = 1;
        }
        break;
      }
      case XMLTokenKind::kEndElement:
        if (skip > 0) {
          --skip;
        } else if (tok.name.local == "p" && InWordprocessingML(tok.name)) {
          out += "\n\n";
        } else if (tok.name.local == "t") {
          in_text = false;
        }
        break;
      case XMLTokenKind::kCharData:
        if (in_text && skip == 0) out.append(tok.text);
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace

Result<std::string> DocxRawText(std::string_view data) { return WordText(data, nullptr); }

Result<std::string> DocxRawText(std::string_view data, const base::Context& ctx) { return WordText(data, &ctx); }

Result<std::vector<std::string>> PptxText(std::string_view data) {
  return SlideTexts(data, nullptr, std::numeric_limits<size_t>::max());
}

Result<std::vector<std::string>> PptxText(std::string_view data, const base::Context& ctx, size_t max_units) {
  return SlideTexts(data, &ctx, max_units);
}

}  // namespace nuvra::office
