// The terminal WebSocket (/terminal on both HTTP front doors): an
// interactive login shell on the server of one of the user's SSH locations.
//
// The client sends a text "open" message {"type":"open","token","locationId",
// "cols","rows"} within 10 s; then binary frames are keyboard input and text
// frames may carry {"type":"resize","cols","rows"}. The backend answers with
// binary frames of shell output (at most 32 KiB each) and reports every
// failure as a close code: 4000 "Expected an open message", 4001
// "Unauthorized", 4003 with the storage service's text (location not found,
// not the user's, not SSH, unreadable credentials), 4004 with the connection
// failure's text cut to 120 bytes (host key, login, session, terminal,
// shell), and 1000 "Session ended" when the remote shell ends. Nothing is
// logged.
//
// The Origin check allows no Origin, an Origin naming the addressed host, or
// one of CORS_ALLOWED_ORIGINS (AllowedOrigins), the origins the development
// server already trusts; any other is refused with 403 before the upgrade.
//
// Each terminal is independent: the session thread reads the client, one
// pump thread drives the SSH connection (TerminalShell).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/context.h"
#include "server/http/router.h"
#include "server/http/websocket.h"

namespace nuvra::core {
class App;
}

namespace nuvra::server {

// The largest message a terminal client may send: 16 MiB.
inline constexpr std::size_t kTerminalReadLimit = 16777216;
// Reasons of code 4004 are cut to this many bytes.
inline constexpr std::size_t kTerminalReasonBytes = 120;

// A control message of the terminal (text frames). Numbers are cut toward
// zero and kept within 1..65535 as window sizes; absent or null members stay
// empty.
struct TermMessage {
  std::string type;
  std::optional<std::string> token;
  std::optional<std::string> location_id;
  std::optional<int> cols;
  std::optional<int> rows;
};

// Decodes a control message; fails on text that is not a JSON object or a
// member of another JSON type than its own.
Result<TermMessage> ParseTermMessage(std::string_view text);

// The handler of /terminal for any method.
http::Handler TerminalHandler(core::App& app);

// The whole exchange on one accepted WebSocket; returns when the terminal
// has ended and its session and connection are closed.
void RunTerminal(const base::Context& ctx, core::App& app, http::WebSocket& ws);

}  // namespace nuvra::server
