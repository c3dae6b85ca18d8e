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

constexpr std::string_view kOpen = "<a:t>", kClose = "</a:t>";
constexpr std::string_view kParagraphOpen = "<a:p>", kParagraphClose = "</a:p>";
// A run's held-back bytes may begin either closing tag.
static_assert(kParagraphClose.size() == kClose.size());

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

// Finds the first of `patterns` in a stream handed over in pieces: `carry`
// holds the last bytes of the earlier pieces, which may begin a match. Gives
// the offset in `bytes` just past the first match and the pattern's index
// in `which` (and empties the carry), or npos (and keeps the carry for the
// next piece).
size_t FindAcross(std::string& carry, std::string_view bytes, std::initializer_list<std::string_view> patterns,
                  size_t& which) {
  size_t longest = 0;
  for (const std::string_view pattern : patterns) longest = std::max(longest, pattern.size());
  // The earliest match of any pattern in text, found by reading no further
  // than it (every tag sought begins with "<").
  const auto first = [&](std::string_view text, size_t& len) {
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
      size_t i = 0;
      for (const std::string_view pattern : patterns) {
        if (text.substr(at).starts_with(pattern)) {
          len = pattern.size();
          which = i;
          return at;
        }
        ++i;
      }
    }
    return std::string_view::npos;
  };
  size_t len = 0;
  if (!carry.empty()) {
    std::string probe = carry;
    probe.append(bytes.substr(0, longest - 1));
    // A match that begins in the carry ends within the probe; one that
    // begins later is found in the bytes themselves.
    if (const size_t at = first(probe, len); at < carry.size()) {
      const size_t past = at + len - carry.size();
      carry.clear();
      return past;
    }
  }
  if (const size_t at = first(bytes, len); at != std::string_view::npos) {
    carry.clear();
    return at + len;
  }
  const size_t keep = longest - 1;
  if (bytes.size() >= keep) {
    carry.assign(bytes.substr(bytes.size() - keep));
  } else {
    carry.append(bytes);
    if (carry.size() > keep) carry.erase(0, carry.size() - keep);
  }
  return std::string_view::npos;
}

size_t FindAcross(std::string& carry, std::string_view bytes, std::string_view pattern) {
  size_t which = 0;
  return FindAcross(carry, bytes, {pattern}, which);
}

}  // namespace

// The text of one part: the run texts, entities decoded and trimmed, joined
// by one space and made valid UTF-8, stopping once `want` UTF-16 code units
// are kept. What it keeps is a prefix of what the whole part gives.
//
// A run is the shortest text between "<a:t>" and the next "</a:t>". Its
// bytes are gathered up to a piece's length: a short run is taken whole once
// it closes; a long one is decoded piece by piece as its bytes come, always
// cut at the same places whatever the cuts of the stream, and what it gave is
// taken back when the part ends before it closes (a run without its closing
// tag is no run). Once enough is kept within a run, its remaining bytes are
// only searched for the closing tag.
//
// In paragraph form runs are sought only within a paragraph, and a run or
// paragraph that does not close is taken back the same way. A paragraph's
// text is kept from its first character on, white space within it included
// (as far as the kept text can still take it), and cut back to its last
// character when the paragraph closes. Once enough is kept, the open
// paragraph is still kept only if it closes.
class SlideTextReader::Impl {
 public:
  Impl(size_t want, const base::Context* ctx, Form form)
      : want_(want), ctx_(ctx), paragraphs_(form == Form::kParagraphs), done_(want == 0) {}

  bool Feed(std::string_view bytes) {
    if (done_) return false;
    if (!Scanned(bytes.size())) return false;
    while (!bytes.empty() && !done_) {
      switch (state_) {
        case State::kOutside:
          bytes = paragraphs_ ? OutsideParagraph(bytes) : Outside(bytes);
          break;
        case State::kParagraph:
          bytes = InParagraph(bytes);
          break;
        case State::kInside:
          bytes = Inside(bytes);
          break;
        case State::kSeekingClose:
          bytes = SeekClose(bytes);
          break;
        case State::kSeekingParagraphEnd:
          bytes = SeekParagraphEnd(bytes);
          break;
      }
    }
    return !done_;
  }

  void Finish() {
    if (state_ != State::kOutside) {
      if (paragraphs_) {
        text_.resize(paragraph_mark_);
        units_ = paragraph_mark_units_;
      } else {
        text_.resize(mark_);
        units_ = mark_units_;
      }
    }
    state_ = State::kOutside;
    run_ = std::string();
    lit_ = std::string();
    done_ = true;
  }

