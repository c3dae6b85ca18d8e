// Building the parts of a request URL. Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::httpclient {

// Escapes text for use as one path segment: everything but letters, digits,
// "-" "_" "." "~" and "$" "&" "+" ":" "=" "@" is percent-encoded, so "/" and
// "?" stay inside the segment ("a/b c" -> "a%2Fb%20c").
std::string EscapePathSegment(std::string_view text);

// Escapes text for use as a query key or value in form encoding: a blank
// becomes "+", everything but letters, digits and "-" "_" "." "~" is
// percent-encoded ("a b,c" -> "a+b%2Cc").
std::string EscapeQueryComponent(std::string_view text);

// Whether a URL host names this machine: "localhost" and names under it,
// 127.x.x.x, and ::1 (with or without brackets). Case is ignored.
bool IsLoopbackHost(std::string_view host);

// "k1=v1&k1=v2&k2=v3": keys in sorted order, each key's values in their order.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values);

}  // namespace nuvra::httpclient
