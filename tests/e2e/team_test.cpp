// Team sharing end to end over the line protocol: the built backend with its
// worker and this build's search server, two users, a real folder tree
// catalogued by the worker, and the team cloud stand-in on 127.0.0.1 (the
// only cloud address the backend is given). Waits are for events at the
// stand-in or bounded polls of the catalogue.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/team/fake_team_cloud.h"
#include "e2e/e2e_support.h"
#include "ipc/session_tokens.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "main/backend.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::Backend;
using testutil::FakeTeamCloud;

std::string Quote(std::string_view s) { return jsonobj::QuoteString(s); }

std::string Text(const jsonobj::Value& v, const char* key) {
  const jsonobj::Value* f = v.Find(key);
  return f && f->is_string() ? f->string_value() : std::string();
}

class TeamEndToEndTest : public LocalServersTest {
 protected:
  void Start(bool team_features) {
    std::vector<std::string> env = {"TALVORU_CLOUD_URL=" + cloud_.url(), "TOVK_CLOUD_URL"};
    if (team_features) env.push_back("TOVK_TEAM_FEATURES=1");
    StartBackend(false, env);
  }

  // The whole reply, ok or not.
  jsonobj::Value Raw(std::string_view channel, std::string_view args, std::optional<std::string> token) {
    const std::string line = backend_->Ask(fmt::format("r{}", ++next_id_), channel, args, std::move(token));
    auto v = jsonobj::ParseValue(line);
    EXPECT_TRUE(v.has_value()) << line;
    return v ? *v : jsonobj::Value();
  }
  static int StatusOf(const jsonobj::Value& reply) {
    const jsonobj::Value* e = reply.Find("error");
    const jsonobj::Value* s = e ? e->Find("statusCode") : nullptr;
    return s ? static_cast<int>(s->AsInt64().value_or(0)) : 0;
  }
  static std::string MessageOf(const jsonobj::Value& reply) {
    const jsonobj::Value* e = reply.Find("error");
    return e ? Text(*e, "message") : "";
  }

  void Sql(const std::string& sql) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(backend_->db_path().c_str(), &conn), SQLITE_OK);
    sqlite3_busy_timeout(conn, 10000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(conn);
  }

  std::string Connect(const fs::path& root, const std::string& token) {
    const jsonobj::Value r =
        Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + Quote(root.string()) + "}]", token);
    const jsonobj::Value* data = r.Find("data");
    const jsonobj::Value* location = data ? data->Find("location") : nullptr;
    return location ? Text(*location, "id") : "";
  }

  // Tokens carry their issue time: each user keeps one for the whole test.
  const std::string token_a_ = Backend::Token();
  const std::string token_b_ = nuvra::testing::Issuer().Token("user-2", "two@example.com");
  FakeTeamCloud cloud_{{token_a_, token_b_}};
};

