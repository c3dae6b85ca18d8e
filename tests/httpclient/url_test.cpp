#include "httpclient/url.h"

#include <gtest/gtest.h>

namespace nuvra::httpclient {
namespace {

TEST(Url, EscapePathSegment) {
  EXPECT_EQ(EscapePathSegment("abc-_.~XYZ09"), "abc-_.~XYZ09");
  EXPECT_EQ(EscapePathSegment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(EscapePathSegment("a?b#c%d"), "a%3Fb%23c%25d");
  EXPECT_EQ(EscapePathSegment("x;y,z"), "x%3By%2Cz");
  EXPECT_EQ(EscapePathSegment("$&+:=@"), "$&+:=@");
  EXPECT_EQ(EscapePathSegment("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(EscapePathSegment(""), "");
}

TEST(Url, EscapeQueryComponent) {
  EXPECT_EQ(EscapeQueryComponent("id, name, size"), "id%2C+name%2C+size");
  EXPECT_EQ(EscapeQueryComponent("a+b=c&d"), "a%2Bb%3Dc%26d");
  EXPECT_EQ(EscapeQueryComponent("~ok_.-"), "~ok_.-");
}

TEST(Url, EncodeQuerySortsKeys) {
  std::map<std::string, std::vector<std::string>> q = {
      {"supportsAllDrives", {"true"}}, {"fields", {"nextPageToken, changes(fileId)"}}, {"k", {"1", "2"}}};
  EXPECT_EQ(EncodeQuery(q), "fields=nextPageToken%2C+changes%28fileId%29&k=1&k=2&supportsAllDrives=true");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(Url, IsLoopbackHost) {
  for (std::string_view host : {"localhost", "LOCALHOST", "api.localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (std::string_view host : {"", "10.0.0.1", "127.example.com", "127.0.0.1.example.com", "localhost.example.com",
                                "[::2]", "example.com"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace nuvra::httpclient
