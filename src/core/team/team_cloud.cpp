// The exchanges with the team cloud: the one request function every team
// call goes through, the search and the organisation pass-through.
#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "apperr/http_error.h"
#include "config/env.h"
#include "core/team/team.h"
#include "httpclient/client.h"
#include "httpclient/url.h"
#include "jsonobj/parse.h"
#include "jsutil/text.h"
#include "storage/cloud_http.h"

namespace nuvra::core {
namespace {

// The one message for every failure to get an answer, also given when the address is refused for
// carrying the token in clear, so the user sees the same text either way.
constexpr std::string_view kUnreachable = "Couldn't reach Talvoru. Check your connection and try again.";
constexpr std::string_view kDevelopmentCloud = "http://127.0.0.1:5050";

// The setting that named the base address, for log lines.
std::string_view CloudSetting() {
  // An empty TALVORU_CLOUD_URL means CloudURL fell back to TOVK_CLOUD_URL or the development
  // server, so that setting is the one named.
  return config::Get("TALVORU_CLOUD_URL").empty() ? "TOVK_CLOUD_URL" : "TALVORU_CLOUD_URL";
}

// Whether the address would carry the token in clear to another machine.
bool PlainHTTPOffMachine(std::string_view base) {
  if (!jsutil::EqualFoldASCII(base.substr(0, 7), "http://")) return false;
  auto origin = storage::OriginOf(base);
  if (!origin) return true;  // not an address we can judge: never send the token there
  std::string_view host = std::string_view(*origin).substr(7);
  if (host.starts_with('[')) {
    // A bracketed IPv6 host keeps its brackets and loses the port, so "[::1]:5050" becomes
    // "[::1]".
    host = host.substr(0, host.find(']') + 1);
  } else {
    // A name or IPv4 host loses its port, so "localhost:5050" becomes "localhost"; without a colon
    // the whole remainder is the host.
    host = host.substr(0, host.find(':'));
  }
  return !httpclient::IsLoopbackHost(host);
}

// Whether the path holds "..", also when its dots are percent-encoded.
bool HasDotDot(std::string_view path) {
  // Only "%2e" and "%2E" are decoded, so "/orgs/%2E%2e/x" and "/orgs/.%2e/x" both become
  // "/orgs/../x".
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // The i + 2 bound makes sure both characters after '%' exist before they are read.
    if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E')) {
      decoded += '.';
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  // Any two dots in a row count, also inside a name such as "a..b".
  return decoded.find("..") != std::string::npos;
}

}  // namespace

// Trailing slashes are dropped so that base + "/orgs/…" never doubles the slash; a value of only
// slashes becomes empty and falls back to the development server.
std::string CloudURL() {
  std::string base = config::Get("TALVORU_CLOUD_URL");
  if (base.empty()) base = config::Get("TOVK_CLOUD_URL");
  while (base.ends_with('/')) base.pop_back();
  return base.empty() ? std::string(kDevelopmentCloud) : base;
}

int RetryAfterSeconds(std::optional<std::string_view> header) {
  if (!header) return 1;
  const std::string text(*header);
  errno = 0;
  char* end = nullptr;
  // Base 0 lets strtoll read "0x1e" as 30 and "010" as 8; leading whitespace and a sign are
  // accepted too.
  const long long v = std::strtoll(text.c_str(), &end, 0);
  // No digits at all, as in an HTTP date, gives the one-second wait.
  if (end == text.c_str()) return 1;
  // An overflowing value is held by its sign: a huge positive one waits 60 seconds, a huge
  // negative one waits 1.
  if (errno == ERANGE) return v < 0 ? 1 : 60;
  if (v < 1) return 1;
  if (v > 60) return 60;
  return static_cast<int>(v);
}

Status Team::Cloud(const base::Context& ctx, std::string_view token, std::string_view method, std::string_view path,
                   const std::optional<std::string>& body, std::string* reply) const {
  // Without a token nothing is sent; the base address is checked on every call because CloudURL
  // rereads the settings each time.
  if (token.empty()) return Fail(apperr::Unauthorized("Sign in to use team features."));
  const std::string base = CloudURL();
  if (PlainHTTPOffMachine(base)) {
    log_.Error("{} names a plain http address off this computer; the session token is sent only over https",
               CloudSetting());
    return Fail(apperr::ServiceUnavailable(kUnreachable));
  }

  httpclient::Request request;
  request.method = std::string(method);
  request.url = base + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  request.timeout = kRequestTimeout;

  // retries counts the 429 answers already waited out, so at most kMaxRetries + 1 requests go out;
  // a fourth 429 falls through to the error path with its status.
  for (int retries = 0;; ++retries) {
    std::string answer;
    // A longer answer is cut at the limit rather than refused.
    auto response = httpclient::Stream(ctx, request, nullptr, [&answer](std::string_view chunk) {
      // Each chunk is cut to the room left, so answer never grows past kMaxReplyBytes; a cut
      // answer then usually fails the JSON checks below.
      answer.append(chunk.substr(0, kMaxReplyBytes - answer.size()));
      return answer.size() < kMaxReplyBytes;
    });
    // No response at all, whatever the cause, is reported as unreachable.
    if (!response) return Fail(apperr::ServiceUnavailable(kUnreachable));
    const int status = response->status;

    if (status == 429 && retries < kMaxRetries) {
      const int wait = RetryAfterSeconds(response->Header("Retry-After"));
      // The wait ends early when ctx ends, and the context's own error is returned instead of
      // retrying.
      if (!ctx.SleepFor(std::chrono::seconds(wait))) return Fail(ctx.Err());
      continue;
    }
    // Any status below 300 counts as success.
    if (status < 300) {
      // An empty successful body leaves reply untouched; a non-empty one must be valid JSON before
      // the caller receives it.
      if (reply && !answer.empty()) {
        if (auto valid = jsonobj::Validate(answer); !valid) return Fail(valid.error());
        *reply = std::move(answer);
      }
      return {};
    }
    // The default message names the status; a non-empty "message" string in a JSON object body
    // replaces it.
    std::string message = fmt::format("Talvoru answered {}.", status);
    if (auto parsed = jsonobj::ParseValue(answer); parsed && parsed->is_object()) {
      const jsonobj::Value* m = parsed->Find("message");
      if (m && m->is_string() && !m->string_value().empty()) message = m->string_value();
    }
    // The cloud's status is passed on as it came, so a 404 from the cloud reaches the caller as
    // 404.
    return Fail(apperr::Raw(status, message));
  }
}

Result<std::string> Team::Search(const TokenContext& ctx, std::string_view q, std::string_view file_type) {
  std::string query;
  // Both values are query-escaped, and fileType goes first, so "pdf" and "report" give
  // "fileType=pdf&q=report"; without a type only q is sent.
  if (!file_type.empty()) query = "fileType=" + httpclient::EscapeQueryComponent(file_type) + "&";
  query += "q=" + httpclient::EscapeQueryComponent(q);
  std::string reply;
  if (auto st = Cloud(ctx.ctx, TokenFrom(ctx), "GET", "/orgs/me/search?" + query, std::nullopt, &reply); !st) {
    return Fail(st.error());
  }
  // An empty body becomes "null" so the caller always gets JSON text.
  return reply.empty() ? std::string("null") : reply;
}

Result<std::string> Team::CloudCall(const TokenContext& ctx, std::string_view method, std::string_view path,
                                    const std::optional<std::string>& body) {
  std::string verb(method);
  // Uppercased before the check, so "patch" is accepted and sent as "PATCH".
  for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (verb != "GET" && verb != "PUT" && verb != "POST" && verb != "PATCH" && verb != "DELETE") {
    return Fail(apperr::BadRequest("Unsupported method."));
  }
  // The cloud decodes the path, so encoded dots climb as well as plain ones.
  if (path != "/orgs" && (!path.starts_with("/orgs/") || HasDotDot(path))) {
    return Fail(apperr::BadRequest("Only organisation requests can be sent."));
  }
  std::optional<std::string> sent;
  // A body that is "null" with surrounding spaces counts as absent, so no body and no Content-Type
  // header are sent.
  if (body && jsutil::TrimASCIISpace(*body) != "null") sent = *body;
  std::string reply;
  if (auto st = Cloud(ctx.ctx, TokenFrom(ctx), verb, path, sent, &reply); !st) return Fail(st.error());
  return reply.empty() ? std::string("null") : reply;
}

}  // namespace nuvra::core