  const Status& status() const { return status_; }
  size_t units() const { return units_; }
  std::string Take() { return std::move(text_); }

  std::vector<std::string> TakeParagraphs() {
    std::vector<std::string> out;
    out.reserve(ends_.size());
    size_t from = 0;
    for (const size_t end : ends_) {
      out.emplace_back(text_, from, end - from);
      from = end;
    }
    text_ = std::string();
    ends_.clear();
    return out;
  }

 private:
  // kParagraph and kSeekingParagraphEnd only in paragraph form, where
  // kOutside is outside any paragraph.
  enum class State { kOutside, kParagraph, kInside, kSeekingClose, kSeekingParagraphEnd };
  // What a long entity reference read so far may still become: "&" alone,
  // "&#", a numeric reference (optional x, zeros, then digits) or bytes
  // that stand as written.
  enum class RefForm { kAmp, kHash, kZeros, kDigits, kLiteral };

  // In paragraph form the white space after a paragraph's last character
  // does not count: it may yet be cut back.
  bool Full() const { return (paragraphs_ ? trail_units_ : units_) >= want_; }

  bool Scanned(size_t bytes) {
    if (ctx_ == nullptr) return true;
    scanned_ += bytes;
    if (scanned_ < kContextStride) return true;
    scanned_ = 0;
    if (!ctx_->Done()) return true;
    status_ = Fail(ctx_->Err());
    done_ = true;
    return false;
  }

  std::string_view Outside(std::string_view bytes) {
    const size_t past = FindAcross(carry_, bytes, kOpen);
    if (past == std::string_view::npos) return {};
    OpenRun();
    return bytes.substr(past);
  }

  void OpenRun() {
    state_ = State::kInside;
    run_.clear();
    off_ = 0;
    long_ = false;
    in_ref_ = false;
    mark_ = text_.size();
    mark_units_ = units_;
    mark_trail_ = trail_;
    mark_trail_units_ = trail_units_;
    mark_started_ = paragraph_started_;
    mark_space_cut_ = space_cut_;
  }

  // Takes back what the open run gave: it never closed within its paragraph.
  void DropRun() {
    text_.resize(mark_);
    units_ = mark_units_;
    trail_ = mark_trail_;
    trail_units_ = mark_trail_units_;
    paragraph_started_ = mark_started_;
    space_cut_ = mark_space_cut_;
    run_.clear();
    lit_.clear();
    in_ref_ = false;
  }

  std::string_view OutsideParagraph(std::string_view bytes) {
    const size_t past = FindAcross(carry_, bytes, kParagraphOpen);
    if (past == std::string_view::npos) return {};
    state_ = State::kParagraph;
    paragraph_mark_ = trail_ = text_.size();
    paragraph_mark_units_ = trail_units_ = units_;
    paragraph_started_ = false;
    space_cut_ = false;
    return bytes.substr(past);
  }

  std::string_view InParagraph(std::string_view bytes) {
    size_t which = 0;
    const size_t past = FindAcross(carry_, bytes, {kOpen, kParagraphClose}, which);
    if (past == std::string_view::npos) return {};
    if (which == 0) {
      OpenRun();
    } else {
      CloseParagraph();
    }
    return bytes.substr(past);
  }

  // The paragraph closed: its text ends at its last character.
  void CloseParagraph() {
    text_.resize(trail_);
    units_ = trail_units_;
    if (paragraph_started_) ends_.push_back(text_.size());
    paragraph_started_ = false;
    state_ = State::kOutside;
  }

  std::string_view SeekParagraphEnd(std::string_view bytes) {
    if (FindAcross(carry_, bytes, kParagraphClose) == std::string_view::npos) return {};
    CloseParagraph();
    done_ = true;
    return {};
  }

  // Finds the end of the open run, or in paragraph form that of its
  // paragraph if it comes first; `ends_paragraph` tells which.
  size_t FindRunEnd(std::string_view bytes, bool& ends_paragraph) {
    size_t which = 0;
    const size_t past = paragraphs_ ? FindAcross(carry_, bytes, {kClose, kParagraphClose}, which)
                                    : FindAcross(carry_, bytes, kClose);
    ends_paragraph = which == 1;
    return past;
  }

