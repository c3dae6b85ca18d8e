// The Drive change operations: the start page token, the push channel of
// the change watcher and the change pages read by the Drive poller.
#include <fmt/format.h>

#include <charconv>
#include <set>

#include "base/uuid.h"
#include "httpclient/url.h"
#include "jsonobj/parse.h"
#include "storage/google_drive.h"
#include "storage/google_drive_internal.h"
#include "storage/retry.h"

namespace nuvra::storage {

namespace {

using internal::DriveText;

// Ids in the order first met, without repeats.
class OrderedIDs {
 public:
  void Add(const std::string& id) {
    if (seen_.insert(id).second) order_.push_back(id);
  }
  bool Contains(const std::string& id) const { return seen_.contains(id); }
  const std::vector<std::string>& items() const { return order_; }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> order_;
};

// The instant of decimal milliseconds since 1970 (a text or a number); the
// epoch when it does not parse.
Time MillisInstant(const jsonobj::Value* v) {
  if (v == nullptr) return Time{};
  std::optional<int64_t> ms;
  if (v->is_number()) {
    ms = v->AsInt64();
  } else if (v->is_string() && !v->string_value().empty()) {
    const std::string& s = v->string_value();
    int64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (ec == std::errc() && ptr == s.data() + s.size()) ms = parsed;
  }
  if (!ms) return Time{};
  return Time(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(*ms)));
}

std::string ChannelToken() {
  unsigned char bytes[24];
  base::RandomBytes(bytes, sizeof bytes);
  std::string out;
  out.reserve(48);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

Result<std::string> GoogleDrive::StartPageToken(const base::Context& ctx) {
  auto answer = WithRetry(ctx, [&] { return GetJSON(ctx, "/changes/startPageToken?supportsAllDrives=true"); });
  if (!answer) return Fail(answer.error());
  std::string token = DriveText(*answer, "startPageToken");
  if (token.empty()) return Fail(Error("Couldn't obtain a Drive changes start page token"));
  return token;
}

Result<WatchHandle> GoogleDrive::WatchChanges(const base::Context& ctx, const std::string& address,
                                              const std::string& page_token) {
  log_.Log("Setting up Drive changes watch -> {}", address);
  std::string token = page_token;
  if (token.empty()) {
    auto start = StartPageToken(ctx);
    if (!start) return Fail(Error(fmt::format("Failed to set up Google Drive watch: {}", start.error().message())));
    token = std::move(*start);
  }
  WatchHandle handle;
  handle.WatchID = "tovk-" + base::NewUUID();
  handle.ChannelToken = ChannelToken();
  handle.SyncToken = token;
  const std::string path = "/changes/watch?pageToken=" + httpclient::EscapeQueryComponent(token) +
                           "&supportsAllDrives=true&includeItemsFromAllDrives=true";
  const std::string body = internal::SortedBody({{"address", jsonobj::Value::String(address)},
                                                 {"id", jsonobj::Value::String(handle.WatchID)},
                                                 {"token", jsonobj::Value::String(handle.ChannelToken)},
                                                 {"type", jsonobj::Value::String("web_hook")}});
  auto resp = Do(ctx, "POST", path, body);
  if (!resp) {
    log_.Error("Failed to set up Drive changes watch");
    return Fail(Error(fmt::format("Failed to set up Google Drive watch: {}", resp.error().message())));
  }
  if (auto answer = jsonobj::ParseValue(resp->body); answer && answer->is_object()) {
    handle.ResourceID = DriveText(*answer, "resourceId");
    handle.Expiration = MillisInstant(answer->Find("expiration"));
  }
  log_.Log("Drive changes watch established: {}", handle.WatchID);
  return handle;
}

Status GoogleDrive::StopWatch(const base::Context& ctx, const std::string& channel_id, const std::string& resource_id) {
  std::string resource = resource_id;
  if (resource.empty()) {
    log_.Warn(
        "Stopping watch {} with no resourceId - Drive's channels.stop requires the real one, this will likely fail",
        channel_id);
    resource = channel_id;
  }
  const std::string body = internal::SortedBody(
      {{"id", jsonobj::Value::String(channel_id)}, {"resourceId", jsonobj::Value::String(resource)}});
  auto resp = Do(ctx, "POST", "/channels/stop", body);
  if (!resp) return Fail(Error(fmt::format("Failed to stop Google Drive watch: {}", resp.error().message())));
  return {};
}

Result<Changes> GoogleDrive::ListChanges(const base::Context& ctx, const std::string& page_token) {
  OrderedIDs changed, removed;
  std::string new_token;
  std::string token = page_token;
  while (!token.empty()) {
    const std::string path =
        "/changes?" + httpclient::EncodeQuery({{"fields", {"nextPageToken, newStartPageToken, changes(fileId, removed, "
                                                           "file(trashed))"}},
                                               {"includeItemsFromAllDrives", {"true"}},
                                               {"pageToken", {token}},
                                               {"supportsAllDrives", {"true"}}});
    auto page = WithRetry(ctx, [&] { return GetJSON(ctx, path); });
    if (!page) return Fail(Error(fmt::format("Failed to list Google Drive changes: {}", page.error().message())));
    if (const jsonobj::Value* list = page->Find("changes"); list && list->is_array()) {
      for (const jsonobj::Value& change : list->items()) {
        const std::string id = DriveText(change, "fileId");
        if (id.empty()) continue;
        const jsonobj::Value* gone = change.Find("removed");
        const jsonobj::Value* file = change.Find("file");
        const jsonobj::Value* trashed = file ? file->Find("trashed") : nullptr;
        if ((gone && gone->bool_value()) || (trashed && trashed->bool_value())) {
          removed.Add(id);
        } else {
          changed.Add(id);
        }
      }
    }
    if (std::string next_start = DriveText(*page, "newStartPageToken"); !next_start.empty()) new_token = next_start;
    token = DriveText(*page, "nextPageToken");
  }
  if (new_token.empty()) return Fail(Error("Drive changes.list didn't return a newStartPageToken"));
  Changes out;
  for (const std::string& id : changed.items()) {
    if (!removed.Contains(id)) out.Changed.push_back(id);
  }
  out.Removed = removed.items();
  out.NewToken = std::move(new_token);
  return out;
}

}  // namespace nuvra::storage
