// The answers of Microsoft Graph as the OneDrive provider reads them: drive
// items, pages of items, and their conversion into listed files and
// metadata. Internal to the storage library; pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "jsonobj/value.h"
#include "storage/records.h"

namespace nuvra::storage::internal {

// One drive item with the fields the provider asks for; absent texts are
// empty, absent facets false.
struct GraphItem {
  std::string id;
  std::string name;
  bool has_file = false;    // the "file" facet is present
  bool has_folder = false;  // the "folder" facet is present
  bool deleted = false;     // the "deleted" facet is present (delta answers)
  std::string mime_type;
  std::string quick_xor_hash;
  std::string sha1_hash;
  int64_t size = 0;
  std::string last_modified;
  std::string created;
  std::string parent_id;
  bool has_creator = false;  // "createdBy" with a "user"
  std::string creator_email;
  std::string creator_name;
  std::string web_url;
};

// One page of a listing.
struct GraphList {
  std::vector<GraphItem> items;
  std::string next_link;   // "@odata.nextLink"; empty on the last page
  std::string delta_link;  // "@odata.deltaLink"; only on a delta query's last page
};

// Fields of another JSON kind than expected count as absent.
GraphItem ParseGraphItem(const jsonobj::Value& v);
// An answer that is not a JSON object fails (kCorruption).
Result<GraphList> ParseGraphList(std::string_view body);

// An empty text is `now`; otherwise RFC 3339 with optional fractional
// seconds and a "Z" or numeric offset; a text that does not parse is the
// zero time (the epoch).
Time ParseGraphTime(std::string_view text, Time now);

// The listed file of an item whose parent folder has the given web address
// (empty when unknown). The checksum is the quickXorHash, else the sha1Hash.
File ToFile(const GraphItem& item, const std::string& parent_web_url, Time now);

// The metadata of an item; an item without a MIME type reports
// "application/octet-stream".
FileMetadata ToMetadata(const GraphItem& item, Time now);

}  // namespace nuvra::storage::internal
