// End to end over the line protocol with two users: with the experimental
// flags on, a phrase typed in any case finds every one of the user's files
// that holds it verbatim (even inside longer words), first, and never
// another user's file. The backend runs its worker and this build's
// nuvra-searchd and nuvra-embedd; every wait is a bounded poll.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "e2e/e2e_support.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "main/backend.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::Backend;
using nuvra::testing::Issuer;

bool Eventually(const std::function<bool()>& done) { return PollUntil(done, std::chrono::seconds(180)); }

std::string OtherToken() { return Issuer().Token("user-2", "two@example.com"); }

class ExactTextSearchTest : public LocalServersTest {
 protected:
  void SetUp() override { StartBackend(true, {"TOVK_EXPERIMENTAL_FEATURES=1"}); }

  std::string Connect(const fs::path& root, const std::string& token) {
    const jsonobj::Value r =
        Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + jsonobj::QuoteString(root.string()) + "}]",
            token);
    const jsonobj::Value* data = r.Find("data");
    return data ? data->Find("location")->Find("id")->string_value() : "";
  }

  // id -> file name of the user's catalogued files.
  std::map<std::string, std::string> Files(const std::string& token) {
    std::map<std::string, std::string> out;
    const jsonobj::Value r = Ask("files.list", "[null,null,null,\"2000\"]", token);
    const jsonobj::Value* data = r.Find("data");
    if (!data) return out;
    for (const auto& f : data->Find("files")->items()) {
      out[f.Find("id")->string_value()] = f.Find("filename")->string_value();
    }
    return out;
  }

  // The hits' file names (ids of files the user does not own stay ids).
  std::vector<std::string> Names(const std::string& q, const std::string& token, const std::string& location = "") {
    std::string args = "[" + jsonobj::QuoteString(q);
    if (!location.empty()) args += ",null,null,null,null,null,null,null," + jsonobj::QuoteString(location);
    const jsonobj::Value r = Ask("search.query", args + "]", token);
    const auto files = Files(token);
    std::vector<std::string> out;
    const jsonobj::Value* data = r.Find("data");
    if (!data) return {"<failed>"};
    for (const auto& h : data->Find("hits")->items()) {
      const std::string id = h.Find("id")->string_value();
      auto it = files.find(id);
      out.push_back(it == files.end() ? "foreign:" + id : it->second);
    }
    return out;
  }

  // Until the search server has started, search answers 503 "still starting
  // up"; a busy machine can list the files before that.
  bool SearchAnswers(const std::string& token) {
    const std::string line = backend_->Ask(fmt::format("r{}", ++next_id_), "search.query", R"(["dawn"])", token);
    return line.find(R"("ok":true)") != std::string::npos;
  }

  std::string State(const char* flag) {
    const jsonobj::Value r = Ask("experimental.status");
    const jsonobj::Value* f = r.Find("data") ? r.Find("data")->Find(flag) : nullptr;
    if (!f) return "";
    const jsonobj::Value* detail = f->Find("detail");
    return f->Find("state")->string_value() + (detail ? " " + detail->string_value() : "");
  }

};

TEST_F(ExactTextSearchTest, APhraseFindsEveryOwnFileHoldingItAndNoOtherUsersFile) {
  // The phrase sits inside longer words, where keyword search cannot see it.
  const std::string phrase = "rquillmand";
  dir_.Write("a1/a1_target.txt", "The glass-blower hummed a zephyrquillmandolin tune at dawn.");
  dir_.Write("a1/a1_other.txt", "Tide tables for the northern harbour, spring edition.");
  dir_.Write("a1/a1_third.txt", "A recipe for rye bread with caraway seeds.");
  dir_.Write("a2/a2_target.txt", "Notes: ZEPHYRQUILLMANDOLIN appears twice; zephyrquillmandolin again.");
  dir_.Write("a2/a2_other.txt", "Minutes of the allotment committee meeting.");
  dir_.Write("b/b_target.txt", "The glass-blower hummed a zephyrquillmandolin tune at dawn.");
  // Background work follows the account that asked last: each user's
  // folders are indexed while that user is the one asking.
  const std::string b = Connect(dir_.path() / "b", OtherToken());
  ASSERT_FALSE(b.empty());
  ASSERT_TRUE(Eventually([&] { return Files(OtherToken()).size() == 1; }));
  const std::string a1 = Connect(dir_.path() / "a1", Backend::Token());
  const std::string a2 = Connect(dir_.path() / "a2", Backend::Token());
  ASSERT_FALSE(a1.empty() || a2.empty());
  ASSERT_TRUE(Eventually([&] { return Files(Backend::Token()).size() == 5; }));

  // Flags off: the ordinary search answers.
  ASSERT_TRUE(Eventually([&] { return SearchAnswers(Backend::Token()); }));
  const auto ordinary = Names("zephyrQUILLmand", Backend::Token());
  EXPECT_EQ(std::count_if(ordinary.begin(), ordinary.end(), [](const auto& n) { return n.starts_with("foreign:"); }),
            0);

  Ask("experimental.set", R"([{"exact-text-index":true,"compressed-vectors":true}])");
  ASSERT_TRUE(Eventually([&] { return State("exact-text-index") == "active 3 shard(s), 0.0 MB"; }))
      << State("exact-text-index");

  // Both of A's files holding the phrase come first, whatever the case.
  std::vector<std::string> names;
  ASSERT_TRUE(Eventually([&] {
    names = Names("RQuillMand", Backend::Token());
    return names.size() >= 2 && std::set<std::string>(names.begin(), names.begin() + 2) ==
                                    std::set<std::string>{"a1_target.txt", "a2_target.txt"};
  })) << fmt::format("{}", fmt::join(names, ", "));
  for (const auto& n : names) EXPECT_FALSE(n.starts_with("foreign:")) << n;

  // B finds B's own file only.
  const auto theirs = Names("\"" + phrase + "\"", OtherToken());
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(theirs.front(), "b_target.txt");
  for (const auto& n : theirs) EXPECT_FALSE(n.starts_with("foreign:")) << n;

  // A storageLocationId keeps the answer inside that location.
  const auto in_a1 = Names(phrase, Backend::Token(), a1);
  ASSERT_FALSE(in_a1.empty());
  EXPECT_EQ(in_a1.front(), "a1_target.txt");
  for (const auto& n : in_a1) EXPECT_TRUE(n.starts_with("a1_")) << n;

  // Flags off again: the index empties and the ordinary search answers.
  Ask("experimental.set", R"([{"exact-text-index":false,"compressed-vectors":false}])");
  EXPECT_TRUE(Eventually([&] { return State("exact-text-index") == "off"; }));
  const auto after = Names(phrase, Backend::Token());
  for (const auto& n : after) EXPECT_FALSE(n.starts_with("foreign:")) << n;
}

}  // namespace
}  // namespace nuvra::e2e
