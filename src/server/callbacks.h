// The routes both HTTP front doors carry for outside parties: the Google
// Drive and OneDrive sign-in callbacks, the Drive push-notification webhook
// and the terminal WebSocket.
//
// The services behind them are reached through CallbackServices, which
// DefaultCallbacks fills with the container's (tests put their own in). The
// functions are called from many request threads at once and must be safe
// for that.
#pragma once

#include <functional>
#include <string>

#include "apperr/error.h"
#include "base/context.h"
#include "core/connect/cloud_connect.h"
#include "server/error_writer.h"
#include "server/http/router.h"

namespace nuvra::core {
class App;
}

namespace nuvra::server {

// The outcome of an OAuth callback: a redirect when redirect_url is set,
// otherwise a plain-text page with its status.
using CallbackResult = core::CallbackResult;

// code, state and error are the query's first values ("" when absent).
using OAuthCallback = std::function<CallbackResult(const base::Context& ctx, const std::string& code,
                                                   const std::string& state, const std::string& error)>;
// The headers X-Goog-Channel-Id, X-Goog-Channel-Token, X-Goog-Resource-State
// ("" when absent); the accepted notification's "ok" value.
using DriveNotification = std::function<Result<bool>(const base::Context& ctx, const std::string& channel_id,
                                                     const std::string& channel_token,
                                                     const std::string& resource_state)>;

struct CallbackServices {
  OAuthCallback google;
  OAuthCallback onedrive;
  DriveNotification drive_webhook;
  http::Handler terminal;  // any method on /terminal
};

// The container's connection services, webhook and terminal.
CallbackServices DefaultCallbacks(core::App& app);

// 302 with Location when the result has a redirect, else text/plain with
// the result's status and body.
http::Response WriteCallback(const CallbackResult& result);

// Registers the four routes; webhook errors are written in the given style.
void AddCallbackRoutes(http::Router& router, core::App& app, const CallbackServices& services, ErrorStyle style);

}  // namespace nuvra::server
