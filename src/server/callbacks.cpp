#include "server/callbacks.h"

#include "apperr/http_error.h"
#include "jsonobj/writer.h"
#include "server/terminal.h"

namespace nuvra::server {
namespace {

OAuthCallback NotYetCallback(std::string provider) {
  return [provider = std::move(provider)](const base::Context&, const std::string&, const std::string&,
                                          const std::string&) {
    return CallbackResult{"", 503, "Connecting " + provider + " is not available yet."};
  };
}

}  // namespace

CallbackServices DefaultCallbacks(core::App& app) {
  CallbackServices services;
  services.google = NotYetCallback("Google Drive");
  services.onedrive = NotYetCallback("OneDrive");
  services.drive_webhook = [](const base::Context&, const std::string&, const std::string&,
                              const std::string&) -> Result<bool> {
    return Fail(apperr::ServiceUnavailable("The Google Drive webhook is not available yet."));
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
