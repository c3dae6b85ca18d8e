// One reply line of the built backend, parsed, for tests that talk to it over
// the line protocol. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "main/backend.h"

namespace nuvra::testing {

struct Reply {
  std::string line;
  jsonobj::Value v;

  bool ok() const { return v.Find("ok") && v.Find("ok")->bool_value(); }
  const jsonobj::Value& data() const {
    static const jsonobj::Value none;
    const jsonobj::Value* d = v.Find("data");
    return d ? *d : none;
  }
  // "ok", or "<status> <message>" for comparisons.
  std::string Answer() const {
    if (ok()) return "ok";
    const jsonobj::Value* e = v.Find("error");
    if (!e) return "<no error in " + line.substr(0, 2000) + ">";
    const jsonobj::Value* status = e->Find("statusCode");
    const jsonobj::Value* message = e->Find("message");
    return (status ? status->number_text() : "?") + " " + (message ? message->string_value() : "");
  }
  std::string DataJSON() const { return jsonobj::ToJSON(data()); }
};

// Sends a request and reads its reply; a reply that is no JSON fails the test.
inline Reply AskReply(Backend& backend, std::string_view id, std::string_view channel, std::string_view args = "[]",
                      std::optional<std::string> token = Backend::Token()) {
  Reply r;
  r.line = backend.Ask(id, channel, args, std::move(token));
  auto parsed = jsonobj::ParseValue(r.line);
  if (parsed) r.v = std::move(*parsed);
  EXPECT_TRUE(parsed.has_value()) << r.line.substr(0, 2000);
  return r;
}

}  // namespace nuvra::testing
