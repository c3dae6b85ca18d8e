#include "office/ole.h"

#include <ctime>
#include <unordered_map>

#include "jsutil/text.h"
#include "office/cfb.h"
#include "office/codepage.h"
#include "office/little_endian.h"

namespace nuvra::office {
namespace {

std::string_view StripLeadingControl(std::string_view s) {
  while (!s.empty() && (s.front() == '\x01' || s.front() == '\x05')) s.remove_prefix(1);
  return s;
}

void StripTrailingNul(std::string& s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
}

constexpr uint32_t kPropCodePage = 1;
constexpr uint32_t kPropAuthor = 4;
constexpr uint32_t kPropCreated = 12;
constexpr uint32_t kTypeFiletime = 64;
constexpr uint32_t kTypeString8 = 30;
constexpr uint32_t kTypeString16 = 31;

}  // namespace

Result<OLEStreams> ReadOLEStreams(std::string_view data, const std::vector<std::string>& names) {
  auto file = CompoundFile::Open(data);
  if (!file) return Fail(file.error());
  std::unordered_map<std::string, std::string> wanted;
  for (const auto& name : names) {
    wanted[jsutil::ASCIILower(name)] = name;
    wanted[jsutil::ASCIILower(StripLeadingControl(name))] = name;
  }
  // A later entry with the same key replaces an earlier one, so only the
  // last is read: a crafted directory of many same-named entries pointing at
  // one large stream would otherwise copy it again and again.
  std::map<std::string, const CFBEntry*> last;
  for (const auto& entry : file->entries()) {
    if (entry.parent != -1 || entry.type != CFBEntry::Type::kStream) continue;
    auto it = wanted.find(jsutil::ASCIILower(entry.name));
    if (it != wanted.end()) last[it->second] = &entry;
  }
  OLEStreams out;
  for (const auto& [name, entry] : last) {
    auto bytes = file->ReadStream(*entry);
    if (!bytes) return Fail(bytes.error());
    out[name] = std::move(*bytes);
  }
  return out;
}

std::string ReadPropString(uint32_t type, std::string_view value, uint32_t code_page) {
  if (value.size() < 4) return {};
  const uint64_t n = U32(value, 0);
  const std::string_view rest = value.substr(4);
  if (type == kTypeString8) {
    std::string raw(rest.substr(0, std::min<uint64_t>(n, rest.size())));
    if (code_page == 1200) {
      std::string text = DecodeUTF16LE(raw);
      StripTrailingNul(text);
      return text;
    }
    StripTrailingNul(raw);
    // A UTF-8 value is taken as it is, but made valid before it leaves.
    if (code_page == 65001) return jsutil::DecodeUTF8(raw);
    return DecodeCP1252(raw);
  }
  if (type == kTypeString16) {
    const uint64_t bytes = std::min<uint64_t>(2 * n, rest.size() & ~size_t{1});
    std::string text = DecodeUTF16LE(rest.substr(0, bytes));
    StripTrailingNul(text);
    return text;
  }
  return {};
}

std::optional<jsutil::Time> FiletimeToTime(uint64_t filetime) {
  // 100-ns intervals from 1601-01-01 to 1970-01-01.
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  if (filetime == 0 || filetime < kUnixEpoch) return std::nullopt;
  // Millisecond precision is all the callers keep; counting in milliseconds
  // also keeps every 64-bit FILETIME in range.
  const auto ms = static_cast<int64_t>((filetime - kUnixEpoch) / 10000);
  return jsutil::Time(std::chrono::milliseconds(ms));
}

Result<SummaryInfo> ReadSummaryInfo(std::string_view data) {
  const std::string kName = "\005SummaryInformation";
  auto streams = ReadOLEStreams(data, {kName});
  if (!streams) return Fail(streams.error());
  const std::string& stream = (*streams)[kName];
  if (stream.size() < 48) return Fail("no SummaryInformation");
  const uint64_t offset = U32(stream, 44);
  if (stream.size() < offset + 8) return Fail("bad property set");
  const std::string_view section = std::string_view(stream).substr(offset);

  struct Prop {
    uint32_t id;
    uint32_t off;
  };
  std::vector<Prop> props;
  const uint64_t count = U32(section, 4);
  for (uint64_t i = 0; i < count && 8 * i + 16 <= section.size(); ++i) {
    props.push_back({U32(section, 8 + 8 * i), U32(section, 12 + 8 * i)});
  }

  uint32_t code_page = 1252;
  for (const Prop& p : props) {
    if (p.id == kPropCodePage && uint64_t{p.off} + 6 <= section.size()) code_page = U16(section, uint64_t{p.off} + 4);
  }

  SummaryInfo info;
  for (const Prop& p : props) {
    if (uint64_t{p.off} + 8 > section.size()) continue;
    const uint32_t type = U32(section, p.off);
    const std::string_view value = section.substr(uint64_t{p.off} + 4);
    if (p.id == kPropAuthor) {
      info.author = ReadPropString(type, value, code_page);
    } else if (p.id == kPropCreated && type == kTypeFiletime && value.size() >= 8) {
      info.created = FiletimeToTime(U32(value, 0) | (static_cast<uint64_t>(U32(value, 4)) << 32));
    }
  }
  return info;
}

std::optional<jsutil::Time> DocCreated(std::string_view data) {
  auto streams = ReadOLEStreams(data, {"WordDocument", "0Table", "1Table"});
  if (!streams) return std::nullopt;
  const std::string& doc = (*streams)["WordDocument"];
  if (doc.size() < 34 || U16(doc, 0) != 0xA5EC) return std::nullopt;
  const std::string& table = (*streams)[(U16(doc, 10) & 0x0200) ? "1Table" : "0Table"];

  // The FIB has variable-length parts: skip csw 16-bit and cslw 32-bit words
  // to reach FibRgFcLcb97, whose 32nd pair locates the DOP.
  const uint64_t csw = U16(doc, 32);
  if (doc.size() < 36 + 2 * csw) return std::nullopt;
  const uint64_t cslw = U16(doc, 34 + 2 * csw);
  const uint64_t b = 2 * csw + 4 * cslw;
  if (doc.size() < b + 38) return std::nullopt;
  if (U16(doc, b + 36) < 32) return std::nullopt;
  if (doc.size() < b + 294) return std::nullopt;
  const uint64_t fc_dop = U32(doc, b + 286);
  const uint64_t lcb_dop = U32(doc, b + 290);
  if (lcb_dop < 24 || table.size() < fc_dop + lcb_dop) return std::nullopt;

  const uint32_t d = U32(table, fc_dop + 20);  // dttmCreated
  const int month = static_cast<int>((d >> 16) & 0xF);
  const int day = static_cast<int>((d >> 11) & 0x1F);
  if (d == 0 || month < 1 || month > 12 || day == 0) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>((d >> 20) & 0x1FF);  // years since 1900
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = static_cast<int>((d >> 6) & 0x1F);
  tm.tm_min = static_cast<int>(d & 0x3F);
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);  // local time; normalises hour 24+ and minute 60+
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return jsutil::Time(std::chrono::seconds(t));
}

}  // namespace nuvra::office
