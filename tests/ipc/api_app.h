// A container with role "api" on a fresh database in its own temporary
// folder, keyed with the test issuer's public key, and a dispatcher over it.
// Nothing is started: no managed servers, no worker.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "ipc/dispatcher.h"
#include "ipc/session_tokens.h"
#include "testutil/testutil.h"

namespace nuvra::testing {

class ApiApp {
 public:
  explicit ApiApp(const ipc::ChannelTable* table = nullptr) {
    testutil::ScopedEnv key("CLOUD_JWT_PUBLIC_KEY_PATH", Issuer().public_pem().string());
    testutil::ScopedEnv offline("OFFLINE_JWT_PUBLIC_KEY_PATH", std::nullopt);
    testutil::ScopedEnv db("DATABASE_PATH", (dir_.path() / "data/tovk.sqlite").string());
    testutil::ScopedEnv previews("PREVIEWS_PATH", (dir_.path() / "data/previews").string());
    auto app = core::App::New("api");
    if (!app) throw std::runtime_error("App::New: " + app.error().message());
    app_ = std::move(*app);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(*app_, table);
  }
  ~ApiApp() {
    dispatcher_.reset();
    if (app_) app_->Shutdown();
  }

  core::App& app() { return *app_; }
  const ipc::Dispatcher& dispatcher() const { return *dispatcher_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // A token of the default test user.
  // Made once: a token carries its issue time in seconds, so two made
  // apart could differ where a test compares them.
  static std::string UserToken() {
    static const std::string token = Issuer().Token("user-1", "one@example.com");
    return token;
  }

  // Dispatches and returns the reply's JSON text (no line escaping).
  std::string Send(std::string_view channel, std::vector<std::string> args = {},
                   std::optional<std::string> token = UserToken()) const {
    ipc::Response r =
        dispatcher_->Dispatch(base::Context::Background(), "req", channel, token, ipc::Args(std::move(args)));
    auto json = ipc::EncodeResponse(r);
    return json ? *json : "<encode failed: " + json.error().message() + ">";
  }

  // The single value of a query as text ("<none>" without a row).
  std::string Query(const std::string& sql) const {
    auto row = app_->db.QueryRow(app_->ctx, sql, {});
    if (!row) return "<none>";
    const db::Value& v = (*row)[0];
    if (v.kind() == db::Value::Kind::kNull) return "NULL";
    if (v.kind() == db::Value::Kind::kInt) return std::to_string(v.int_value());
    return v.bytes();
  }

 private:
  testutil::TempDir dir_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

}  // namespace nuvra::testing
