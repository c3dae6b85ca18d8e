#include "storage/cloud_http.h"

#include <fmt/format.h>

#include "config/env.h"
#include "filetype/extension.h"
#include "httpclient/url.h"

namespace nuvra::storage {

namespace {

struct SplitUrl {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased; an IPv6 literal keeps its brackets
  std::string port;    // digits, or empty
  std::string rest;    // path, query and fragment as written
};

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool IsIPv6Char(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.'; }

Result<SplitUrl> Split(std::string_view url) {
  auto refuse = [&](std::string_view why) {
    return Fail(Error::InvalidArgument(fmt::format("invalid address \"{}\": {}", url, why)));
  };
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return refuse("not an absolute http or https address");
  SplitUrl out;
  out.scheme = filetype::Lower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") return refuse("only http and https are supported");
  std::string_view after = url.substr(sep + 3);
  std::size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  out.rest = end == std::string_view::npos ? "" : std::string(after.substr(end));
  if (authority.find('@') != std::string_view::npos) return refuse("user info is not accepted");
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("unclosed IPv6 literal");
    out.host = filetype::Lower(authority.substr(0, close + 1));
    for (char c : std::string_view(out.host).substr(1, out.host.size() - 2)) {
      if (!IsIPv6Char(c)) return refuse("malformed IPv6 literal");
    }
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return refuse("malformed host");
      port = tail.substr(1);
    }
    if (out.host.size() <= 2) return refuse("missing host");
  } else {
    std::size_t colon = authority.find(':');
    out.host = filetype::Lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (out.host.empty()) return refuse("missing host");
    for (char c : out.host) {
      if (!IsHostChar(c)) return refuse("malformed host");
    }
  }
  if (!port.empty() || authority.ends_with(':')) {
    if (port.empty() || port.size() > 5) return refuse("malformed port");
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return refuse("malformed port");
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return refuse("malformed port");
    out.port = std::to_string(value);
  }
  const bool default_port = (out.scheme == "https" && out.port == "443") || (out.scheme == "http" && out.port == "80");
  if (default_port) out.port.clear();
  return out;
}

std::string Join(const SplitUrl& url) {
  std::string out = url.scheme + "://" + url.host;
  if (!url.port.empty()) out += ":" + url.port;
  return out;
}

}  // namespace

Result<std::string> OriginOf(std::string_view url) {
  auto split = Split(url);
  if (!split) return Fail(split.error());
  return Join(*split);
}

Result<std::string> ServiceOrigin(std::string_view setting, std::string_view default_origin) {
  const std::string value = config::Get(setting);
  if (value.empty()) return std::string(default_origin);
  auto split = Split(value);
  if (!split) return Fail(Error::InvalidArgument(fmt::format("{}: {}", setting, split.error().message())));
  if (!split->rest.empty() && split->rest != "/") {
    return Fail(Error::InvalidArgument(
        fmt::format("{}: \"{}\" may name only a scheme, host and port (no path or query)", setting, value)));
  }
  if (split->scheme == "http" && !httpclient::IsLoopbackHost(split->host)) {
    return Fail(Error::InvalidArgument(
        fmt::format("{}: \"{}\" uses plain http, which is allowed only for a loopback host; use https", setting,
                    value)));
  }
  return Join(*split);
}

Result<std::string> ServiceAddress(std::string_view setting, std::string_view default_origin, std::string_view path) {
  auto origin = ServiceOrigin(setting, default_origin);
  if (!origin) return Fail(origin.error());
  return *origin + std::string(path);
}

}  // namespace nuvra::storage
