// End to end over the line protocol: the compressed semantic index follows
// an indexed folder in the api process while its experimental flag is on.
// The backend runs its worker and this build's nuvra-searchd and
// nuvra-embedd; every wait is a bounded poll.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "e2e/e2e_support.h"
#include "main/backend.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::Backend;

// The bound covers a few of the index's 15 s ticks on a busy machine.
bool Eventually(const std::function<bool()>& done) { return PollUntil(done, std::chrono::seconds(180)); }

class SemanticIndexEndToEndTest : public LocalServersTest {
 protected:
  void SetUp() override { StartBackend(true, {"TOVK_EXPERIMENTAL_FEATURES=1"}); }

  // The flag's state and detail in "experimental.status".
  std::pair<std::string, std::string> Status() {
    const jsonobj::Value reply = Ask("experimental.status");
    const jsonobj::Value* data = reply.Find("data");
    const jsonobj::Value* flag = data ? data->Find("compressed-vectors") : nullptr;
    if (!flag) return {};
    const jsonobj::Value* state = flag->Find("state");
    const jsonobj::Value* detail = flag->Find("detail");
    return {state ? state->string_value() : "", detail ? detail->string_value() : ""};
  }

  // Waits for the state "active" with n passages (n x 200 bytes at 64
  // dimensions is n x 40 bytes: 4 bits a dimension plus 8).
  bool ActiveWith(int n) {
    return Eventually([&] {
      auto [state, detail] = Status();
      return state == "active" && detail.starts_with(fmt::format("{} passages in ", n));
    });
  }

  void Reindex(const std::string& location) {
    Ask("storage.reindex", "[" + jsonobj::QuoteString(location) + "]");
  }

};

TEST_F(SemanticIndexEndToEndTest, FollowsTheFolderWhileTheFlagIsOn) {
  const fs::path root = dir_.path() / "docs";
  fs::create_directories(root);
  dir_.Write("docs/a.txt", "The lighthouse keeper logged every passing ship.");
  dir_.Write("docs/b.txt", "Marigolds and parsnips grow along the garden wall.");
  dir_.Write("docs/c.txt", "The quarterly budget review is due on Friday.");
  const jsonobj::Value connected =
      Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + jsonobj::QuoteString(root.string()) + "}]");
  const std::string location = connected.Find("data")->Find("location")->Find("id")->string_value();

  EXPECT_EQ(Status().first, "off");
  const jsonobj::Value set = Ask("experimental.set", R"([{"compressed-vectors":true}])");
  // Until its loop has built it, the index is "building".
  EXPECT_NE(Status().first, "off");
  ASSERT_TRUE(ActiveWith(3)) << Status().first << " / " << Status().second;
  EXPECT_EQ(Status().second.substr(0, 25), "3 passages in 0.0 MB (unc");

  // Added, edited and deleted files reach it through the rescan.
  dir_.Write("docs/d.txt", "Gramophone records fill the attic shelves.");
  dir_.Write("docs/e.txt", "A kaleidoscope of colours in the morning market.");
  fs::remove(root / "c.txt");
  dir_.Write("docs/a.txt", "The lighthouse keeper logged every passing ship and storm.");
  Reindex(location);
  EXPECT_TRUE(ActiveWith(4)) << Status().second;

  // After a restart the flag is still on and the index is built again from
  // what the search server holds.
  ASSERT_TRUE(backend_->Restart());
  EXPECT_NE(Status().first, "off");
  EXPECT_TRUE(ActiveWith(4)) << Status().second;

  // Off: nothing held.
  Ask("experimental.set", R"([{"compressed-vectors":false}])");
  EXPECT_TRUE(Eventually([&] { return Status().first == "off"; }));
}

}  // namespace
}  // namespace nuvra::e2e
