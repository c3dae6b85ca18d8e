#include "pdfx/page_pictures.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "imaging/codecs.h"

namespace nuvra::pdfx {
namespace {

constexpr std::size_t npos = std::string_view::npos;
// A dictionary longer than this (a page's, a picture's, a resource list's)
// is not read.
constexpr std::size_t kMostDictBytes = std::size_t{256} << 10;
constexpr std::size_t kMostEntries = 4096;
// Objects read to find the page and its pictures.
constexpr int kMostObjectsRead = 512;
// Levels of the page tree, and of forms drawn within forms.
constexpr int kMostTreeLevels = 64;
constexpr int kMostFormLevels = 8;
// What is read of a picture's stream for its header.
constexpr std::size_t kMostHeaderBytes = std::size_t{1} << 20;
// One picture's answer at most: far beyond any ceiling, and no overflow.
constexpr int64_t kMostPictureBytes = int64_t{1} << 40;
constexpr int64_t kMostSide = int64_t{1} << 24;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }
bool IsDelimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
bool IsRegular(char c) { return !IsSpace(c) && !IsDelimiter(c); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint32_t U16(std::string_view b, std::size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 8) | static_cast<uint8_t>(b[at + 1]);
}
uint32_t U32(std::string_view b, std::size_t at) { return (U16(b, at) << 16) | U16(b, at + 2); }

struct Ref {
  uint32_t number = 0;
};

// The text of one PDF file, read token by token within bounds.
class Lexer {
 public:
  explicit Lexer(std::string_view d) : d_(d) {}

  // Past white space and comments, at most to end.
  std::size_t SkipSpace(std::size_t at, std::size_t end) const {
    while (at < end) {
      if (IsSpace(d_[at])) {
        ++at;
      } else if (d_[at] == '%') {
        while (at < end && d_[at] != '\r' && d_[at] != '\n') ++at;
      } else {
        break;
      }
    }
    return at;
  }

  // The end of the value that starts at `at`; npos when it is malformed or
  // does not end before end.
  std::size_t ValueEnd(std::size_t at, std::size_t end) const {
    if (at >= end) return npos;
    const char c = d_[at];
    if (c == '/') return RegularEnd(at + 1, end);
    if (c == '(') return LiteralEnd(at, end);
    if (c == '[' || (c == '<' && at + 1 < end && d_[at + 1] == '<')) return NestedEnd(at, end);
    if (c == '<') return HexEnd(at, end);
    if (IsDelimiter(c)) return npos;
    std::size_t token = RegularEnd(at, end);
    // "N G R" is one value.
    if (IsInteger(at, token)) {
      std::size_t g = SkipSpace(token, end);
      std::size_t g_end = RegularEnd(g, end);
      if (g_end > g && IsInteger(g, g_end)) {
        std::size_t r = SkipSpace(g_end, end);
        if (r < end && d_[r] == 'R' && (r + 1 == end || !IsRegular(d_[r + 1]))) return r + 1;
      }
    }
    return token;
  }