  std::string_view Inside(std::string_view bytes) {
    bool ends_paragraph = false;
    const size_t past = FindRunEnd(bytes, ends_paragraph);
    if (past != std::string_view::npos && ends_paragraph) {
      DropRun();
      CloseParagraph();
      return bytes.substr(past);
    }
    if (past == std::string_view::npos) {
      run_.append(bytes);
      Run(false);
      if (Full()) {
        // Enough is kept; the run still has to close to count.
        state_ = State::kSeekingClose;
        run_.clear();
      } else {
        Compact();
      }
      return {};
    }
    // The closing tag may have begun in bytes already gathered; none of
    // them has been decoded, since the last bytes of the run are held back.
    if (past >= kClose.size()) {
      run_.append(bytes.substr(0, past - kClose.size()));
    } else {
      run_.resize(run_.size() - (kClose.size() - past));
    }
    Run(true);
    run_.clear();
    state_ = paragraphs_ ? State::kParagraph : State::kOutside;
    if (Full()) EnoughKept();
    return bytes.substr(past);
  }

  // A run that filled what is wanted has closed: nothing later is kept, but
  // in paragraph form its paragraph still has to close.
  void EnoughKept() {
    if (paragraphs_) {
      state_ = State::kSeekingParagraphEnd;
    } else {
      state_ = State::kOutside;
      done_ = true;
    }
  }

  std::string_view SeekClose(std::string_view bytes) {
    bool ends_paragraph = false;
    const size_t past = FindRunEnd(bytes, ends_paragraph);
    if (past == std::string_view::npos) return {};
    if (ends_paragraph) {
      // The run that filled what is wanted is none; later ones may give.
      DropRun();
      CloseParagraph();
    } else {
      EnoughKept();
    }
    return bytes.substr(past);
  }

  void Compact() {
    run_.erase(0, off_);
    off_ = 0;
  }

  void Append(std::string_view valid) {
    text_.append(valid);
    units_ += jsutil::Len(valid);
  }

