#include "server/terminal.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "core/auth/auth.h"
#include "core/storage/ssh_host_keys.h"
#include "core/storage/storage_service.h"
#include "jsonobj/parse.h"
#include "server/cors.h"
#include "server/terminal_shell.h"
#include "storage/ssh.h"

namespace nuvra::server {

namespace {

constexpr auto kOpenWait = std::chrono::seconds(10);
constexpr auto kDialLimit = std::chrono::seconds(10);

constexpr std::uint16_t kCodeNoOpen = 4000;
constexpr std::uint16_t kCodeUnauthorized = 4001;
constexpr std::uint16_t kCodeLocation = 4003;
constexpr std::uint16_t kCodeConnection = 4004;
constexpr std::uint16_t kCodeEnded = 1000;

// Cut toward zero, then kept to what a window size can be: values such as
// 1e30, -3 or 0 must not reach an integer conversion or the server as they are.
int WindowSize(double value) {
  const double whole = std::trunc(value);
  if (!(whole >= 1)) return 1;
  if (whole > 65535) return 65535;
  return static_cast<int>(whole);
}

Status ReadString(const jsonobj::Value& message, std::string_view key, std::optional<std::string>& out) {
  const jsonobj::Value* v = message.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(fmt::format("\"{}\" is not a string", key));
  out = v->string_value();
  return {};
}

Status ReadSize(const jsonobj::Value& message, std::string_view key, std::optional<int>& out) {
  const jsonobj::Value* v = message.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return Fail(fmt::format("\"{}\" is not a number", key));
  out = WindowSize(v->number());
  return {};
}

// A connection failure's text as a close reason: its first 120 bytes, not
// ending inside a character (a reason that is not UTF-8 fails the close).
void CloseWithConnectionError(http::WebSocket& ws, const Error& error) {
  (void)ws.Close(kCodeConnection, http::CutUtf8(error.message(), kTerminalReasonBytes));
}

}  // namespace

Result<TermMessage> ParseTermMessage(std::string_view text) {
  auto value = jsonobj::ParseValue(text);
  if (!value) return Fail(value.error());
  if (!value->is_object()) return Fail("the message is not a JSON object");
  TermMessage m;
  std::optional<std::string> type;
  for (auto st : {ReadString(*value, "type", type), ReadString(*value, "token", m.token),
                  ReadString(*value, "locationId", m.location_id), ReadSize(*value, "cols", m.cols),
                  ReadSize(*value, "rows", m.rows)}) {
    if (!st) return Fail(st.error());
  }
  m.type = type.value_or("");
  return m;
}

void RunTerminal(const base::Context& ctx, core::App& app, http::WebSocket& ws) {
  // 1-2. The "open" message, with all four members.
  std::optional<TermMessage> open;
  if (auto first = ws.Receive(kOpenWait); first && !first->binary) {
    auto m = ParseTermMessage(first->data);
    if (m && m->type == "open" && m->token && m->location_id && m->cols && m->rows) open = std::move(*m);
  }
  if (!open) {
    (void)ws.Close(kCodeNoOpen, "Expected an open message");
    return;
  }

  // 3. The caller.
  auto user = app.auth ? app.auth->Resolve(ctx, *open->token) : Result<core::auth::AuthenticatedUser>(Fail("no auth"));
  if (!user) {
    (void)ws.Close(kCodeUnauthorized, "Unauthorized");
    return;
  }

  // 4. The location's credentials. Its texts name the id the client sent, so
  // they may be longer than a close frame carries: Close cuts them at a
  // character boundary.
  if (!app.storage) {
    (void)ws.Close(kCodeLocation, "Storage locations are not available.");
    return;
  }
  auto credentials = app.storage->CredentialsForTerminal(ctx, *user, *open->location_id);
  if (!credentials) {
    (void)ws.Close(kCodeLocation, credentials.error().message());
    return;
  }

  // 5. The connection, refused when the server shows another host key than
  // the one kept for the location.
  const bool had_host_key = !credentials->HostKey.empty();
  auto conn = storage::DialSSH(ctx.WithTimeout(kDialLimit), *credentials);
  if (!conn) {
    CloseWithConnectionError(ws, conn.error());
    return;
  }
  if (!had_host_key && !credentials->HostKey.empty()) {
    // A location without a kept key keeps the one its server just showed, so
    // that another server is refused from now on. Failing to keep it does
    // not stop this terminal.
    (void)app.db.Tx(ctx, [&](db::Tx& tx) { return core::SaveSSHHostKey(tx, *open->location_id, credentials->HostKey); });
  }

  // 6-9. Session, pseudo-terminal and login shell.
  auto shell = TerminalShell::Start(ctx, std::move(*conn), *open->cols, *open->rows);
  if (!shell) {
    CloseWithConnectionError(ws, shell.error());
    return;
  }

  // 10-11. Output to the client; the shell's end closes the WebSocket, which
  // ends the input loop below.
  (*shell)->Run([&ws](std::string_view bytes) { return ws.SendBinary(bytes).has_value(); },
                [&ws] { (void)ws.Close(kCodeEnded, "Session ended"); });

  // 12. Input until the client closes, the shell's end closed the
  // WebSocket, or the connection broke.
  for (;;) {
    auto message = ws.Receive();
    if (!message) break;
    if (message->binary) {
      (*shell)->Write(ctx, message->data);
      continue;
    }
    auto m = ParseTermMessage(message->data);
    if (m && m->type == "resize" && m->cols && m->rows) (*shell)->Resize(*m->cols, *m->rows);
  }

  // 13. The session and the connection close with the shell.
  (*shell)->Stop();
}

http::Handler TerminalHandler(core::App& app) {
  auto allowed = std::make_shared<const std::vector<std::string>>(AllowedOrigins());
  return [&app, allowed](http::Request& request) {
    if (!http::OriginAllowed(request, *allowed)) {
      return http::Response::Text(403, "This origin may not open a terminal.\n");
    }
    return http::Response::AcceptWebSocket([&app](http::WebSocket& ws) {
      ws.SetReadLimit(kTerminalReadLimit);
      // The terminal's own context: it ends with the WebSocket, not with the
      // upgrade request.
      const base::Context ctx = ws.context().WithCancel();
      RunTerminal(ctx, app, ws);
      ctx.Cancel();
    });
  };
}

}  // namespace nuvra::server
