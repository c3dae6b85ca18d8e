// The development REST server: the `rest` adapter's handlers and DevServer.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <exception>

#include "apperr/http_error.h"
#include "config/env.h"
#include "core/app.h"
#include "core/auth/auth.h"
#include "core/team/team.h"
#include "db/db.h"
#include "ipc/dispatcher.h"
#include "jsonobj/writer.h"
#include "jsutil/date.h"
#include "meili/client.h"
#include "server/bearer.h"
#include "server/cors.h"
#include "server/front_doors.h"
#include "server/owned_files.h"
#include "server/rest_routes.h"
#include "server/serve.h"

namespace nuvra::server {
namespace {

using core::auth::AuthenticatedUser;

class Rest {
 public:
  Rest(core::App& app, const ipc::Dispatcher& dispatcher) : app_(app), d_(dispatcher) {}

  http::Handler Channel(const RestRoute& route) const {
    return Authenticated([this, &route](http::Request& request, const AuthenticatedUser& user,
                                        const std::string& token) {
      auto body = DecodeBody(request.body);
      if (!body) return WriteError(request, app_, &user, body.error(), ErrorStyle::kDevelopment);
      const ipc::RequestContext context{request.context, token};
      const ipc::Args args(BuildArgs(route, RouteInput{request, *body}));
      auto result = d_.Call(context, user, route.channel, args);
      if (!result) return WriteError(request, app_, &user, result.error(), ErrorStyle::kDevelopment);
      const int status = route.created ? 201 : 200;
      if (ipc::IsVoid(*result)) return http::Response::Empty(status);
      return WriteJSON(status, *result);
    });
  }

  http::Handler Me() const {
    return Authenticated([](http::Request&, const AuthenticatedUser& user, const std::string&) {
      return WriteJSON(200, ipc::Of(user));
    });
  }

  http::Handler Content() const {
    return Authenticated([this](http::Request& request, const AuthenticatedUser& user, const std::string&) {
      auto file = FileContent(app_, request.context, user, request.Param("id"));
      if (!file) return WriteError(request, app_, &user, file.error(), ErrorStyle::kDevelopment);
      http::Response response = http::Response::Text(200, std::move(file->bytes), file->mime_type);
      // The bytes are the user's own and of any type: never let a browser
      // run them as a page of this origin.
      response.headers.Set("Content-Security-Policy", "sandbox");
      return response;
    });
  }

  http::Handler Preview(PreviewKind kind) const {
    return Authenticated([this, kind](http::Request& request, const AuthenticatedUser& user, const std::string&) {
      auto file = PreviewFile(app_, request.context, user, request.Param("hash"), kind);
      if (!file) return WriteError(request, app_, &user, file.error(), ErrorStyle::kDevelopment);
      http::Response response = http::Response::Text(200, std::move(file->bytes), file->mime_type);
      response.headers.Set("Cache-Control", "private, max-age=31536000, immutable");
      return response;
    });
  }

  http::Response Health(http::Request& request) const {
    const bool db_ok = PingDatabase(request.context).has_value();
    const bool meili_ok = MeiliHealthy(request.context);
    jsonobj::Writer w;
    w.BeginObject();
    w.Key("status").String(db_ok && meili_ok ? "ok" : "degraded");
    w.Key("timestamp").String(jsutil::ISO(
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now())));
    w.Key("services").BeginObject();
    w.Key("database").String(db_ok ? "connected" : "disconnected");
    w.Key("meilisearch").String(meili_ok ? "connected" : "disconnected");
    w.EndObject();
    w.EndObject();
    return WriteJSONText(200, w.Take());
  }

  http::Response HealthDB(http::Request& request) const {
    jsonobj::Writer w;
    w.BeginObject();
    if (auto ping = PingDatabase(request.context); !ping) {
      w.Key("error").String(ping.error().message());
      w.Key("status").String("disconnected");
    } else {
      w.Key("status").String("connected");
      w.Key("type").String("SQLite");
    }
    w.EndObject();
    return WriteJSONText(200, w.Take());
  }

  http::Response HealthMeili(http::Request& request) const {
    jsonobj::Writer w;
    w.BeginObject();
    w.Key("status").String(MeiliHealthy(request.context) ? "connected" : "disconnected");
    w.Key("type").String("MeiliSearch");
    w.EndObject();
    return WriteJSONText(200, w.Take());
  }

