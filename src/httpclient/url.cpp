#include "httpclient/url.h"

#include <algorithm>
#include <cctype>

namespace nuvra::httpclient {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string EscapePathSegment(std::string_view text) {
  // The conservative set: ";" and "," are kept for meaning inside segments.
  static constexpr std::string_view kAllowed = "$&+:=@";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  auto lower = std::string(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // 127.x.x.x only as an address literal: "127.example.com" is a name like any other.
  const bool ipv4_loopback = lower.starts_with("127.") && std::all_of(lower.begin(), lower.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  });
  return lower == "localhost" || lower.ends_with(".localhost") || ipv4_loopback || lower == "[::1]" || lower == "::1";
}

std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out += EscapeQueryComponent(key);
      out.push_back('=');
      out += EscapeQueryComponent(v);
    }
  }
  return out;
}

}  // namespace nuvra::httpclient
