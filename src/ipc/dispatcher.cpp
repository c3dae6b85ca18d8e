#include "ipc/dispatcher.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <exception>

#include "apperr/http_error.h"
#include "base/uuid.h"
#include "config/env.h"
#include "core/app.h"
#include "core/auth/auth.h"
#include "core/queue/worker_bridge.h"
#include "core/system_logs.h"
#include "core/team/team.h"
#include "helpers/managed_server.h"
#include "helpers/resource_budget.h"
#include "jsonobj/writer.h"

namespace nuvra::ipc {
namespace {

Response Ok(std::string_view id, Data data) { return Response{std::string(id), true, std::move(data), std::nullopt}; }

Response Failed(std::string_view id, const Error& error, std::string_view request_id) {
  return Response{std::string(id), false, Data(), apperr::ToBody(error, request_id)};
}

// The calling thread's stack, one frame a line, for the log of a fault.
std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : fmt::format("{}", frames[i]);
    if (i + 1 < n) out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace

bool TeamAllowed() { return core::TeamAllowed(); }

Dispatcher::Dispatcher(core::App& app, const ChannelTable* table)
    : app_(app), table_(table ? *table : DefaultChannels()) {}

Response Dispatcher::Dispatch(const base::Context& ctx, const Request& request) const {
  return Dispatch(ctx, request.id, request.channel, request.token, Args(request.args));
}

Response Dispatcher::Dispatch(const base::Context& ctx, std::string_view id, std::string_view channel,
                              const std::optional<std::string>& token, const Args& args) const {
  const std::string request_id = base::NewUUID();
  try {
    if (channel == "health") return Ok(id, Health());
    if (channel == "app.activity") return AppActivity(id, args);

    RequestContext request{ctx, token.value_or("")};
    auto user = app_.auth->Resolve(ctx, request.token);
    if (!user) {
      if (!user.error().FindHTTP()) {
        log_.Error("[{}] IPC {}: resolving the session failed: {}", request_id, channel, user.error().message());
      }
      return Failed(id, user.error(), request_id);
    }
    if (app_.team) app_.team->Remember(*user, request.token);
    if (channel == "auth.me") return Ok(id, Of(*user));
    return CallGuarded(request, request_id, id, *user, channel, args);
  } catch (...) {
    // Only the built-in channels and the session resolution reach here; the
    // rows have their own guard.
    log_.Error("[{}] IPC {}: unexpected fault", request_id, channel);
    return Failed(id, Error("unexpected fault"), request_id);
  }
}

Response Dispatcher::AppActivity(std::string_view id, const Args& args) const {
  // Anything but the literal true (a string, null, no argument) is false.
  const bool active = args.size() > 0 && TrimJSONSpace(args.raw(0)) == "true";
  helpers::ProcessBudget().SetAppActive(active);
  if (app_.worker) app_.worker->SetAppActive(active);
  return Ok(id, Data::Null());
}

Response Dispatcher::CallGuarded(const RequestContext& request, const std::string& request_id, std::string_view id,
                                 const core::auth::AuthenticatedUser& user, std::string_view channel,
                                 const Args& args) const {
  std::string fault;
  try {
    auto data = Call(request, user, channel, args);
    if (data) return Ok(id, std::move(*data));
    if (data.error().FindHTTP()) return Failed(id, data.error(), request_id);
    log_.Error("[{}] IPC {} failed for user {}: {}", request_id, channel, user.id, data.error().message());
    RecordUnexpected(request, request_id, user, channel);
    return Failed(id, data.error(), request_id);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  log_.Error("[{}] IPC {} panicked for user {}: {}\n{}", request_id, channel, user.id, fault, StackTrace());
  RecordUnexpected(request, request_id, user, channel);
  return Failed(id, Error(fault), request_id);
}

void Dispatcher::RecordUnexpected(const RequestContext& request, const std::string& request_id,
                                  const core::auth::AuthenticatedUser& user, std::string_view channel) const {
  try {
    core::SystemLogs::LogContext context{{"requestId", jsonobj::Value::String(request_id)},
                                         {"channel", jsonobj::Value::String(std::string(channel))}};
    app_.system_logs->Log(request.ctx, user.id, "error", "system",
                          fmt::format("Unexpected error handling {}", channel), context);
  } catch (...) {
    // Writing the system log never fails the request.
  }
}

Result<Data> Dispatcher::Call(const RequestContext& request, const core::auth::AuthenticatedUser& user,
                              std::string_view channel, const Args& args) const {
  const Channel* entry = table_.Find(channel);
  if (!entry) return Fail(fmt::format("unknown channel {}", jsonobj::QuoteString(channel)));
  if (auto st = ValidateArgs(channel, entry->kinds, args); !st) return Fail(st.error());
  if (channel.starts_with("team.") && !TeamAllowed()) {
    return Fail(apperr::Forbidden("Team features are only available in dev builds."));
  }
  if (!entry->row) return Fail(fmt::format("unhandled channel {}", jsonobj::QuoteString(channel)));
  return entry->row(RowCall{request, app_, user, args});
}

Data Dispatcher::Health() const {
  if (!app_.meili_mgr || !app_.embed_mgr) return Data::FromJSON(R"({"status":"ok"})");
  const bool settled = app_.meili_mgr->IsSettled() && app_.embed_mgr->IsSettled();
  jsonobj::Writer w;
  w.BeginObject();
  w.Key("status").String("ok");
  w.Key("servicesSettled").Bool(settled);
  w.Key("services").BeginObject();
  w.Key("search").Bool(app_.meili_mgr->IsReady());
  w.Key("embeddings").Bool(app_.embed_mgr->IsReady());
  w.EndObject();
  w.EndObject();
  return Data::FromJSON(w.Take());
}

}  // namespace nuvra::ipc
