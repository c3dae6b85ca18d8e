// The OneDrive provider's listings: folder trees of the scopes (or the whole
// drive), the folder picker, and the delta queries of change watching.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "base/uuid.h"
#include "jsonobj/parse.h"
#include "storage/onedrive.h"
#include "storage/onedrive_items.h"
#include "storage/onedrive_paths.h"

namespace nuvra::storage {

namespace {

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Only ASCII A-Z are folded; every other byte, including those of non-ASCII names, is compared as
// it is.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Ids in the order first met, each once.
class OrderedIDs {
 public:
  // A repeated id keeps its first position: Add("a"), Add("b"), Add("a") gives the order a, b.
  void Add(const std::string& id) {
    if (seen_.insert(id).second) order_.push_back(id);
  }
  bool Has(const std::string& id) const { return seen_.contains(id); }
  const std::vector<std::string>& order() const { return order_; }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> order_;
};

}  // namespace

// Breadth-first walk of one folder's tree. The folder's own webUrl is fetched first so that its
// direct children get a parent address; a failure there is only logged. Then each queued folder's
// children are read page by page through nextLink, subfolders are queued and files converted. Any
// failed page or a cancelled context fails the whole tree.
Result<std::vector<File>> OneDrive::ListFolderTree(const base::Context& ctx, const std::string& folder_id) {
  // Seeded with the starting id so that the walk never queues the start folder again and visits
  // any folder id at most once.
  std::unordered_set<std::string> seen{folder_id};
  std::unordered_map<std::string, std::string> web_urls;  // folder id -> its web address

  auto own = GraphGet(ctx, "/me/drive/items/" + folder_id + "?$select=id,webUrl");
  auto own_item = own ? jsonobj::ParseValue(*own) : Result<jsonobj::Value>(Fail(own.error()));
  if (!own_item || !own_item->is_object()) {
    log_.Warn("Couldn't fetch webUrl for folder {}", folder_id);
  } else {
    const internal::GraphItem item = internal::ParseGraphItem(*own_item);
    if (!item.web_url.empty()) {
      // Both ids are stored because children name their parent by the real id in parentReference,
      // while folder_id may be "root".
      web_urls[item.id] = item.web_url;
      // "root" names the drive's root folder, whose own id differs.
      if (item.id != folder_id) web_urls[folder_id] = item.web_url;
    }
  }

  std::vector<File> files;
  std::deque<std::string> queue{folder_id};
  const Time now = Now();
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    std::string link = "/me/drive/items/" + id +
                       "/children?$select=id,name,file,folder,size,lastModifiedDateTime,parentReference,webUrl";
    while (!link.empty()) {
      // Checked before each page request, so a cancellation stops the walk within one page.
      if (ctx.Done()) return Fail(ctx.Err());
      auto body = GraphGet(ctx, link);
      if (!body) return Fail(body.error());
      auto page = internal::ParseGraphList(*body);
      if (!page) return Fail(page.error());
      for (const internal::GraphItem& item : page->items) {
        if (item.has_folder) {
          // A folder's address is recorded when its parent's page is read, which is before any of
          // its own pages, so its files find it; files of an unrecorded parent get an empty
          // address.
          if (!item.id.empty() && !item.web_url.empty()) web_urls[item.id] = item.web_url;
          if (!item.id.empty() && seen.insert(item.id).second) queue.push_back(item.id);
        } else if (item.has_file) {
          auto parent = web_urls.find(item.parent_id);
          // `now` is taken once per walk, so every file without a modified time gets the same
          // value.
          files.push_back(internal::ToFile(item, parent == web_urls.end() ? std::string() : parent->second, now));
        }
      }
      link = std::move(page->next_link);
    }
  }
  return files;
}

Result<std::vector<File>> OneDrive::ListFiles(const base::Context& ctx, const std::vector<std::string>& roots,
                                              const ListOptions&) {
  if (access_token().empty()) return Fail(Error(std::string(internal::kNotAuthenticated)));
  auto failed = [](const Error& e) { return Fail(Error(fmt::format("Failed to list OneDrive files: {}", e.message()))); };
  if (roots.empty()) {
    log_.Log("Listing files from entire OneDrive (no folder scope set)");
    auto files = ListFolderTree(ctx, "root");
    if (!files) return failed(files.error());
    log_.Log("Found {} files", files->size());
    return files;
  }
  // A file met under several roots keeps the place of its first listing
  // and the data of its last.
  std::vector<File> merged;
  // Maps a file id to its slot in merged. Example: roots A then B both list file x; x stays where
  // A put it but holds B's data.
  std::unordered_map<std::string, size_t> index;
  for (const std::string& root : roots) {
    auto files = ListFolderTree(ctx, root);
    if (!files) return failed(files.error());
    for (File& f : *files) {
      auto [it, inserted] = index.emplace(f.id, merged.size());
      if (inserted) {
        merged.push_back(std::move(f));
      } else {
        merged[it->second] = std::move(f);
      }
    }
  }
  return merged;
}

