// Rows of the team features. The dispatcher's team gate has already refused
// these channels unless TOVK_TEAM_FEATURES is "1". Every row hands the team
// client the request's token beside its context.
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/team/team.h"
#include "ipc/rows.h"
#include "ipc/team_records.h"

namespace nuvra::ipc::rows {
namespace {

core::TokenContext TokenContextOf(const RowCall& c) { return core::WithToken(c.request.ctx, c.request.token); }

}  // namespace

Result<Data> TeamSharesList(const RowCall& c) {
  auto shares = c.app.team->ListShares(c.request.ctx, c.user);
  if (!shares) return Fail(shares.error());
  return Of(*shares);
}

Result<Data> TeamSharesSet(const RowCall& c) {
  auto items = c.args.Values(0);
  if (!items) return Fail(items.error());
  std::vector<core::TeamShare> shares;
  shares.reserve(items->size());
  for (const jsonobj::Value& item : *items) {
    auto share = DecodeTeamShare(item);
    if (!share) return Fail(DecodeFailure(share.error()));
    shares.push_back(std::move(*share));
  }
  auto stored = c.app.team->SetShares(TokenContextOf(c), c.user, std::move(shares));
  if (!stored) return Fail(stored.error());
  return Of(*stored);
}

Result<Data> TeamPublish(const RowCall& c) {
  const core::TokenContext ctx = TokenContextOf(c);
  auto result = c.app.team->Publish(ctx.ctx, c.user, core::TokenFrom(ctx));
  if (!result) return Fail(result.error());
  return Of(*result);
}

// No user: the team cloud answers for the token's account.
Result<Data> TeamSearch(const RowCall& c) {
  auto reply = c.app.team->Search(TokenContextOf(c), c.args.str(0), c.args.str(1));
  if (!reply) return Fail(reply.error());
  return Data::FromRaw(std::move(*reply));
}

// The body goes raw, or not at all when absent or null.
Result<Data> TeamCloud(const RowCall& c) {
  std::optional<std::string> body;
  if (c.args.present(2)) body = std::string(c.args.raw(2));
  auto reply = c.app.team->CloudCall(TokenContextOf(c), c.args.str(0), c.args.str(1), body);
  if (!reply) return Fail(reply.error());
  return Data::FromRaw(std::move(*reply));
}

}  // namespace nuvra::ipc::rows