 private:
  std::size_t RegularEnd(std::size_t at, std::size_t end) const {
    while (at < end && IsRegular(d_[at])) ++at;
    return at;
  }
  bool IsInteger(std::size_t at, std::size_t end) const {
    if (at == end) return false;
    for (std::size_t i = at; i < end; ++i) {
      if (!IsDigit(d_[i])) return false;
    }
    return true;
  }
  std::size_t LiteralEnd(std::size_t at, std::size_t end) const {
    int64_t depth = 0;
    for (std::size_t i = at; i < end; ++i) {
      const char c = d_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return i + 1;
      }
    }
    return npos;
  }
  std::size_t HexEnd(std::size_t at, std::size_t end) const {
    for (std::size_t i = at + 1; i < end; ++i) {
      if (d_[i] == '>') return i + 1;
    }
    return npos;
  }
  // A dictionary or an array with whatever it holds, without recursion: one
  // depth counts both kinds of bracket.
  std::size_t NestedEnd(std::size_t at, std::size_t end) const {
    int64_t depth = 0;
    std::size_t i = at;
    while (i < end) {
      const char c = d_[i];
      const bool pair = i + 1 < end && d_[i + 1] == c;
      if (c == '(') {
        i = LiteralEnd(i, end);
        if (i == npos) return npos;
        continue;
      }
      if (c == '%') {
        i = SkipSpace(i, end);
        continue;
      }
      if (c == '<' && !pair) {
        i = HexEnd(i, end);
        if (i == npos) return npos;
        continue;
      }
      if ((c == '<' && pair) || c == '[') {
        ++depth;
        i += c == '[' ? 1 : 2;
        continue;
      }
      if ((c == '>' && pair) || c == ']') {
        --depth;
        i += c == ']' ? 1 : 2;
        if (depth <= 0) return i;
        continue;
      }
      ++i;
    }
    return npos;
  }

  std::string_view d_;
};

std::optional<int64_t> ParseInteger(std::string_view v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end == v.data()) return std::nullopt;
  return n;
}

std::optional<Ref> ParseRef(std::string_view v) {
  if (v.empty() || v.back() != 'R') return std::nullopt;
  uint32_t number = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
  if (ec != std::errc() || end == v.data() || end == v.data() + v.size() || !IsSpace(*end)) return std::nullopt;
  return Ref{number};
}

// A name value without its slash; empty when the value is not a name.
std::string_view ParseName(std::string_view v) {
  if (v.size() < 2 || v[0] != '/') return {};
  return v.substr(1);
}

struct Entry {
  std::string_view key;
  std::string_view value;
};

struct Dict {
  std::vector<Entry> entries;
  std::size_t end = 0;  // just after its ">>"

  std::string_view Get(std::string_view key) const {
    for (const Entry& e : entries) {
      if (e.key == key) return e.value;
    }
    return {};
  }
};

// The file's objects by number, and the values they hold.
class Objects {
 public:
  explicit Objects(std::string_view d) : d_(d), lex_(d) { Index(); }

  // The dictionary at `at` (after white space); nullopt when there is none
  // or it is malformed.
  std::optional<Dict> DictAt(std::size_t at) const {
    const std::size_t end = std::min(d_.size(), at + kMostDictBytes);
    at = lex_.SkipSpace(at, end);
    if (at + 1 >= end || d_[at] != '<' || d_[at + 1] != '<') return std::nullopt;
    at += 2;
    Dict dict;
    for (;;) {
      at = lex_.SkipSpace(at, end);
      if (at + 1 >= end) return std::nullopt;
      if (d_[at] == '>' && d_[at + 1] == '>') {
        dict.end = at + 2;
        return dict;
      }
      if (d_[at] != '/') return std::nullopt;
      const std::size_t key_end = lex_.ValueEnd(at, end);
      if (key_end == npos) return std::nullopt;
      const std::string_view key = d_.substr(at + 1, key_end - at - 1);
      at = lex_.SkipSpace(key_end, end);
      const std::size_t value_end = lex_.ValueEnd(at, end);
      if (value_end == npos) return std::nullopt;
      if (dict.entries.size() < kMostEntries) dict.entries.push_back({key, d_.substr(at, value_end - at)});
      at = value_end;
    }
  }

  // Where the body of an object begins (just after its "obj"); npos when
  // the object is not in the file's text or the reading budget is spent.
  std::size_t Body(Ref ref) {
    if (reads_ >= kMostObjectsRead) return npos;
    ++reads_;
    auto it = std::upper_bound(index_.begin(), index_.end(), std::pair<uint32_t, uint32_t>{ref.number, UINT32_MAX});
    if (it == index_.begin() || std::prev(it)->first != ref.number) return npos;
    return std::prev(it)->second;
  }