TEST_F(TeamEndToEndTest, TeamChannelsAreClosedWithoutTheSwitch) {
  Start(false);
  const std::pair<const char*, const char*> calls[] = {
      {"team.shares.list", "[]"},
      {"team.shares.set", "[[]]"},
      {"team.publish", "[]"},
      {"team.search", "[\"q\"]"},
      {"team.cloud", "[\"GET\",\"/orgs\"]"},
  };
  for (const auto& [channel, args] : calls) {
    const jsonobj::Value r = Raw(channel, args, token_a_);
    EXPECT_EQ(StatusOf(r), 403) << channel;
    EXPECT_EQ(MessageOf(r), "Team features are only available in dev builds.") << channel;
  }
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(TeamEndToEndTest, SharedFoldersArePublishedAndSearched) {
  Start(true);
  for (const char* channel : {"team.publish", "team.cloud"}) {
    EXPECT_EQ(StatusOf(Raw(channel, channel == std::string("team.cloud") ? "[\"GET\",\"/orgs\"]" : "[]", std::nullopt)),
              401)
        << channel;
  }
  EXPECT_TRUE(cloud_.requests().empty());

  // A's tree; B connects the same folder as a location of B's own.
  const fs::path root = dir_.path() / "tree";
  for (const char* file : {"Projects/top.txt", "Projects/a/b/deep.txt", "Private/secret.txt", "Projects2/other.txt",
                           "my_docs/doc.txt", "myXdocs/x.txt", "Public/pub.txt", "public/low.txt",
                           "back\\slash/inside.txt"}) {
    dir_.Write("tree/" + std::string(file), file);
  }
  fs::create_directory_symlink("../Private", root / "Projects/link");
  // Background indexing follows the signed-in account: each user's
  // location is catalogued while that user is the last to have asked.
  auto files_of = [&](const std::string& location) {
    const std::string n = QueryRows(backend_->db_path(),
                                    "SELECT count(*) FROM indexed_files WHERE storage_location_id = '" + location + "'");
    return n.empty() ? 0 : std::stoi(n);
  };
  auto catalogued = [&](const std::string& location) {
    // Nine files (the link's file too when the walk follows it). The files
    // are counted first: the job's row exists before its first file, so no
    // unfinished job after that means the job has ended, not that it has yet
    // to start.
    return PollUntil(
        [&] {
          return files_of(location) >= 9 &&
                 QueryRows(backend_->db_path(),
                           "SELECT count(*) FROM indexing_jobs WHERE storage_location_id = '" + location +
                               "' AND status NOT IN ('completed', 'failed')") == "0\n";
        },
        std::chrono::seconds(120));
  };
  const std::string loc_a = Connect(root, token_a_);
  ASSERT_FALSE(loc_a.empty());
  ASSERT_TRUE(catalogued(loc_a));
  const std::string loc_b = Connect(root, token_b_);
  ASSERT_FALSE(loc_b.empty());
  ASSERT_TRUE(catalogued(loc_b));
  Sql("INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) "
      "VALUES ('ssh-a', 'user-1', 'ssh', 'a@host', 'active')");

  // Refusals store nothing and send nothing.
  auto share = [&](const std::string& id, const std::string& location, const std::string& folder,
                   const std::string& label, const std::string& access) {
    return fmt::format(R"({{"id":{},"storageLocationId":{},"folder":{},"label":{},"access":{}}})", Quote(id),
                       Quote(location), Quote((root / folder).string()), Quote(label), Quote(access));
  };
  struct Refusal {
    const char* name;
    std::string shares;
    int status;
    std::string message;
  } refusals[] = {
      {"B's location", share("", loc_b, "Projects", "", ""), 400, "That storage location isn't connected."},
      {"an SSH location", share("", "ssh-a", "Projects", "", ""), 400,
       "Only folders on this computer or a drive attached to it can be shared with your team for now."},
      {"Readable", share("", loc_a, "Projects", "", "Readable"), 400, "Access must be searchable or readable."},
      {"one id twice", share("same", loc_a, "Projects", "", "") + "," + share("same", loc_a, "Public", "", ""), 500,
       "Internal server error"},
  };
  for (const Refusal& r : refusals) {
    const jsonobj::Value reply = Raw("team.shares.set", "[[" + r.shares + "]]", token_a_);
    EXPECT_EQ(StatusOf(reply), r.status) << r.name;
    EXPECT_EQ(MessageOf(reply), r.message) << r.name;
    EXPECT_EQ(jsonobj::ToJSON(*Ask("team.shares.list", "[]", token_a_).Find("data")), "[]") << r.name;
  }
  EXPECT_TRUE(cloud_.requests().empty());

  // Four shares; the publish that storing them starts reaches the cloud.
  const jsonobj::Value stored = Ask(
      "team.shares.set",
      "[[" + share("", loc_a, "Projects//", "", "") + "," + share("docs-1", loc_a, "my_docs", " Docs ", "readable") +
          "," + share("", loc_a, "Public", "Pub", "searchable") + "," + share("", loc_a, "back\\slash", "Back", "") +
          "]]",
      token_a_);
  const auto& shares = stored.Find("data")->items();
  ASSERT_EQ(shares.size(), 4u);
  std::vector<std::string> summary;
  for (const auto& s : shares) {
    summary.push_back(Text(s, "label") + "|" + Text(s, "access") + "|" + Text(s, "folder"));
    EXPECT_EQ(Text(s, "storageLocationId"), loc_a);
  }
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "Back|searchable|" + (root / "back\\slash").string(),
                         "Docs|readable|" + (root / "my_docs").string(),
                         "Projects|searchable|" + (root / "Projects").string(),
                         "Pub|searchable|" + (root / "Public").string(),
                     }));
  EXPECT_EQ(Text(shares[1], "id"), "docs-1");
  EXPECT_EQ(Text(shares[0], "id").size(), 16u);
  ASSERT_TRUE(cloud_.WaitForCompleteGenerations(1));

  const std::string device = cloud_.devices().at(0);
  EXPECT_EQ(device.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(device.size(), 32u);
  jsonobj::Writer expected;
  expected.BeginObject();
  expected.Key("deviceName").String(Text(*jsonobj::ParseValue(*cloud_.shares_body(device)), "deviceName"));
  expected.Key("shares").BeginArray();
  for (const auto& s : shares) {
    expected.BeginObject().Key("access").String(Text(s, "access")).Key("id").String(Text(s, "id"));
    expected.Key("label").String(Text(s, "label")).EndObject();
  }
  expected.EndArray().EndObject();
  EXPECT_EQ(*cloud_.shares_body(device), expected.Take());

  // Exactly A's files of the shared folders, with their folders below the
  // share: nothing of B, of a sibling, of "public" or through the link.
  std::set<std::string> a_ids;
  std::stringstream rows(QueryRows(backend_->db_path(),
                                   "SELECT id FROM indexed_files WHERE storage_location_id = '" + loc_a + "'"));
  for (std::string id; std::getline(rows, id);) a_ids.insert(id);
  std::map<std::string, std::string> published;  // file name -> share label|folder
  std::map<std::string, std::string> label_of;
  for (const auto& s : shares) label_of[Text(s, "id")] = Text(s, "label");
  for (const auto& f : cloud_.catalogue(device)) {
    EXPECT_TRUE(a_ids.contains(Text(f, "key"))) << jsonobj::ToJSON(f);
    published[Text(f, "filename")] = label_of[Text(f, "shareId")] + "|" + Text(f, "folder");
  }
  EXPECT_EQ(published, (std::map<std::string, std::string>{{"top.txt", "Projects|"},
                                                           {"deep.txt", "Projects|a/b"},
                                                           {"doc.txt", "Docs|"},
                                                           {"pub.txt", "Pub|"},
                                                           {"inside.txt", "Back|"}}));

  const jsonobj::Value again = Ask("team.publish", "[]", token_a_);
  EXPECT_EQ(jsonobj::ToJSON(*again.Find("data")), R"({"shares":4,"files":5})");

  // Search reaches the cloud with the caller's token and answers its JSON.
  const jsonobj::Value found = Ask("team.search", "[\"DEEP\",\"plaintext\"]", token_b_);
  EXPECT_EQ(*found.Find("data"), *jsonobj::ParseValue(cloud_.last_answer()));
  EXPECT_EQ(cloud_.requests().back().authorization, "Bearer " + token_b_);
  EXPECT_EQ(cloud_.requests().back().raw_query, "fileType=plaintext&q=DEEP");
  EXPECT_EQ(found.Find("data")->Find("results")->items().size(), 1u);

  // "team.cloud" without a body sends none.
  Ask("team.cloud", "[\"post\",\"/orgs/me/invites\"]", token_a_);
  EXPECT_EQ(cloud_.requests().back().method, "POST");
  EXPECT_EQ(cloud_.requests().back().body, "");

  // The device id outlives the process.
  ASSERT_TRUE(backend_->Restart());
  const size_t before = cloud_.requests().size();
  Ask("team.publish", "[]", token_a_);
  const auto requests = cloud_.requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_EQ(requests[before].path, "/orgs/me/shares/" + device);
}

}  // namespace
}  // namespace nuvra::e2e
