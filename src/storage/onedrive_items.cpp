/*
 * Turns parsed Graph JSON into GraphItem records and pages, then into the File and FileMetadata
 * records the provider returns. ParseGraphItem reads every field through Text and Object, which
 * treat a value of the wrong JSON kind as absent. ParseGraphList applies ParseGraphItem to each
 * object in "value" and keeps both paging links. ToFile and ToMetadata pass their times through
 * ParseGraphTime with the caller's `now`, so an item with no time reads as that moment.
 */
#include "storage/onedrive_items.h"

#include "jsonobj/parse.h"
#include "storage/rfc3339.h"

namespace nuvra::storage::internal {

namespace {

// A missing key and a non-string value both give the empty string, so callers cannot tell an
// absent field from an empty one.
std::string Text(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = v.Find(key);
  return m && m->is_string() ? m->string_value() : std::string();
}

// Facets are tested through this, so a facet whose value is null or not an object counts as
// missing; for example, "file": null gives has_file false.
const jsonobj::Value* Object(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = v.Find(key);
  return m && m->is_object() ? m : nullptr;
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
  // Any non-null value marks the item deleted, even an empty object; "deleted": null does not.
  item.deleted = deleted != nullptr && !deleted->is_null();
  if (const jsonobj::Value* size = v.Find("size"); size && size->is_number()) {
    // When AsInt64 yields no value the size stays 0.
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
      // Entries that are not objects are dropped, so a page may hold fewer items than its "value"
      // array.
      if (item.is_object()) page.items.push_back(ParseGraphItem(item));
    }
  }
  page.next_link = Text(*v, "@odata.nextLink");
  page.delta_link = Text(*v, "@odata.deltaLink");
  return page;
}

Time ParseGraphTime(std::string_view text, Time now) {
  if (text.empty()) return now;
  // A malformed text gives the epoch, not `now`, so a bad time and a missing time come out
  // different.
  return storage::ParseRFC3339(text).value_or(Time{});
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
  // Owner is set only when createdBy has a user object; the email wins, else the display name,
  // which may itself be empty.
  if (item.has_creator) m.Owner = !item.creator_email.empty() ? item.creator_email : item.creator_name;
  if (!item.parent_id.empty()) m.Parents = {item.parent_id};
  m.CloudPlaceholder = false;
  return m;
}

}  // namespace nuvra::storage::internal
