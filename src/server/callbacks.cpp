#include "server/callbacks.h"

#include "core/app.h"
#include "core/connect/drive_connect.h"
#include "core/connect/drive_webhook.h"
#include "core/connect/onedrive_connect.h"
#include "jsonobj/writer.h"
#include "server/terminal.h"

namespace nuvra::server {

CallbackServices DefaultCallbacks(core::App& app) {
  CallbackServices services;
  core::DriveConnect* drive = app.drive.get();
  core::OneDriveConnect* onedrive = app.onedrive.get();
  core::DriveWebhook* webhook = app.webhook.get();
  services.google = [drive](const base::Context& ctx, const std::string& code, const std::string& state,
                            const std::string& error) { return drive->HandleCallback(ctx, code, state, error); };
  services.onedrive = [onedrive](const base::Context& ctx, const std::string& code, const std::string& state,
                                 const std::string& error) { return onedrive->HandleCallback(ctx, code, state, error); };
  services.drive_webhook = [webhook](const base::Context& ctx, const std::string& channel_id,
                                     const std::string& token, const std::string& resource_state) -> Result<bool> {
    auto ok = webhook->HandleNotification(ctx, channel_id, token, resource_state);
    if (!ok) return Fail(ok.error());
    return ok->ok;
  };
  services.terminal = TerminalHandler(app);
  return services;
}

http::Response WriteCallback(const CallbackResult& result) {
  if (!result.redirect_url.empty()) {
    http::Response response = http::Response::Empty(302);
    response.headers.Set("Location", result.redirect_url);
    return response;
  }
  return http::Response::Text(result.status, result.body, "text/plain");
}

void AddCallbackRoutes(http::Router& router, core::App& app, const CallbackServices& services, ErrorStyle style) {
  auto oauth = [](OAuthCallback callback) {
    return [callback = std::move(callback)](http::Request& request) {
      return WriteCallback(callback(request.context, request.QueryValue("code").value_or(""),
                                    request.QueryValue("state").value_or(""),
                                    request.QueryValue("error").value_or("")));
    };
  };
  router.Get("/storage/locations/google/callback", oauth(services.google));
  router.Get("/storage/locations/onedrive/callback", oauth(services.onedrive));
  router.Post("/webhooks/google-drive", [&app, webhook = services.drive_webhook, style](http::Request& request) {
    auto ok = webhook(request.context, request.headers.Value("X-Goog-Channel-Id"),
                      request.headers.Value("X-Goog-Channel-Token"), request.headers.Value("X-Goog-Resource-State"));
    if (!ok) return WriteError(request, app, nullptr, ok.error(), style);
    jsonobj::Writer w;
    w.BeginObject();
    w.Key("ok").Bool(*ok);
    w.EndObject();
    return WriteJSONText(200, w.Take());
  });
  router.Any("/terminal", services.terminal);
}

}  // namespace nuvra::server