  // A dictionary value, written in place or as a reference to an object.
  std::optional<Dict> DictValue(std::string_view v) {
    if (v.starts_with("<<")) return DictAt(static_cast<std::size_t>(v.data() - d_.data()));
    if (auto ref = ParseRef(v)) return DictOfObject(*ref);
    return std::nullopt;
  }

  std::optional<Dict> DictOfObject(Ref ref) {
    const std::size_t body = Body(ref);
    if (body == npos) return std::nullopt;
    return DictAt(body);
  }

  // An integer value, written in place or as a reference to an object.
  std::optional<int64_t> IntegerValue(std::string_view v) {
    if (auto ref = ParseRef(v)) {
      const std::size_t body = Body(*ref);
      if (body == npos) return std::nullopt;
      const std::size_t end = std::min(d_.size(), body + 64);
      const std::size_t at = lex_.SkipSpace(body, end);
      const std::size_t value_end = lex_.ValueEnd(at, end);
      if (value_end == npos) return std::nullopt;
      return ParseInteger(d_.substr(at, value_end - at));
    }
    return ParseInteger(v);
  }

  // The data of the stream whose dictionary is dict, at most
  // kMostHeaderBytes of it; empty when it cannot be found.
  std::string_view StreamData(const Dict& dict) const {
    std::size_t at = dict.end;
    while (at < d_.size() && IsSpace(d_[at]) && d_[at] != '\r' && d_[at] != '\n') ++at;
    while (at < d_.size() && (d_[at] == '\r' || d_[at] == '\n')) ++at;
    if (d_.substr(at, 6) != "stream") return {};
    at += 6;
    if (d_.substr(at, 2) == "\r\n") {
      at += 2;
    } else if (at < d_.size() && (d_[at] == '\n' || d_[at] == '\r')) {
      ++at;
    }
    return d_.substr(std::min(at, d_.size()), kMostHeaderBytes);
  }

  // The last "/Root N G R" of the file: its newest trailer's.
  std::optional<Ref> Root() const {
    constexpr std::string_view kKey = "/Root";
    for (std::size_t at = d_.rfind(kKey); at != npos; at = at == 0 ? npos : d_.rfind(kKey, at - 1)) {
      const std::size_t end = std::min(d_.size(), at + 64);
      const std::size_t v = lex_.SkipSpace(at + kKey.size(), end);
      if (v == at + kKey.size() && v < end && !IsSpace(d_[v]) && d_[v] != '%') continue;  // "/RootX"
      const std::size_t v_end = lex_.ValueEnd(v, end);
      if (v_end == npos) continue;
      if (auto ref = ParseRef(d_.substr(v, v_end - v))) return ref;
    }
    return std::nullopt;
  }

  bool indexed() const { return indexed_; }

