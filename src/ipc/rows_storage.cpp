// Rows of the storage locations, removable drives and cloud-drive
// connections.
#include <optional>
#include <string>

#include "core/app.h"
#include "core/auth/auth.h"
#include "core/connect/drive_connect.h"
#include "core/connect/onedrive_connect.h"
#include "core/storage/removable_volumes.h"
#include "core/storage/storage_records.h"
#include "core/storage/storage_service.h"
#include "ipc/rows.h"

namespace nuvra::ipc::rows {
namespace {

template <class T>
Result<Data> Answer(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Of(*r);
}

Result<Data> Answer(const Status& st) {
  if (!st) return Fail(st.error());
  return Data::Void();
}

// The decoded record of a required object argument.
template <class Fn>
auto Record(const RowCall& c, size_t i, Fn decode) {
  using T = typename std::invoke_result_t<Fn, const jsonobj::Value&>::value_type;
  auto r = c.args.Decode(i, decode);
  return r ? Result<T>(r->value_or(T{})) : Result<T>(std::unexpected(r.error()));
}

}  // namespace

Result<Data> StorageList(const RowCall& c) { return Answer(c.app.storage->List(c.request.ctx, c.user)); }

Result<Data> StorageRemovableVolumes(const RowCall& c) {
  auto entries = c.app.volumes->List(c.request.ctx, c.user.id);
  if (!entries) return Fail(entries.error());
  std::vector<jsonobj::Object> out;
  out.reserve(entries->size());
  for (const auto& entry : *entries) out.push_back(core::ToJSON(entry));
  return Of(out);
}

// Answers without data.
Result<Data> StorageEject(const RowCall& c) {
  return Answer(c.app.volumes->Eject(c.request.ctx, c.user.id, c.args.str(0)));
}

Result<Data> StorageConnect(const RowCall& c) {
  auto body = Record(c, 0, core::DecodeConnectStorageBody);
  if (!body) return Fail(body.error());
  return Answer(c.app.storage->Connect(c.request.ctx, c.user, *body));
}

Result<Data> StorageTestSSHConnection(const RowCall& c) {
  auto fields = Record(c, 0, core::DecodeSSHConnectFields);
  if (!fields) return Fail(fields.error());
  return Answer(c.app.storage->TestSSHConnection(c.request.ctx, c.user, *fields));
}

Result<Data> StorageListSSHDirectory(const RowCall& c) {
  auto fields = Record(c, 0, core::DecodeSSHConnectFields);
  if (!fields) return Fail(fields.error());
  return Answer(c.app.storage->ListSSHDirectory(c.request.ctx, c.user, *fields, c.args.str(1)));
}

// Called with the path alone: no user.
Result<Data> StorageEstimate(const RowCall& c) {
  auto estimate = c.app.storage->EstimateFolderSize(c.args.str(0));
  if (!estimate) return Fail(estimate.error());
  return Data::FromJSON(storage::ToJSON(*estimate).Bytes());
}

Result<Data> StorageJobs(const RowCall& c) {
  return Answer(c.app.storage->Jobs(c.request.ctx, c.user, c.args.str(0)));
}

Result<Data> StorageJobsBatch(const RowCall& c) {
  auto ids = c.args.Texts(0);
  if (!ids) return Fail(ids.error());
  return Answer(c.app.storage->JobsForOwnedLocations(c.request.ctx, c.user, *ids));
}

Result<Data> StorageReindex(const RowCall& c) {
  return Answer(c.app.storage->Reindex(c.request.ctx, c.user, c.args.str(0)));
}

Result<Data> StorageReindexAll(const RowCall& c) { return Answer(c.app.storage->ReindexAll(c.request.ctx, c.user)); }

Result<Data> StorageReindexAllWithAI(const RowCall& c) {
  return Answer(c.app.storage->ReindexAllWithAI(c.request.ctx, c.user));
}

// Answers without data.
Result<Data> StorageRemove(const RowCall& c) {
  return Answer(c.app.storage->Remove(c.request.ctx, c.user, c.args.str(0)));
}

// The scopes go raw.
Result<Data> StorageSetDriveFolders(const RowCall& c) {
  return Answer(c.app.storage->SetDriveFolders(c.request.ctx, c.user, c.args.str(0), c.args.raw(1)));
}

Result<Data> StorageGoogleAuthURL(const RowCall& c) { return Answer(c.app.drive->Authorize(c.user, c.args.str(0))); }

Result<Data> StorageDriveAccessToken(const RowCall& c) {
  return Answer(c.app.storage->GetDriveAccessToken(c.request.ctx, c.user, c.args.str(0)));
}

Result<Data> StorageOneDriveAuthURL(const RowCall& c) {
  return Answer(c.app.onedrive->Authorize(c.user, c.args.str(0)));
}

Result<Data> StorageOneDriveFolders(const RowCall& c) {
  return Answer(c.app.storage->ListOneDriveFolders(c.request.ctx, c.user, c.args.str(0), c.args.str(1)));
}

}  // namespace nuvra::ipc::rows