 private:
  using AuthedHandler = std::function<http::Response(http::Request&, const AuthenticatedUser&, const std::string&)>;

  // Resolves the bearer token (any failure: 401 "Unauthorized"), notes the
  // caller for the team client and runs fn; a fault inside fn becomes a 500
  // through the error writer, with the user.
  http::Handler Authenticated(AuthedHandler fn) const {
    return [this, fn = std::move(fn)](http::Request& request) {
      const std::string token = BearerToken(request.headers.Value("Authorization"));
      auto user = app_.auth ? app_.auth->Resolve(request.context, token)
                            : Result<AuthenticatedUser>(Fail("no session keys"));
      if (!user) {
        return WriteError(request, app_, nullptr, apperr::Raw(401, std::string("Unauthorized")),
                          ErrorStyle::kDevelopment);
      }
      if (app_.team) app_.team->Remember(*user, token);
      std::string fault;
      try {
        return fn(request, *user, token);
      } catch (const std::exception& e) {
        fault = e.what();
      } catch (...) {
        fault = "unknown fault";
      }
      return WriteError(request, app_, &*user, Error(fault), ErrorStyle::kDevelopment);
    };
  }

  Status PingDatabase(const base::Context& ctx) const {
    auto row = app_.db.QueryRow(ctx, "SELECT 1");
    if (!row) return Fail(row.error());
    return {};
  }

  bool MeiliHealthy(const base::Context& ctx) const {
    return app_.meili && app_.meili->Health(ctx.WithTimeout(std::chrono::seconds(5))).has_value();
  }

  core::App& app_;
  const ipc::Dispatcher& d_;
};

http::Router BuildRouter(const std::shared_ptr<Rest>& rest, core::App& app, const CallbackServices& callbacks) {
  http::Router router;
  router.Use(Cors(AllowedOrigins()));
  router.Get("/", [](http::Request&) { return http::Response::Text(200, "Hello World!", "text/html; charset=utf-8"); });
  router.Get("/health", [rest](http::Request& r) { return rest->Health(r); });
  router.Get("/health/db", [rest](http::Request& r) { return rest->HealthDB(r); });
  router.Get("/health/meilisearch", [rest](http::Request& r) { return rest->HealthMeili(r); });
  router.Get("/auth/me", rest->Me());
  router.Get("/files/{id}/content", rest->Content());
  router.Get("/previews/{hash}/thumbnail.png", rest->Preview(PreviewKind::kThumbnail));
  router.Get("/previews/{hash}/model.glb", rest->Preview(PreviewKind::kModel));
  for (const RestRoute& route : RestRoutes()) router.Handle(route.method, route.pattern, rest->Channel(route));
  AddCallbackRoutes(router, app, callbacks, ErrorStyle::kDevelopment);
  return router;
}

}  // namespace

std::unique_ptr<http::Server> DevServer(core::App& app, const ipc::Dispatcher& dispatcher, DevServerOptions options) {
  const std::string host = options.host ? *options.host : config::Get("HOST", "127.0.0.1");
  const std::string port_text = options.port ? *options.port : config::Get("PORT", "4000");
  const std::string address = JoinHostPort(host, port_text);
  const detail::ServeMessages messages{"Dev HTTP server listening on {}", "Dev HTTP server failed to bind {}: {}"};

  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    logx::Logger(std::string(kLogContext))
        .Error("{}", fmt::format(fmt::runtime(messages.failed), address, "invalid port " + port_text));
    return nullptr;
  }

  // The handlers share the adapter; the router's copies keep it alive.
  auto rest = std::make_shared<Rest>(app, dispatcher);
  http::Router router = BuildRouter(rest, app, options.callbacks ? *options.callbacks : DefaultCallbacks(app));

  http::ServerOptions server;
  server.host = host;
  server.port = static_cast<std::uint16_t>(port);
  server.max_body_bytes = kMaxBodyBytes;
  server.truncate_oversized_body = true;  // declared oversized bodies are refused by LimitBody first
  server.before_body = LimitBody();
  return detail::Serve(std::move(server), std::move(router), address, messages);
}

}  // namespace nuvra::server