 private:
  // Every "N G obj" header, by number and then place.
  void Index() {
    // Places are kept in 32 bits; the engine reads no file of 2 GiB or more.
    if (d_.size() >= UINT32_MAX) return;
    constexpr std::string_view kObj = "obj";
    const char* base = d_.data();
    std::size_t at = 0;
    while (at < d_.size()) {
      const void* hit = ::memmem(base + at, d_.size() - at, kObj.data(), kObj.size());
      if (hit == nullptr) break;
      const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      at = p + kObj.size();
      if (at < d_.size() && IsRegular(d_[at])) continue;  // "objects", say
      std::size_t i = p;
      auto skip_space = [&] {
        const std::size_t from = i;
        while (i > 0 && IsSpace(d_[i - 1])) --i;
        return i < from;
      };
      auto digits = [&] {
        const std::size_t to = i;
        while (i > 0 && to - i < 10 && IsDigit(d_[i - 1])) --i;
        return i < to;
      };
      if (!skip_space() || !digits()) continue;  // "endobj" fails here
      if (!skip_space()) continue;
      const std::size_t number_end = i;
      if (!digits() || (i > 0 && IsRegular(d_[i - 1]))) continue;
      uint32_t number = 0;
      auto [end, ec] = std::from_chars(base + i, base + number_end, number);
      if (ec != std::errc()) continue;
      if (static_cast<int64_t>(index_.size()) >= kMostIndexedObjects) {
        index_.clear();
        return;
      }
      index_.emplace_back(number, static_cast<uint32_t>(at));
    }
    // Stable: of one number, the later header stays later.
    std::stable_sort(index_.begin(), index_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    indexed_ = true;
  }

  std::string_view d_;
  Lexer lex_;
  std::vector<std::pair<uint32_t, uint32_t>> index_;
  bool indexed_ = false;
  int reads_ = 0;
};

int64_t Clamp(int64_t bytes) { return std::clamp<int64_t>(bytes, 0, kMostPictureBytes); }

// A JPEG 2000 picture's samples as openjpeg decodes them, 4 bytes each, from
// the codestream's image and tile size marker; nullopt without one.
std::optional<int64_t> Jpeg2000SampleBytes(std::string_view b) {
  const std::size_t at = b.find(std::string_view("\xFF\x4F\xFF\x51", 4));
  if (at == npos) return std::nullopt;
  const std::string_view siz = b.substr(at + 4);
  if (siz.size() < 38) return std::nullopt;
  const int64_t x = U32(siz, 4), y = U32(siz, 8), x0 = U32(siz, 12), y0 = U32(siz, 16);
  const std::size_t count = U16(siz, 36);
  if (x <= x0 || y <= y0 || count == 0 || siz.size() < 38 + 3 * count) return std::nullopt;
  int64_t bytes = 0;
  for (std::size_t c = 0; c < count; ++c) {
    const int64_t dx = std::max<uint8_t>(1, static_cast<uint8_t>(siz[38 + 3 * c + 1]));
    const int64_t dy = std::max<uint8_t>(1, static_cast<uint8_t>(siz[38 + 3 * c + 2]));
    bytes += ((x + dx - 1) / dx - (x0 + dx - 1) / dx) * ((y + dy - 1) / dy - (y0 + dy - 1) / dy) * 4;
  }
  return Clamp(bytes);
}

// The filters of a picture, first applied first.
std::vector<std::string_view> Filters(std::string_view v) {
  std::vector<std::string_view> names;
  if (std::string_view name = ParseName(v); !name.empty()) {
    names.push_back(name);
    return names;
  }
  if (!v.starts_with('[')) return names;
  std::size_t at = 1;
  while (at < v.size() && names.size() < 16) {
    at = v.find('/', at);
    if (at == npos) break;
    std::size_t end = at + 1;
    while (end < v.size() && IsRegular(v[end])) ++end;
    names.push_back(v.substr(at + 1, end - at - 1));
    at = end;
  }
  return names;
}

class PageScan {
 public:
  explicit PageScan(std::string_view d) : objects_(d) {}

  int64_t Run() {
    if (!objects_.indexed()) return 0;
    auto root = objects_.Root();
    if (!root) return 0;
    auto catalog = objects_.DictOfObject(*root);
    if (!catalog) return 0;
    std::string_view resources;
    auto node = ParseRef(catalog->Get("Pages"));
    for (int level = 0;; ++level) {
      if (!node || level >= kMostTreeLevels) return 0;
      auto dict = objects_.DictOfObject(*node);
      if (!dict) return 0;
      // A page inherits the resources of the nearest node that has them.
      if (std::string_view own = dict->Get("Resources"); !own.empty()) resources = own;
      std::string_view kids = dict->Get("Kids");
      if (kids.empty()) break;
      node = FirstRef(kids);
    }
    return Resources(resources);
  }