  // Decodes what can be decoded of the gathered run: all of it once it has
  // closed, else the bytes before the last few (which may begin the closing
  // tag).
  void Run(bool closed) {
    if (!long_) {
      if (closed && run_.size() <= kPieceBytes && paragraphs_) {
        ParagraphPiece(DecodeXMLEntities(run_));
        return;
      }
      if (closed && run_.size() <= kPieceBytes) {
        const std::string text = jsutil::TrimJS(DecodeXMLEntities(run_));
        if (text.empty()) return;
        if (!text_.empty()) Append(" ");
        // Separators and run ends fall between whole characters, so each
        // run can be made valid UTF-8 on its own.
        Append(jsutil::DecodeUTF8(text));
        return;
      }
      if (!closed && run_.size() <= kPieceBytes + kClose.size() - 1) return;
      long_ = true;
      started_ = false;
      pending_.clear();
      pending_units_ = 0;
    }
    while (!Full()) {
      if (in_ref_) {
        if (!Reference(closed)) return;
        continue;
      }
      const std::string_view rest = std::string_view(run_).substr(off_);
      if (closed ? rest.empty() : rest.size() <= kPieceBytes + kClose.size() - 1) return;
      // Unless the run is closed and ends within it, the piece has bytes of
      // the run after it.
      size_t end = std::min(rest.size(), kPieceBytes);
      if (end < rest.size()) {
        // Cut before a character's first byte, or behind three stray
        // continuation bytes, which no character takes in.
        for (size_t back = 0; back < 4 && end - back > 1; ++back) {
          if (!IsContinuation(rest[end - back])) {
            end -= back;
            break;
          }
        }
        // Never inside an entity reference: cut before the last "&" when
        // the reference may run on past the cut.
        const size_t amp = rest.substr(0, end).rfind('&');
        if (amp != std::string_view::npos &&
            std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(amp) + 1, rest.begin() + static_cast<std::ptrdiff_t>(end),
                        IsEntityChar)) {
          if (amp == 0) {
            // A reference running past a whole piece is read as it comes.
            in_ref_ = true;
            ref_form_ = RefForm::kAmp;
            ref_hex_ = false;
            ref_zeros_ = 0;
            ref_digits_.clear();
            lit_.clear();
            ++off_;
            continue;
          }
          end = amp;
        }
      }
      Piece(DecodeXMLEntities(rest.substr(0, end)));
      off_ += end;
    }
  }

  // Reads on through a long reference; false when its end is not there yet.
  // A reference holds only reference characters, so none of them can begin
  // the closing tag, and the ";" after one cannot either.
  bool Reference(bool closed) {
    const std::string_view rest = std::string_view(run_).substr(off_);
    size_t n = 0;
    while (n < rest.size() && IsEntityChar(rest[n])) ++n;
    ReferenceBytes(rest.substr(0, n));
    off_ += n;
    if (n == rest.size() && !closed) return false;
    const bool terminated = n < rest.size() && rest[n] == ';';
    if (terminated) ++off_;
    in_ref_ = false;
    EndReference(terminated);
    return true;
  }

  void ReferenceBytes(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      switch (ref_form_) {
        case RefForm::kAmp:
          if (bytes[i] == '#') {
            ref_form_ = RefForm::kHash;
            ++i;
          } else {
            ToLiteral();
          }
          break;
        case RefForm::kHash:
          if (bytes[i] == 'x') {
            ref_hex_ = true;
            ++i;
          }
          ref_form_ = RefForm::kZeros;
          break;
        case RefForm::kZeros:
          while (i < bytes.size() && bytes[i] == '0') ++i, ++ref_zeros_;
          if (i < bytes.size()) ref_form_ = RefForm::kDigits;
          break;
        case RefForm::kDigits:
          ref_digits_ += bytes[i++];
          // Too many digits for a character: the reference stands as written.
          if (ref_digits_.size() > 16) ToLiteral();
          break;
        case RefForm::kLiteral:
          Literal(bytes.substr(i));
          i = bytes.size();
          break;
      }
    }
  }

  void EndReference(bool terminated) {
    if (terminated && (ref_form_ == RefForm::kZeros || ref_form_ == RefForm::kDigits)) {
      // A number padded with zeros decodes as its digits do.
      const std::string digits = !ref_digits_.empty() ? ref_digits_ : ref_zeros_ > 0 ? "0" : "";
      const std::string shortened = std::string(ref_hex_ ? "&#x" : "&#").append(digits).append(";");
      std::string decoded = DecodeXMLEntities(shortened);
      if (decoded != shortened) {
        Piece(decoded);
        return;
      }
    }
    // Not a reference that decodes: its bytes stand as written.
    ToLiteral();
    if (terminated) Literal(";");
    if (!lit_.empty() && !Full()) Piece(lit_);
    lit_.clear();
  }

  // Writes out what the reference so far stands for, as written.
  void ToLiteral() {
    switch (ref_form_) {
      case RefForm::kAmp:
        Literal("&");
        break;
      case RefForm::kHash:
        Literal("&#");
        break;
      case RefForm::kZeros:
      case RefForm::kDigits:
        Literal(ref_hex_ ? "&#x" : "&#");
        LiteralRepeat('0', ref_zeros_);
        Literal(ref_digits_);
        break;
      case RefForm::kLiteral:
        break;
    }
    ref_form_ = RefForm::kLiteral;
  }

  // Bytes of a reference that stands as written, handed on a whole piece
  // at a time.
  void Literal(std::string_view bytes) {
    while (!bytes.empty() && !Full()) {
      const size_t n = std::min(bytes.size(), kPieceBytes - lit_.size());
      lit_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      HandOnWholePiece();
    }
  }

  // The zeros of a padded number, however many.
  void LiteralRepeat(char c, uint64_t count) {
    while (count > 0 && !Full()) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(count, kPieceBytes - lit_.size()));
      lit_.append(n, c);
      count -= n;
      HandOnWholePiece();
    }
  }

  void HandOnWholePiece() {
    if (lit_.size() < kPieceBytes) return;
    Piece(lit_);
    lit_.clear();
  }

  // Decoded bytes of a long run, cut between whole characters: white space
  // at the run's start is dropped, white space inside it is held until a
  // character follows (so the run's end is trimmed).
  void Piece(std::string_view decoded) {
    if (paragraphs_) {
      ParagraphPiece(decoded);
      return;
    }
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

  // Decoded bytes of a run in paragraph form, cut between whole characters.
  void ParagraphPiece(std::string_view decoded) {
    if (!paragraph_started_) {
      const size_t lead = LeadingSpace(decoded);
      if (lead == decoded.size()) return;
      decoded.remove_prefix(lead);
      paragraph_started_ = true;
    }
    const size_t lead = LeadingSpace(decoded);
    ParagraphSpace(decoded.substr(0, lead));
    const std::string core = jsutil::TrimJS(decoded.substr(lead));
    if (core.empty()) return;
    if (!space_cut_) Append(jsutil::DecodeUTF8(core));
    // Space cut short has already filled what is wanted: the kept text ends
    // in it, a character follows.
    trail_ = text_.size();
    trail_units_ = units_;
    if (!space_cut_) ParagraphSpace(decoded.substr(lead + core.size()));
  }

  // White space (valid UTF-8) within a paragraph, kept while the kept text
  // can still take it.
  void ParagraphSpace(std::string_view space) {
    if (space.empty()) return;
    if (units_ >= want_) {
      space_cut_ = true;
      return;
    }
    Append(space);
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
  bool paragraphs_;
  Status status_;
  bool done_;
  size_t scanned_ = 0;
  State state_ = State::kOutside;
  std::string carry_;  // the stream's last bytes, which may begin the tag sought

  std::string text_;
  size_t units_ = 0;
  // The kept text before the open run, to go back to if it never closes.
  size_t mark_ = 0;
  size_t mark_units_ = 0;

  std::string run_;  // the open run's bytes not yet decoded, from off_
  size_t off_ = 0;
  bool long_ = false;     // the open run is read in pieces
  bool started_ = false;  // the long run has given a character
  std::string pending_;
  size_t pending_units_ = 0;

  bool in_ref_ = false;  // a long reference is being read
  RefForm ref_form_ = RefForm::kAmp;
  bool ref_hex_ = false;
  uint64_t ref_zeros_ = 0;
  std::string ref_digits_;  // its digits after the zeros, while they may still decode
  std::string lit_;         // a long reference's bytes, as written, not yet handed on

  // Paragraph form.
  std::vector<size_t> ends_;  // where each kept paragraph's text ends in text_
  size_t paragraph_mark_ = 0;  // text_ before the open paragraph
  size_t paragraph_mark_units_ = 0;
  bool paragraph_started_ = false;  // the open paragraph has given a character
  size_t trail_ = 0;  // text_ up to the open paragraph's last character
  size_t trail_units_ = 0;
  bool space_cut_ = false;  // white space was left out: nothing after it is kept
  // trail_ and the flags before the open run.
  size_t mark_trail_ = 0;
  size_t mark_trail_units_ = 0;
  bool mark_started_ = false;
  bool mark_space_cut_ = false;
};

SlideTextReader::SlideTextReader(size_t max_units, const base::Context* ctx, Form form)
    : impl_(std::make_unique<Impl>(max_units, ctx, form)) {}
SlideTextReader::SlideTextReader(SlideTextReader&&) noexcept = default;
SlideTextReader& SlideTextReader::operator=(SlideTextReader&&) noexcept = default;
SlideTextReader::~SlideTextReader() = default;
bool SlideTextReader::Feed(std::string_view bytes) { return impl_->Feed(bytes); }
void SlideTextReader::Finish() { impl_->Finish(); }
const Status& SlideTextReader::status() const { return impl_->status(); }
size_t SlideTextReader::units() const { return impl_->units(); }
std::string SlideTextReader::Take() { return impl_->Take(); }
std::vector<std::string> SlideTextReader::TakeParagraphs() { return impl_->TakeParagraphs(); }

namespace {

Result<std::vector<std::string>> SlideTexts(std::string_view data, const base::Context* ctx, size_t max_units) {
  auto archive = OpenZip(data);
  if (!archive) return Fail(archive.error());
  std::vector<std::string> texts;
  size_t kept = 0;
  for (const std::string_view pattern : {kSlidePartPattern, kNotesPartPattern}) {
    for (const auto& part : NumberedParts(*archive, pattern)) {
      if (kept >= max_units) return texts;
      if (ctx != nullptr && ctx->Done()) return Fail(ctx->Err());
      // The part is read as it inflates, so a huge slide costs the text kept
      // from it and a chunk, and is read no further than that text needs.
      SlideTextReader reader(max_units - kept, ctx);
      const Status read = archive->ReadChunks(part.name, [&](std::string_view chunk) { return reader.Feed(chunk); });
      if (!reader.status()) return Fail(reader.status().error());
      // A part that cannot be read is left out, even when some of it was.
      if (!read) continue;
      reader.Finish();
      kept += reader.units();
      std::string text = reader.Take();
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
