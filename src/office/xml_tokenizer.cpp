#include "office/xml_tokenizer.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "jsutil/text.h"
#include "jsutil/utf8.h"

namespace nuvra::office {
namespace {

constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

// Bytes of text that need no attention: printable ASCII other than the
// markup characters, tab and line feed.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['<'] = t['&'] = false;
  t['\t'] = t['\n'] = true;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

// Bytes that may appear in a name: ASCII letters, digits, _ : . - and every
// byte of a non-ASCII character (checked as UTF-8 where it is read).
constexpr std::array<bool, 256> MakeNameTable() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['_'] = t[':'] = t['.'] = t['-'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kNameByte = MakeNameTable();

inline bool IsNameByte(unsigned char c) { return kNameByte[c]; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool InCharRange(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of a quoted pseudo-attribute in an XML declaration, or empty.
std::string_view DeclarationParam(std::string_view body, std::string_view param) {
  const size_t at = body.find(param);
  if (at == std::string_view::npos) return {};
  std::string_view v = body.substr(at + param.size());
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  if (v.empty() || v.front() != '=') return {};
  v.remove_prefix(1);
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  if (v.empty() || (v.front() != '"' && v.front() != '\'')) return {};
  const char q = v.front();
  v.remove_prefix(1);
  const size_t close = v.find(q);
  return close == std::string_view::npos ? std::string_view{} : v.substr(0, close);
}

}  // namespace

XMLTokenizer::XMLTokenizer(std::string_view data, Options options) : data_(data), options_(options) {
  if (data_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // a UTF-8 byte order mark
}

std::unexpected<Error> XMLTokenizer::SyntaxError(std::string_view message) const {
  const size_t upto = std::min(pos_, data_.size());
  size_t line = 1;
  for (const char* p = data_.data(); (p = static_cast<const char*>(std::memchr(p, '\n', data_.data() + upto - p))); ++p) {
    ++line;
  }
  return Fail(Error::Corruption(fmt::format("XML syntax error on line {}: {}", line, message)));
}

void XMLTokenizer::SkipSpace() {
  const size_t size = data_.size();
  const char* d = data_.data();
  while (pos_ < size && IsSpace(d[pos_])) ++pos_;
}

std::string_view XMLTokenizer::Name() {
  if (pos_ < data_.size()) {
    const auto c = static_cast<unsigned char>(data_[pos_]);
    // A name does not start with a digit, '.' or '-'.
    if (!IsNameByte(c) || (c >= '0' && c <= '9') || c == '.' || c == '-') return {};
  }
  return NameChars();
}

std::string_view XMLTokenizer::NameChars() {
  const size_t start = pos_;
  // Non-ASCII name characters must be well-formed UTF-8; a stray byte ends
  // the name, so names handed out are always valid text.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data_.data());
  const size_t size = data_.size();
  while (pos_ < size) {
    const unsigned char c = bytes[pos_];
    if (c < 0x80) {
      if (!kNameByte[c]) break;
      ++pos_;
      continue;
    }
    const jsutil::CodePoint cp = jsutil::DecodeAt(bytes + pos_, bytes + size);
    if (!cp.Valid()) break;
    pos_ += cp.length;
  }
  return data_.substr(start, pos_ - start);
}

std::string_view XMLTokenizer::Intern(std::string_view uri) {
  return *interned_.emplace(uri).first;
}

XMLName XMLTokenizer::Translate(std::string_view raw, bool element) {
  XMLName n;
  const size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == raw.size()) {
    n.local = raw;
  } else {
    n.prefix = raw.substr(0, colon);
    n.local = raw.substr(colon + 1);
  }
  if (n.prefix.empty() && !element) return n;
  if (n.prefix == "xmlns") {
    n.space = "xmlns";
    return n;
  }
  if (n.prefix == "xml") {
    n.space = kXMLNamespace;
    return n;
  }
  if (cache_valid_ && cached_prefix_ == n.prefix) {
    n.space = cached_uri_;
    return n;
  }
  n.space = n.prefix;  // an undeclared prefix stands for itself
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->prefix == n.prefix) {
      n.space = it->uri;
      break;
    }
  }
  cached_prefix_ = n.prefix;
  cached_uri_ = n.space;
  cache_valid_ = true;
  return n;
}

Status XMLTokenizer::Reference(std::string& buf, size_t end) {
  const size_t amp = pos_++;
  if (pos_ < end && data_[pos_] == '#') {
    ++pos_;
    const bool hex = pos_ < end && data_[pos_] == 'x';
    if (hex) ++pos_;
    const size_t digits = pos_;
    uint32_t v = 0;
    bool too_big = false;
    for (; pos_ < end; ++pos_) {
      const int d = hex ? HexValue(data_[pos_]) : (data_[pos_] >= '0' && data_[pos_] <= '9' ? data_[pos_] - '0' : -1);
      if (d < 0) break;
      v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      if (v > 0x10FFFF) {
        too_big = true;
        v = 0x110000;
      }
    }
    if (pos_ > digits && pos_ < end && data_[pos_] == ';' && !too_big && InCharRange(v)) {
      ++pos_;
      jsutil::AppendUTF8(buf, v);
      return {};
    }
  } else {
    const size_t start = pos_;
    while (pos_ < end && IsNameByte(static_cast<unsigned char>(data_[pos_]))) ++pos_;
    if (pos_ < end && data_[pos_] == ';') {
      const std::string_view name = data_.substr(start, pos_ - start);
      const char* rep = name == "lt" ? "<" : name == "gt" ? ">" : name == "amp" ? "&" : name == "apos" ? "'" : name == "quot" ? "\"" : nullptr;
      if (rep) {
        ++pos_;
        buf += rep;
        return {};
      }
    }
  }
  if (!options_.lenient) {
    const bool semi = pos_ < end && data_[pos_] == ';';
    std::string shown(data_.substr(amp, pos_ - amp + (semi ? 1 : 0)));
    pos_ = amp;
    return SyntaxError(fmt::format("invalid character entity {}{}", shown, semi ? "" : " (no semicolon)"));
  }
  // Lenient: keep the ampersand; what follows is copied as ordinary text.
  buf += '&';
  pos_ = amp + 1;
  return {};
}

Status XMLTokenizer::Text(size_t end, bool markup, std::string& buf, std::string_view& out) {
  const size_t start = pos_;
  size_t run = pos_;
  bool copied = false;
  buf.clear();
  auto flush = [&] {
    buf.append(data_.substr(run, pos_ - run));
    copied = true;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(data_.data());
  while (pos_ < end) {
    // Eight bytes at a time while none needs attention (no control
    // character, no non-ASCII byte, no '&' or '<').
    while (end - pos_ >= 8) {
      uint64_t w;
      std::memcpy(&w, bytes + pos_, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
      const uint64_t amp = w ^ (kOnes * '&'), lt = w ^ (kOnes * '<');
      const uint64_t special = ((w - kOnes * 0x20) | (amp - kOnes) | (lt - kOnes) | w) & kHighs;
      if (special != 0) break;
      pos_ += 8;
    }
    if (pos_ >= end) break;
    const unsigned char c = bytes[pos_];
    if (kPlain[c]) {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      const jsutil::CodePoint cp = jsutil::DecodeAt(bytes + pos_, bytes + end);
      if (cp.Valid() && (cp.value < 0xFFFE || cp.value > 0xFFFF || options_.lenient)) {
        pos_ += cp.length;
        continue;
      }
      if (!options_.lenient) {
        return SyntaxError(!cp.Valid() ? "invalid UTF-8"
                                       : fmt::format("illegal character code U+{:04X}", static_cast<uint32_t>(cp.value)));
      }
      flush();
      buf += "\xEF\xBF\xBD";
      run = ++pos_;
      continue;
    }
    if (c == '&' && markup) {
      flush();
      if (auto st = Reference(buf, end); !st) return st;
      run = pos_;
      continue;
    }
    if (c == '\r') {  // line ends are normalised to a line feed
      flush();
      buf += '\n';
      ++pos_;
      if (pos_ < end && data_[pos_] == '\n') ++pos_;
      run = pos_;
      continue;
    }
    if (c == '<' || c == '&') {  // '<' inside an attribute value, or CDATA content
      if (c == '<' && markup && !options_.lenient) return SyntaxError("unescaped < inside quoted string");
      ++pos_;
      continue;
    }
    if (!options_.lenient) return SyntaxError(fmt::format("illegal character code U+{:04X}", c));
    ++pos_;
  }
  if (copied) {
    flush();
    out = buf;
  } else {
    out = data_.substr(start, pos_ - start);
  }
  return {};
}

Status XMLTokenizer::CharData(XMLToken& token) {
  const void* lt = std::memchr(data_.data() + pos_, '<', data_.size() - pos_);
  const size_t end = lt ? static_cast<size_t>(static_cast<const char*>(lt) - data_.data()) : data_.size();
  token.kind = XMLTokenKind::kCharData;
  token.name = {};
  token.attrs = {};
  return Text(end, true, text_buf_, token.text);
}

Status XMLTokenizer::CheckDeclaration(std::string_view body) {
  const std::string_view enc = DeclarationParam(body, "encoding");
  if (!enc.empty() && !jsutil::EqualFoldASCII(enc, "utf-8")) {
    return SyntaxError(fmt::format("unsupported encoding \"{}\" (only UTF-8 is read)", enc));
  }
  return {};
}

Result<bool> XMLTokenizer::Special(XMLToken& token) {
  token.name = {};
  token.attrs = {};
  if (data_[pos_ + 1] == '?') {
    pos_ += 2;
    const std::string_view target = Name();
    if (target.empty()) return SyntaxError("expected target name after <?");
    const size_t close = data_.find("?>", pos_);
    if (close == std::string_view::npos) {
      pos_ = data_.size();
      return SyntaxError("unexpected EOF");
    }
    SkipSpace();
    const std::string_view body = data_.substr(std::min(pos_, close), close - std::min(pos_, close));
    pos_ = close + 2;
    if (target == "xml") {
      if (auto st = CheckDeclaration(body); !st) return Fail(st.error());
    }
    token.kind = XMLTokenKind::kProcInst;
    token.name.local = target;
    token.text = body;
    return true;
  }
  // "<!"
  if (data_.substr(pos_, 4) == "<!--") {
    const size_t close = data_.find("-->", pos_ + 4);
    if (close == std::string_view::npos) {
      pos_ = data_.size();
      return SyntaxError("unexpected EOF");
    }
    token.kind = XMLTokenKind::kComment;
    token.text = data_.substr(pos_ + 4, close - pos_ - 4);
    pos_ = close + 3;
    return true;
  }
  if (data_.substr(pos_, 9) == "<![CDATA[") {
    const size_t close = data_.find("]]>", pos_ + 9);
    if (close == std::string_view::npos) {
      pos_ = data_.size();
      return SyntaxError("unexpected EOF in CDATA section");
    }
    pos_ += 9;
    token.kind = XMLTokenKind::kCharData;
    if (auto st = Text(close, false, text_buf_, token.text); !st) return Fail(st.error());
    pos_ = close + 3;
    return true;
  }
  // A directive such as DOCTYPE: up to the '>' that closes it, past quoted
  // text, nested declarations and comments.
  pos_ += 2;
  const size_t start = pos_;
  size_t nesting = 0;
  char quote = 0;
  for (; pos_ < data_.size(); ++pos_) {
    const char c = data_[pos_];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      if (data_.substr(pos_, 4) == "<!--") {
        const size_t close = data_.find("-->", pos_ + 4);
        if (close == std::string_view::npos) break;
        pos_ = close + 2;
        continue;
      }
      ++nesting;
    } else if (c == '>') {
      if (nesting == 0) {
        token.kind = XMLTokenKind::kDirective;
        token.text = data_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      --nesting;
    }
  }
  pos_ = data_.size();
  return SyntaxError("unexpected EOF");
}

Result<bool> XMLTokenizer::StartTag(XMLToken& token) {
  ++pos_;
  const std::string_view raw = Name();
  if (raw.empty()) return SyntaxError("expected element name after <");
  size_t count = 0;
  bool self_closing = false;
  std::vector<std::string_view>& raw_names = attr_raw_;
  raw_names.clear();
  for (;;) {
    SkipSpace();
    if (pos_ >= data_.size()) return SyntaxError("unexpected EOF");
    const char c = data_[pos_];
    if (c == '/') {
      ++pos_;
      if (pos_ >= data_.size() || data_[pos_] != '>') return SyntaxError("expected /> in element");
      ++pos_;
      self_closing = true;
      break;
    }
    if (c == '>') {
      ++pos_;
      break;
    }
    const std::string_view attr_name = Name();
    if (attr_name.empty()) return SyntaxError("expected attribute name in element");
    if (count == attrs_.size()) {
      attrs_.emplace_back();
      attr_bufs_.emplace_back();
    }
    XMLAttr& attr = attrs_[count];
    raw_names.push_back(attr_name);
    SkipSpace();
    if (pos_ < data_.size() && data_[pos_] == '=') {
      ++pos_;
      SkipSpace();
      if (pos_ < data_.size() && (data_[pos_] == '"' || data_[pos_] == '\'')) {
        const void* q = std::memchr(data_.data() + pos_ + 1, data_[pos_], data_.size() - pos_ - 1);
        if (!q) {
          pos_ = data_.size();
          return SyntaxError("unexpected EOF");
        }
        const size_t close = static_cast<size_t>(static_cast<const char*>(q) - data_.data());
        ++pos_;
        if (auto st = Text(close, true, attr_bufs_[count], attr.value); !st) return Fail(st.error());
        pos_ = close + 1;
      } else if (options_.lenient) {
        attr.value = NameChars();  // an unquoted value: name characters only
      } else {
        return SyntaxError("unquoted or missing attribute value in element");
      }
    } else if (options_.lenient) {
      attr.value = {};  // filled with the local name below
      attr.name.local = {};
    } else {
      return SyntaxError("attribute name without = in element");
    }
    ++count;
  }

  const size_t mark = bindings_.size();
  for (size_t i = 0; i < count; ++i) {
    const std::string_view n = raw_names[i];
    if (n == "xmlns") {
      bindings_.push_back({{}, Intern(attrs_[i].value)});
    } else if (n.size() > 6 && n.substr(0, 6) == "xmlns:") {
      bindings_.push_back({n.substr(6), Intern(attrs_[i].value)});
    }
  }
  if (bindings_.size() != mark) cache_valid_ = false;
  for (size_t i = 0; i < count; ++i) {
    const bool bare = attrs_[i].value.data() == nullptr;
    attrs_[i].name = Translate(raw_names[i], false);
    if (bare) attrs_[i].value = attrs_[i].name.local;  // lenient: a bare attribute is its own value
  }
  if (open_.size() >= options_.max_depth) {
    return SyntaxError(fmt::format("elements nested deeper than {} levels", options_.max_depth));
  }
  const XMLName name = Translate(raw, true);
  open_.push_back({raw, name, mark});
  pending_end_ = self_closing;
  token.kind = XMLTokenKind::kStartElement;
  token.name = name;
  token.attrs = std::span<const XMLAttr>(attrs_.data(), count);
  token.text = {};
  return true;
}

void XMLTokenizer::PopInto(XMLToken& token) {
  const Open& top = open_.back();
  token.kind = XMLTokenKind::kEndElement;
  token.name = top.name;
  token.attrs = {};
  token.text = {};
  if (bindings_.size() != top.bindings) {
    bindings_.resize(top.bindings);
    cache_valid_ = false;
  }
  open_.pop_back();
}

Result<bool> XMLTokenizer::EndTag(XMLToken& token) {
  pos_ += 2;
  const std::string_view raw = Name();
  if (raw.empty()) return SyntaxError("expected element name after </");
  SkipSpace();
  if (pos_ >= data_.size() || data_[pos_] != '>') {
    return SyntaxError(fmt::format("invalid characters between </{} and >", raw));
  }
  ++pos_;
  if (open_.empty()) return SyntaxError(fmt::format("unexpected end element </{}>", raw));
  const Open& top = open_.back();
  if (raw == top.raw) {  // the usual case: written exactly as its start tag
    PopInto(token);
    return true;
  }
  const XMLName name = Translate(raw, true);
  if (top.name.local == name.local && top.name.space == name.space) {
    PopInto(token);
    return true;
  }
  if (!options_.lenient) {
    if (top.name.local != name.local) {
      return SyntaxError(fmt::format("element <{}> closed by </{}>", top.name.local, name.local));
    }
    return SyntaxError(fmt::format("element <{}> in space {} closed by </{}> in space {}", top.name.local,
                                   top.name.space, name.local, name.space));
  }
  // Lenient repair: close every element above the one this tag names.
  for (size_t i = open_.size(); i-- > 0;) {
    if (open_[i].name.local == name.local && open_[i].name.space == name.space) {
      pending_pops_ = open_.size() - i - 1;
      PopInto(token);
      return true;
    }
  }
  return SyntaxError(fmt::format("unexpected end element </{}>", raw));
}

Result<bool> XMLTokenizer::Next(XMLToken& token) {
  if (pending_end_) {
    pending_end_ = false;
    PopInto(token);
    return true;
  }
  if (pending_pops_ > 0) {
    --pending_pops_;
    PopInto(token);
    return true;
  }
  if (pos_ >= data_.size()) {
    if (!open_.empty()) return SyntaxError("unexpected EOF");
    return false;
  }
  if (data_[pos_] != '<') {
    if (auto st = CharData(token); !st) return Fail(st.error());
    return true;
  }
  if (pos_ + 1 >= data_.size()) {
    pos_ = data_.size();
    return SyntaxError("unexpected EOF");
  }
  const char c = data_[pos_ + 1];
  if (c == '/') return EndTag(token);
  if (c == '?' || c == '!') return Special(token);
  return StartTag(token);
}

}  // namespace nuvra::office
