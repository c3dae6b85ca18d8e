#include "storage/onedrive_items.h"

#include <chrono>

#include "jsonobj/parse.h"

namespace nuvra::storage::internal {

namespace {

std::string Text(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = v.Find(key);
  return m && m->is_string() ? m->string_value() : std::string();
}

const jsonobj::Value* Object(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = v.Find(key);
  return m && m->is_object() ? m : nullptr;
}

// Reads exactly n digits at pos; false when they are not all digits.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  *out = value;
  return true;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits beyond nanoseconds add nothing
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::chrono::sys_days days{date};
  return Time(days) + std::chrono::hours(hour) + std::chrono::minutes(minute - offset_minutes) +
         std::chrono::seconds(second) + std::chrono::nanoseconds(nanos);
}

}  // namespace

GraphItem ParseGraphItem(const jsonobj::Value& v) {
  GraphItem item;
  item.id = Text(v, "id");
  item.name = Text(v, "name");
  if (const jsonobj::Value* file = Object(v, "file")) {
    item.has_file = true;
    item.mime_type = Text(*file, "mimeType");
    if (const jsonobj::Value* hashes = Object(*file, "hashes")) {
      item.quick_xor_hash = Text(*hashes, "quickXorHash");
      item.sha1_hash = Text(*hashes, "sha1Hash");
    }
  }
  item.has_folder = Object(v, "folder") != nullptr;
  const jsonobj::Value* deleted = v.Find("deleted");
  item.deleted = deleted != nullptr && !deleted->is_null();
  if (const jsonobj::Value* size = v.Find("size"); size && size->is_number()) {
    item.size = size->AsInt64().value_or(0);
  }
  item.last_modified = Text(v, "lastModifiedDateTime");
  item.created = Text(v, "createdDateTime");
  if (const jsonobj::Value* parent = Object(v, "parentReference")) item.parent_id = Text(*parent, "id");
  if (const jsonobj::Value* by = Object(v, "createdBy")) {
    if (const jsonobj::Value* user = Object(*by, "user")) {
      item.has_creator = true;
      item.creator_email = Text(*user, "email");
      item.creator_name = Text(*user, "displayName");
    }
  }
  item.web_url = Text(v, "webUrl");
  return item;
}

Result<GraphList> ParseGraphList(std::string_view body) {
  auto v = jsonobj::ParseValue(body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error::Corruption("a Graph page is not a JSON object"));
  GraphList page;
  if (const jsonobj::Value* values = v->Find("value"); values && values->is_array()) {
    page.items.reserve(values->items().size());
    for (const jsonobj::Value& item : values->items()) {
      if (item.is_object()) page.items.push_back(ParseGraphItem(item));
    }
  }
  page.next_link = Text(*v, "@odata.nextLink");
  page.delta_link = Text(*v, "@odata.deltaLink");
  return page;
}

Time ParseGraphTime(std::string_view text, Time now) {
  if (text.empty()) return now;
  return ParseRFC3339(text).value_or(Time{});
}

File ToFile(const GraphItem& item, const std::string& parent_web_url, Time now) {
  File f;
  f.id = item.id;
  f.name = item.name;
  f.size = item.size;
  f.modified_time = ParseGraphTime(item.last_modified, now);
  f.web_url = item.web_url;
  f.parent_web_url = parent_web_url;
  f.mime_type = item.mime_type;
  // Whichever hash the service gives; not an MD5.
  f.md5_checksum = !item.quick_xor_hash.empty() ? item.quick_xor_hash : item.sha1_hash;
  if (!item.parent_id.empty()) f.parents = {item.parent_id};
  f.cloud_placeholder = false;
  return f;
}

FileMetadata ToMetadata(const GraphItem& item, Time now) {
  FileMetadata m;
  m.ID = item.id;
  m.Name = item.name;
  m.MimeType = !item.mime_type.empty() ? item.mime_type : "application/octet-stream";
  m.CreatedTime = ParseGraphTime(item.created, now);
  m.ModifiedTime = ParseGraphTime(item.last_modified, now);
  m.Size = item.size;
  m.WebURL = item.web_url;
  if (item.has_creator) m.Owner = !item.creator_email.empty() ? item.creator_email : item.creator_name;
  if (!item.parent_id.empty()) m.Parents = {item.parent_id};
  m.CloudPlaceholder = false;
  return m;
}

}  // namespace nuvra::storage::internal
