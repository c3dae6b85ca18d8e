// Rows of the file catalogue's channels.
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/files/files.h"
#include "ipc/raw_json.h"
#include "ipc/request.h"
#include "ipc/rows.h"

namespace nuvra::ipc::rows {
namespace {

// The argument of "files.updateMetadata": each field the raw JSON text of its
// key, matched by the rules of every request.
core::MetadataInput DecodeMetadataInput(const std::vector<RawMember>& members) {
  core::MetadataInput in;
  const std::pair<std::string_view, std::string core::MetadataInput::*> fields[] = {
      {"partNumber", &core::MetadataInput::partNumber}, {"material", &core::MetadataInput::material},
      {"revision", &core::MetadataInput::revision},     {"mass", &core::MetadataInput::mass},
      {"tags", &core::MetadataInput::tags},             {"notes", &core::MetadataInput::notes},
  };
  for (const RawMember& m : members) {
    for (const auto& [name, field] : fields) {
      if (KeyMatches(m.key, name)) {
        in.*field = std::string(m.value);
        break;
      }
    }
  }
  return in;
}

template <class T>
Result<Data> Answer(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Of(*r);
}

}  // namespace

Result<Data> FilesList(const RowCall& c) {
  const auto& a = c.args;
  const core::ListQuery query{a.str(0), a.str(1), a.str(2), a.str(3), a.str(4), a.str(5), a.str(6)};
  return Answer(c.app.files->List(c.user, query));
}

Result<Data> FilesGet(const RowCall& c) {
  auto file = c.app.files->GetOwnedFile(c.user, c.args.str(0));
  if (!file) return Fail(file.error());
  return Of(core::FileJSON{std::move(*file)});
}

Result<Data> FilesVersions(const RowCall& c) { return Answer(c.app.files->GetVersions(c.user, c.args.str(0))); }

// The files service checks the owner (404) and the size limit (400) before
// any provider is contacted.
Result<Data> FilesContent(const RowCall& c) {
  auto content = c.app.files->GetFileContent(c.request.ctx, c.user, c.args.str(0));
  if (!content) return Fail(content.error());
  return Data::FromJSON(content->TakeJSON());
}

// Answers null for a file that is not a readable local file.
Result<Data> FilesLocalSource(const RowCall& c) {
  return Answer(c.app.files->GetLocalFileSource(c.user, c.args.str(0)));
}

Result<Data> FilesExcerpt(const RowCall& c) { return Answer(c.app.files->GetExcerpt(c.user, c.args.str(0))); }

Result<Data> FilesOfficePreview(const RowCall& c) {
  return Answer(c.app.files->GetOfficePreview(c.request.ctx, c.user, c.args.str(0)));
}

Result<Data> FilesReindex(const RowCall& c) { return Answer(c.app.files->ReindexFile(c.user, c.args.str(0))); }

Result<Data> FilesUpdateMetadata(const RowCall& c) {
  // The metadata is decoded before the id is read.
  auto members = c.args.Members(1);
  if (!members) return Fail(members.error());
  const core::MetadataInput input = DecodeMetadataInput(*members);
  auto row = c.app.files->UpdateMetadata(c.request.ctx, c.user, c.args.str(0), input);
  if (!row) return Fail(row.error());
  return Of(core::FileJSON{std::move(*row)});
}

Result<Data> FilesStorageSuggestions(const RowCall& c) {
  auto json = c.app.files->FindStorageSuggestionsJSON(c.user);
  if (!json) return Fail(json.error());
  return Data::FromJSON(**json);
}

Result<Data> FilesCounts(const RowCall& c) { return Answer(c.app.files->Counts(c.user)); }

Result<Data> FilesUnknownExtensions(const RowCall& c) { return Answer(c.app.files->UnknownExtensions(c.user)); }

Result<Data> FilesDelete(const RowCall& c) {
  auto file_ids = c.args.Texts(0);
  if (!file_ids) return Fail(file_ids.error());
  // An absent or null second list is an empty one.
  auto allow_all_copies = c.args.Texts(1);
  if (!allow_all_copies) return Fail(allow_all_copies.error());
  return Answer(c.app.files->DeleteFiles(c.request.ctx, c.user, *file_ids, *allow_all_copies));
}

}  // namespace nuvra::ipc::rows
