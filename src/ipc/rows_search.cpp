// Rows of search, answers and previews.
#include <iterator>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/previews.h"
#include "core/search/ask_service.h"
#include "core/search/search_service.h"
#include "ipc/pending.h"
#include "ipc/rows.h"

namespace nuvra::ipc::rows {
// Each argument as text or none, in this order, into the search parameters
// (q, limit, offset, fileType, material, partNumber, author, revision,
// storageLocationId, modifiedAfter, modifiedBefore) with the full-text flag
// off.
Result<Data> SearchQuery(const RowCall& c) {
  core::SearchParams p;
  std::optional<std::string>* fields[] = {&p.q,        &p.limit,    &p.offset,   &p.file_type,
                                          &p.material, &p.part_number, &p.author, &p.revision,
                                          &p.storage_location_id, &p.modified_after, &p.modified_before};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = c.args.optStr(i);
  p.with_full_text = false;
  auto r = c.app.search->Search(c.request.ctx, c.user, p);
  if (!r) return Fail(r.error());
  return Of(*r);
}

Result<Data> SearchAsk(const RowCall& c) {
  auto r = c.app.ask->Ask(c.request.ctx, c.user, c.args.str(0));
  if (!r) return Fail(r.error());
  return Of(*r);
}

Result<Data> SearchSnippets(const RowCall& c) {
  auto ids = c.args.Values(1);
  if (!ids) return Fail(ids.error());
  auto r = c.app.search->Snippets(c.request.ctx, c.user, c.args.str(0), *ids);
  if (!r) return Fail(r.error());
  return Of(*r);
}

Result<Data> PreviewThumbnail(const RowCall& c) {
  auto file = c.app.previews->Thumbnail(c.request.ctx, c.user, c.args.str(0));
  if (!file) return Fail(file.error());
  return Data::FromJSON((*file)->JSON());
}

Result<Data> PreviewModel(const RowCall& c) {
  auto file = c.app.previews->Model(c.request.ctx, c.user, c.args.str(0));
  if (!file) return Fail(file.error());
  return Data::FromJSON((*file)->JSON());
}

}  // namespace nuvra::ipc::rows
