// The embedding client against a scripted fake server on a loopback port,
// and against nuvra-embedd.
#include "core/indexing/embedder.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/indexing/passages.h"
#include "embedd/server_process.h"
#include "jsonobj/parse.h"
#include "server/http/server.h"
#include "testutil/testutil.h"

namespace nuvra::core {
namespace {

using server::http::Request;
using server::http::Response;

// Answers POST /v1/embeddings with the reply function's answer for the
// request's inputs, and records each request.
class FakeEmbeddingServer {
 public:
  using Reply = std::function<Response(const std::vector<std::string>& inputs)>;

  FakeEmbeddingServer() {
    server::http::Router router;
    router.Post("/v1/embeddings", [this](Request& r) {
      std::vector<std::string> inputs;
      if (auto v = jsonobj::ParseValue(r.body); v && v->Find("input")) {
        for (const auto& item : v->Find("input")->items()) inputs.push_back(item.string_value());
      }
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(inputs);
      content_types_.push_back(r.headers.Value("Content-Type"));
      return reply_(inputs);
    });
    auto s = server::http::Server::Start({}, std::move(router));
    if (s) server_ = std::move(*s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void SetReply(Reply r) {
    std::lock_guard<std::mutex> g(mu_);
    reply_ = std::move(r);
  }
  std::vector<std::vector<std::string>> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  std::vector<std::string> ContentTypes() {
    std::lock_guard<std::mutex> g(mu_);
    return content_types_;
  }

  // {"data":[{"index": indexes[k], "embedding": [k + 1, k + 1]} ...]}.
  static Response Entries(const std::vector<int>& indexes) {
    std::string body = R"({"object":"list","data":[)";
    for (size_t k = 0; k < indexes.size(); ++k) {
      if (k) body += ",";
      body += fmt::format(R"({{"object":"embedding","index":{},"embedding":[{},{}]}})", indexes[k], k + 1, k + 1);
    }
    return Response::Json(200, body + "]}");
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> requests_;
  std::vector<std::string> content_types_;
  Reply reply_ = [](const std::vector<std::string>& inputs) {
    std::vector<int> in_order;
    for (size_t i = 0; i < inputs.size(); ++i) in_order.push_back(static_cast<int>(i));
    return Entries(in_order);
  };
  std::unique_ptr<server::http::Server> server_;
};

class EmbedderTest : public ::testing::Test {
 protected:
  FakeEmbeddingServer fake_;
  testutil::ScopedEnv url_{"EMBEDDING_URL", fake_.url()};
  Embedder embedder_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(EmbedderTest, PlacesVectorsByTheirIndex) {
  struct Case {
    std::string name;
    std::vector<int> indexes;                   // the reply's "index" of each entry
    std::optional<std::vector<double>> firsts;  // the first value of each vector in text order; none: no vectors
  };
  const Case cases[] = {
      {"in order", {0, 1, 2}, std::vector<double>{1, 2, 3}},
      {"reversed", {2, 1, 0}, std::vector<double>{3, 2, 1}},
      {"out of range falls back to the entry's place", {0, 7, 2}, std::vector<double>{1, 2, 3}},
      {"negative index too", {-1, 1, 2}, std::vector<double>{1, 2, 3}},
      {"one entry fewer", {0, 1}, std::nullopt},
      {"one entry more", {0, 1, 2, 3}, std::nullopt},
      {"two entries claim one slot", {0, 0, 2}, std::nullopt},
      {"a fallback lands on a taken slot", {0, 9, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    fake_.SetReply([&](const std::vector<std::string>&) { return FakeEmbeddingServer::Entries(c.indexes); });
    testutil::StderrCapture log;
    auto got = embedder_.EmbedAll(ctx_, {"a", "b", "c"});
    std::string logged = log.Take();
    if (!c.firsts) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << "\n" << logged;
    std::vector<double> firsts;
    for (const auto& v : *got) firsts.push_back(v.at(0));
    EXPECT_EQ(firsts, *c.firsts) << c.name;
  }
  // The left-out text of a doubled index is reported, not sent on as a hole.
  fake_.SetReply([](const std::vector<std::string>&) { return FakeEmbeddingServer::Entries({1, 1, 2}); });
  testutil::StderrCapture log;
  EXPECT_FALSE(embedder_.EmbedAll(ctx_, {"a", "b", "c"}).has_value());
  EXPECT_NE(log.Take().find("Embedding reply left 1 of 3 text(s) without a vector"), std::string::npos);
}

TEST_F(EmbedderTest, FailuresGiveNone) {
  struct Case {
    std::string name;
    Response reply;
    std::string warning;  // empty: no log line
  };
  const Case cases[] = {
      {"status 500", Response::Json(500, R"({"error":{"code":500}})"), "Embedding request failed with status 500"},
      {"status 404", Response::Text(404, "File Not Found"), "Embedding request failed with status 404"},
      {"not JSON", Response::Text(200, "<html>"), ""},
      {"no data", Response::Json(200, R"({"object":"list"})"), ""},
      {"an entry without an embedding", Response::Json(200, R"({"data":[{"index":0}]})"), ""},
      {"an empty embedding", Response::Json(200, R"({"data":[{"index":0,"embedding":[]}]})"), ""},
      {"a text in the embedding", Response::Json(200, R"({"data":[{"index":0,"embedding":[1,"x"]}]})"), ""},
      {"a fractional index", Response::Json(200, R"({"data":[{"index":0.5,"embedding":[1]}]})"), ""},
  };
  for (const Case& c : cases) {
    fake_.SetReply([&](const std::vector<std::string>&) { return c.reply; });
    testutil::StderrCapture log;
    EXPECT_FALSE(embedder_.EmbedAll(ctx_, {"a"}).has_value()) << c.name;
    std::string logged = log.Take();
    if (c.warning.empty()) {
      EXPECT_EQ(logged.find("Embedding"), std::string::npos) << c.name << ": " << logged;
    } else {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << c.name << ": " << logged;
    }
  }
  EXPECT_EQ(fake_.ContentTypes().back(), "application/json");
}

TEST(EmbedderUnreachableTest, TransportFailureGivesNoneAndAWarning) {
  testutil::ScopedEnv url("EMBEDDING_URL", "http://127.0.0.1:1");
  Embedder embedder;
  testutil::StderrCapture log;
  EXPECT_FALSE(embedder.EmbedAll(base::Context::Background(), {"a"}).has_value());
  EXPECT_NE(log.Take().find("Embedding request failed: "), std::string::npos);
}

TEST_F(EmbedderTest, QueriesAreTrimmedCutAndStampTheClock) {
  EXPECT_EQ(embedder_.SinceQuery(), std::chrono::nanoseconds::max());
  // Blanks only: nothing is sent, but the clock is stamped.
  EXPECT_FALSE(embedder_.Embed(ctx_, " \t\u00a0 ").has_value());
  EXPECT_LT(embedder_.SinceQuery(), std::chrono::seconds(60));
  EXPECT_TRUE(fake_.Requests().empty());

  auto v = embedder_.Embed(ctx_, "  " + std::string(600, 'q') + "  ");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0], std::vector<std::string>{std::string(500, 'q')});

  // 500 characters of two bytes each: more than 500 bytes, cut to 500 units.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
  ASSERT_TRUE(embedder_.Embed(ctx_, wide).has_value());
  EXPECT_EQ(fake_.Requests()[1][0].size(), 1000u);
  // A short query is sent as it is.
  ASSERT_TRUE(embedder_.Embed(ctx_, "pump").has_value());
  EXPECT_EQ(fake_.Requests()[2], std::vector<std::string>{"pump"});
}

TEST(EmbedderQueryClockTest, AQueryInOneProcessIsSeenByTheOthersSharingTheClock) {
  testutil::TempDir dir;
  const std::filesystem::path clock = dir.path() / "db.sqlite.query-clock";
  Embedder api(clock);
  Embedder worker(clock);
  Embedder alone;
  EXPECT_EQ(worker.SinceQuery(), std::chrono::nanoseconds::max());
  (void)api.Embed(base::Context::Background(), "   ");  // a blank query stamps the clock, sends nothing
  EXPECT_TRUE(std::filesystem::exists(clock));
  EXPECT_LT(worker.SinceQuery(), std::chrono::nanoseconds::max());
  EXPECT_EQ(alone.SinceQuery(), std::chrono::nanoseconds::max());
}

TEST_F(EmbedderTest, EmbedPassagesSendsAllPassagesInOneRequest) {
  std::string text = std::string(700, 'a') + " " + std::string(700, 'b') + " " + std::string(300, 'c');
  auto vectors = embedder_.EmbedPassages(ctx_, text);
  ASSERT_TRUE(vectors.has_value());
  EXPECT_EQ(vectors->size(), 3u);
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0], SplitPassages(text));
  EXPECT_FALSE(embedder_.EmbedPassages(ctx_, "  \n ").has_value());
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST(EmbedderAgainstEmbeddTest, OneVectorOfTheModelsDimensionPerPassage) {
  testutil::TempDir dir;
  auto server = embedd::testing::StartEmbedd(dir, 48);
  ASSERT_FALSE(server->url().empty());
  testutil::ScopedEnv url("EMBEDDING_URL", server->url());
  Embedder embedder;
  std::string text;
  for (int i = 0; i < 40; ++i) text += "The pump housing is cast in grey iron and machined on two faces. ";
  auto vectors = embedder.EmbedPassages(base::Context::Background(), text);
  ASSERT_TRUE(vectors.has_value());
  EXPECT_EQ(vectors->size(), SplitPassages(text).size());
  for (const auto& v : *vectors) EXPECT_EQ(v.size(), 48u);
  auto q = embedder.Embed(base::Context::Background(), "pump housing");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->size(), 48u);
}

}  // namespace
}  // namespace nuvra::core