Result<std::vector<OneDriveFolder>> OneDrive::ListFolders(const base::Context& ctx, const std::string& parent_id) {
  if (access_token().empty()) return Fail(Error(std::string(internal::kNotAuthenticated)));
  // An empty id lists the top of the drive.
  const std::string parent = parent_id.empty() ? "root" : parent_id;
  std::vector<OneDriveFolder> folders;
  // Asks for 200 children per page; the rest are reached through nextLink.
  std::string link = "/me/drive/items/" + parent + "/children?$select=id,name,folder&$top=200";
  while (!link.empty()) {
    auto body = GraphGet(ctx, link);
    auto page = body ? internal::ParseGraphList(*body) : Result<internal::GraphList>(Fail(body.error()));
    if (!page) {
      log_.Error("Failed to list OneDrive folders under {}", parent);
      return Fail(Error(fmt::format("Failed to list OneDrive folders: {}", page.error().message())));
    }
    for (const internal::GraphItem& item : page->items) {
      if (item.has_folder && !item.id.empty()) folders.push_back(OneDriveFolder{item.id, item.name});
    }
    link = std::move(page->next_link);
  }
  // Stable, so names that are equal once lowered keep Graph's order: "b", "A", "a" sorts to "A",
  // "a", "b".
  std::stable_sort(folders.begin(), folders.end(), [](const OneDriveFolder& a, const OneDriveFolder& b) {
    return Lower(a.name) < Lower(b.name);
  });
  return folders;
}

Result<WatchHandle> OneDrive::WatchFolder(const base::Context& ctx, const std::string& delta_link) {
  if (access_token().empty()) return Fail(Error(std::string(internal::kNotAuthenticated)));
  WatchHandle handle;
  handle.WatchID = "onedrive-" + base::NewUUID();
  std::string link = delta_link;
  if (link.empty()) {
    // Without a link the whole drive is read through delta from the start, only to reach the last
    // page's deltaLink; the items are ignored.
    std::string next = "/me/drive/root/delta";
    while (!next.empty()) {
      auto body = GraphGet(ctx, next);
      auto page = body ? internal::ParseGraphList(*body) : Result<internal::GraphList>(Fail(body.error()));
      if (!page) return Fail(Error(fmt::format("Failed to set up OneDrive watch: {}", page.error().message())));
      // Only the last page carries a deltaLink; an empty value never overwrites one already found.
      if (!page->delta_link.empty()) link = std::move(page->delta_link);
      next = std::move(page->next_link);
    }
    if (link.empty()) {
      return Fail(Error("Failed to set up OneDrive watch: Couldn't obtain an initial OneDrive delta link"));
    }
  }
  handle.SyncToken = std::move(link);
  return handle;
}

Result<Changes> OneDrive::ListChanges(const base::Context& ctx, const std::string& delta_link) {
  // Both lists keep the order in which ids were first met across all pages.
  OrderedIDs changed;
  OrderedIDs removed;
  std::string new_link;
  std::string link = delta_link;
  while (!link.empty()) {
    auto body = GraphGet(ctx, link);
    auto page = body ? internal::ParseGraphList(*body) : Result<internal::GraphList>(Fail(body.error()));
    if (!page) return Fail(Error(fmt::format("Failed to list OneDrive changes: {}", page.error().message())));
    for (const internal::GraphItem& item : page->items) {
      // A deleted item is counted as removed whatever its kind; otherwise only files count as
      // changed, so folder changes are not reported.
      if (item.id.empty()) continue;
      if (item.deleted) {
        removed.Add(item.id);
      } else if (item.has_file) {
        changed.Add(item.id);
      }
    }
    if (!page->delta_link.empty()) new_link = std::move(page->delta_link);
    link = std::move(page->next_link);
  }
  // A scan without a deltaLink fails even if pages were read, so the caller keeps its previous
  // token.
  if (new_link.empty()) return Fail(Error("OneDrive delta query didn't return a deltaLink"));
  Changes changes;
  for (const std::string& id : changed.order()) {
    // An id both changed and removed in one scan is reported only as removed: a file edited and
    // then deleted appears in Removed alone.
    if (!removed.Has(id)) changes.Changed.push_back(id);
  }
  changes.Removed = removed.order();
  changes.NewToken = std::move(new_link);
  return changes;
}

}  // namespace nuvra::storage