 private:
  // The first reference of an array value.
  static std::optional<Ref> FirstRef(std::string_view v) {
    if (!v.starts_with('[')) return std::nullopt;
    Lexer lex(v);
    const std::size_t at = lex.SkipSpace(1, v.size());
    const std::size_t end = lex.ValueEnd(at, v.size());
    if (end == npos) return std::nullopt;
    return ParseRef(v.substr(at, end - at));
  }

  // The largest picture named in these resources or in those of the forms
  // they name, forms within forms to kMostFormLevels.
  int64_t Resources(std::string_view first) {
    int64_t most = 0;
    std::vector<std::pair<std::string_view, int>> pending{{first, 0}};
    std::vector<uint32_t> seen;
    while (!pending.empty()) {
      auto [value, level] = pending.back();
      pending.pop_back();
      auto resources = objects_.DictValue(value);
      if (!resources) continue;
      auto xobjects = objects_.DictValue(resources->Get("XObject"));
      if (!xobjects) continue;
      for (const Entry& e : xobjects->entries) {
        auto ref = ParseRef(e.value);
        if (!ref || std::find(seen.begin(), seen.end(), ref->number) != seen.end()) continue;
        seen.push_back(ref->number);
        auto dict = objects_.DictOfObject(*ref);
        if (!dict) continue;
        const std::string_view subtype = ParseName(dict->Get("Subtype"));
        if (subtype == "Image") {
          most = std::max(most, PictureBytes(*dict, true));
        } else if (subtype == "Form" && level + 1 < kMostFormLevels) {
          if (std::string_view own = dict->Get("Resources"); !own.empty()) pending.emplace_back(own, level + 1);
        }
      }
    }
    return most;
  }

  int64_t Side(const Dict& dict, std::string_view key) {
    return std::clamp<int64_t>(objects_.IntegerValue(dict.Get(key)).value_or(0), 0, kMostSide);
  }

  int64_t PictureBytes(const Dict& dict, bool with_mask) {
    const int64_t width = Side(dict, "Width"), height = Side(dict, "Height");
    const std::vector<std::string_view> filters = Filters(dict.Get("Filter"));
    auto is = [](std::string_view filter, std::string_view name) {
      return filter == name || (name == "DCTDecode" && filter == "DCT");
    };
    auto has = [&](std::string_view name) {
      return std::any_of(filters.begin(), filters.end(), [&](auto f) { return is(f, name); });
    };
    // The stream's own header is read when nothing is applied before it.
    auto first = [&](std::string_view name) { return !filters.empty() && is(filters.front(), name); };
    int64_t bytes = 0;
    if (has("DCTDecode")) {
      if (first("DCTDecode")) {
        // What libjpeg allocates for it, from its header.
        const std::string_view data = objects_.StreamData(dict);
        auto coefficients = imaging::codecs::JpegHeaderBufferedBytes(
            std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        bytes = coefficients ? Clamp(*coefficients) : 0;
      } else {
        // As if it held three full-size components in several scans.
        bytes = Clamp(width * height * 6);
      }
    } else if (has("JPXDecode")) {
      std::optional<int64_t> samples;
      if (first("JPXDecode")) samples = Jpeg2000SampleBytes(objects_.StreamData(dict));
      // Without the header: as if it held four full-size components.
      bytes = samples ? *samples : Clamp(width * height * 16);
    } else if (has("JBIG2Decode")) {
      bytes = Clamp((width + 7) / 8 * height);
    }
    if (with_mask) {
      if (auto mask_ref = ParseRef(dict.Get("SMask"))) {
        if (auto mask = objects_.DictOfObject(*mask_ref)) {
          // The renderer draws the mask into a bitmap of its own size first.
          bytes = Clamp(bytes + Side(*mask, "Width") * Side(*mask, "Height") + PictureBytes(*mask, false));
        }
      }
    }
    return bytes;
  }

  Objects objects_;
};

}  // namespace

int64_t FirstPagePictureBytes(std::string_view document) { return PageScan(document).Run(); }

}  // namespace nuvra::pdfx
