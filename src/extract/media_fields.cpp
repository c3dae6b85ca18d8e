#include "extract/media_fields.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "jsonobj/parse.h"
#include "jsutil/date.h"
#include "jsutil/number.h"
#include "jsutil/text.h"
#include "logx/logger.h"
#include "vendorbin/runner.h"

namespace nuvra::extract {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The trimmed value of the first name that has a tag (matched without regard
// to letter case) with a non-blank value.
std::string FirstTag(const jsonobj::Value& tags, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    for (const auto& [key, value] : tags.members()) {
      if (!value.is_string() || !jsutil::EqualFoldASCII(key, name)) continue;
      std::string trimmed = jsutil::TrimJS(value.string_value());
      if (!trimmed.empty()) return trimmed;
    }
  }
  return {};
}

const std::string* ExactTag(const jsonobj::Value& tags, std::string_view key) {
  const jsonobj::Value* v = tags.Find(key);
  if (v == nullptr || !v->is_string() || v->string_value().empty()) return nullptr;
  return &v->string_value();
}

int64_t IntMember(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = v.Find(key);
  if (m == nullptr || !m->is_number()) return 0;
  return m->AsInt64().value_or(0);
}

std::string StringMember(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = v.Find(key);
  if (m == nullptr || !m->is_string()) return {};
  return m->string_value();
}

// A list of texts joined by ", "; empty when the member is absent, not a
// list, or holds no text.
std::string JoinedList(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = v.Find(key);
  if (m == nullptr || !m->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& item : m->items()) {
    if (!item.is_string()) continue;
    if (!first) out += ", ";
    out += item.string_value();
    first = false;
  }
  return out;
}

Result<jsonobj::Value> ParseObject(std::string_view json) {
  auto v = jsonobj::ParseValue(json);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error::Corruption("unexpected JSON output: not an object"));
  return std::move(*v);
}

}  // namespace

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string JoinNonEmpty(std::string_view separator, const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

std::string PerlNumber(double value) {
  if (!std::isfinite(value)) return jsutil::NumberString(value);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", value);
  return jsutil::NumberString(std::strtod(buf, nullptr));
}

std::string_view PSDColorModeName(int mode) {
  switch (mode) {
    case 0: return "Bitmap";
    case 1: return "Grayscale";
    case 2: return "Indexed";
    case 3: return "RGB";
    case 4: return "CMYK";
    case 7: return "Multichannel";
    case 8: return "Duotone";
    case 9: return "Lab";
    default: return {};
  }
}

double ParseFrameRate(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return 0;
  auto num = jsutil::ParseFloat(text.substr(0, slash));
  auto den = jsutil::ParseFloat(text.substr(slash + 1));
  if (!num || !den || *den == 0) return 0;
  double rate = *num / *den;
  return std::isfinite(rate) && rate > 0 ? rate : 0;
}

Result<media::VideoInfo> ParseFfprobeOutput(std::string_view json) {
  auto root = ParseObject(json);
  if (!root) return Fail(root.error());
  media::VideoInfo info;
  info.duration = std::nan("");

  const jsonobj::Value* format = root->Find("format");
  if (format != nullptr && format->is_object()) {
    std::string duration = StringMember(*format, "duration");
    if (!duration.empty()) {
      if (auto d = jsutil::ParseFloat(duration)) info.duration = *d;
    }
  }

  const jsonobj::Value* streams = root->Find("streams");
  if (streams != nullptr && streams->is_array()) {
    bool video = false, audio = false;
    for (const auto& s : streams->items()) {
      if (!s.is_object()) continue;
      std::string type = StringMember(s, "codec_type");
      if (type == "video" && !video) {
        video = true;
        info.width = IntMember(s, "width");
        info.height = IntMember(s, "height");
        info.video_codec = StringMember(s, "codec_name");
        info.frame_rate = ParseFrameRate(StringMember(s, "r_frame_rate"));
      } else if (type == "audio" && !audio) {
        audio = true;
        info.audio_codec = StringMember(s, "codec_name");
      }
    }
  }

  const jsonobj::Value* tags = format != nullptr && format->is_object() ? format->Find("tags") : nullptr;
  if (tags != nullptr && tags->is_object()) {
    info.title = FirstTag(*tags, {"title", "com.apple.quicktime.title"});
    info.description = FirstTag(*tags, {"description", "synopsis", "com.apple.quicktime.description"});
    info.comment = FirstTag(*tags, {"comment", "com.apple.quicktime.comment"});
    info.artist = FirstTag(*tags, {"artist", "author", "com.apple.quicktime.artist"});
    const std::string* created = ExactTag(*tags, "creation_time");
    if (created == nullptr) created = ExactTag(*tags, "com.apple.quicktime.creationdate");
    if (created != nullptr) info.creation_time = jsutil::DateParse(*created);
  }
  return info;
}

Metadata VideoFields(const media::VideoInfo* info, const Error* err, std::string_view name) {
  if (err != nullptr || info == nullptr) {
    std::string message = err == nullptr                      ? std::string("no video metadata")
                          : vendorbin::IsBinaryNotFound(*err) ? std::string("ffprobe is not available on this platform")
                                                              : err->message();
    logx::Logger("VideoMetadataExtractor").Warn("Video metadata extraction failed for {}: {}", name, message);
    return ErrorFields(message);
  }
  std::vector<std::string> lines;
  for (const std::string* s : {&info->title, &info->description, &info->comment}) {
    if (!s->empty()) lines.push_back(*s);
  }
  if (std::isfinite(info->duration) && info->duration != 0) {
    const auto total = static_cast<int64_t>(std::floor(info->duration + 0.5));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
    lines.emplace_back(buf);
  }
  if (info->width > 0 && info->height > 0) {
    lines.push_back(std::to_string(info->width) + "x" + std::to_string(info->height));
  }
  if (!info->video_codec.empty()) lines.push_back(Upper(info->video_codec));
  if (info->frame_rate > 0 && std::isfinite(info->frame_rate)) {
    lines.push_back(jsutil::NumberString(std::floor(info->frame_rate * 100 + 0.5) / 100) + "fps");
  }
  if (!info->audio_codec.empty()) lines.push_back(Upper(info->audio_codec));

  Metadata m;
  FieldsBuilder f(m);
  f.Text(kAuthor, info->artist);
  f.Date(kCreatedDate, info->creation_time);
  f.Text(kFullTextContent, JoinLines(lines));
  return m;
}

Metadata StatsFields(std::string_view json, std::string_view name) {
  auto root = ParseObject(json);
  if (!root) {
    logx::Logger("StatsMetadataExtractor").Warn("Stats/BI extraction failed for {}: {}", name, root.error().message());
    return ErrorFields(root.error().message());
  }
  std::string error = StringMember(*root, "error");
  if (!error.empty()) return ErrorFields(error);

  std::vector<std::string> lines;
  if (const jsonobj::Value* rows = root->Find("rows"); rows != nullptr && rows->is_number()) {
    lines.push_back(jsutil::NumberString(rows->number()) + " rows");
  }
  auto add = [&](std::string_view prefix, std::string_view key) {
    std::string joined = JoinedList(*root, key);
    if (!joined.empty()) lines.push_back(std::string(prefix) + joined);
  };
  add("Variables: ", "variableNames");
  add("", "variableLabels");
  add("Tables: ", "tables");
  std::string measures = JoinedList(*root, "measureNames");
  if (!measures.empty()) {
    lines.push_back("Measures: " + measures);
  } else if (const jsonobj::Value* count = root->Find("measureCount"); count != nullptr && count->is_number()) {
    lines.push_back(jsutil::NumberString(count->number()) + " DAX measures");
  }
  add("Worksheets: ", "worksheets");
  add("Dashboards: ", "dashboards");
  add("Data sources: ", "datasources");

  Metadata m;
  FieldsBuilder(m).Text(kFullTextContent, JoinLines(lines));
  return m;
}

bool IsStatsExtension(std::string_view lower_ext) {
  static constexpr std::array<std::string_view, 8> kExts = {".dta", ".sav",  ".mat",  ".pbix",
                                                            ".pbit", ".twb", ".twbx", ".tds"};
  for (auto e : kExts) {
    if (e == lower_ext) return true;
  }
  return false;
}

}  // namespace nuvra::extract
