// The client's requests on the wire and its reading of answers, against a
// recording fake on a loopback port.
#include "meili/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "jsonobj/parse.h"
#include "server/http/server.h"

namespace nuvra::meili {
namespace {

using jsonobj::Value;
using server::http::Request;
using server::http::Response;

// One request as the fake received it; auth and type stay empty when the request carried no
// Authorization or Content-Type header.
struct Seen {
  std::string method, target, body;
  std::optional<std::string> auth, type;
};

// A loopback HTTP server with no routes, so every request reaches its not-found handler. The
// handler records the request and answers from a queue of replies. The handler and the test's
// methods share seen_ and replies_, always under mu_.
class Recorder {
 public:
  Recorder() {
    server::http::Router router;
    // The router has no routes, so this handler serves every method and path the client uses.
    router.SetNotFound([this](Request& r) {
      std::lock_guard<std::mutex> g(mu_);
      Seen s{r.method, r.target, r.body, {}, {}};
      if (auto a = r.headers.Get("Authorization")) s.auth = std::string(*a);
      if (auto t = r.headers.Get("Content-Type")) s.type = std::string(*t);
      seen_.push_back(std::move(s));
      // With nothing queued, every request gets a 202 enqueue answer, so each case of
      // EveryOperationOnTheWire can succeed without queuing a reply.
      if (replies_.empty()) {
        return Response::Json(202, R"({"taskUid":1,"indexUid":"files","status":"enqueued","type":"x","enqueuedAt":"t"})");
      }
      Response resp = replies_.front();
      // A reply is used once, except that the last one stays when sticky. For example, with three
      // queued and Sticky() called, requests 1 and 2 pop theirs and request 3 and every later one
      // get the third.
      if (replies_.size() > 1 || !sticky_) replies_.pop_front();
      return resp;
    });
    server::http::ServerOptions o;
    auto s = server::http::Server::Start(o, std::move(router));
    // server_ is set only when Start succeeds.
    if (s) server_ = std::move(*s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void Reply(Response r) {
    std::lock_guard<std::mutex> g(mu_);
    replies_.push_back(std::move(r));
  }
  // The last reply is given to every later request.
  void Sticky() { sticky_ = true; }
  // Moves out what was recorded and leaves the list empty, so each check sees only the requests
  // made since the previous Take. The clear() is there because a moved-from vector is only valid,
  // not promised empty.
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> g(mu_);
    auto out = std::move(seen_);
    seen_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::deque<Response> replies_;
  bool sticky_ = false;
  // Declared last, so it is destroyed first: the server stops before the mutex and queues its
  // handler uses are destroyed.
  std::unique_ptr<server::http::Server> server_;
};

// Dereferences the parse result unchecked, so it takes only literals that are valid JSON.
Value J(std::string_view s) { return *jsonobj::ParseValue(s); }

// Each test gets a fresh Recorder, so no recorded request or queued reply carries over between
// tests.
class ClientTest : public ::testing::Test {
 protected:
  Recorder fake_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ClientTest, EveryOperationOnTheWire) {
  Client c(fake_.url() + "//", "secret");  // trailing slashes are dropped
  Index ix = c.GetIndex("files");
  Index keyed = c.GetIndex("files", "id");
  // Ids for the fetch case whose body is checked by parsing it further down rather than by
  // comparing strings.
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back("id" + std::to_string(i));
  struct Case {
    std::function<bool()> call;
    std::string method, target, body;
  } cases[] = {
      {[&] { return c.Health(ctx_).has_value(); }, "GET", "/health", ""},
      {[&] { return c.CreateIndex(ctx_, "files", "id").has_value(); }, "POST", "/indexes",
       R"({"primaryKey":"id","uid":"files"})"},
      {[&] { return c.Do(ctx_, "GET", "indexes/files", {}, nullptr).has_value(); }, "GET", "/indexes/files", ""},
      {[&] {
         // Keys are given out of order; the expected body has them sorted while the array keeps
         // ["b","a"] and null is kept, so object keys are sorted on the wire and array order is
         // not.
         return ix.UpdateSettings(ctx_, J(R"({"sortableAttributes":["b","a"],"displayedAttributes":["id"],
                                             "filterableAttributes":null})"))
             .has_value();
       },
       "PATCH", "/indexes/files/settings",
       R"({"displayedAttributes":["id"],"filterableAttributes":null,"sortableAttributes":["b","a"]})"},
      {[&] { return ix.GetEmbedders(ctx_).has_value(); }, "GET", "/indexes/files/settings/embedders", ""},
      {[&] {
         // Keys of nested objects are sorted too: "dimensions" comes before "source" in the
         // expected body.
         return ix.UpdateEmbedders(ctx_, J(R"({"default":{"source":"userProvided","dimensions":384}})")).has_value();
       },
       "PATCH", "/indexes/files/settings/embedders", R"({"default":{"dimensions":384,"source":"userProvided"}})"},
      {[&] { return ix.AddDocuments(ctx_, J(R"([{"z":1,"id":"a","_vectors":{"default":null}}])")).has_value(); },
       "POST", "/indexes/files/documents", R"([{"_vectors":{"default":null},"id":"a","z":1}])"},
      {[&] { return ix.UpdateDocuments(ctx_, J(R"([{"userId":"u","id":"a"}])")).has_value(); }, "PUT",
       "/indexes/files/documents", R"([{"id":"a","userId":"u"}])"},
      // A handle that knows the primary key names it on document writes.
      {[&] { return keyed.AddDocuments(ctx_, J(R"([{"id":"a"}])")).has_value(); }, "POST",
       "/indexes/files/documents?primaryKey=id", R"([{"id":"a"}])"},
      {[&] { return keyed.UpdateDocuments(ctx_, J(R"([{"id":"a"}])")).has_value(); }, "PUT",
       "/indexes/files/documents?primaryKey=id", R"([{"id":"a"}])"},
      {[&] { return keyed.DeleteDocument(ctx_, "a").has_value(); }, "DELETE", "/indexes/files/documents/a", ""},
      {[&] { return ix.DeleteDocument(ctx_, "a/b c").has_value(); }, "DELETE", "/indexes/files/documents/a%2Fb%20c", ""},
      {[&] { return ix.DeleteDocuments(ctx_, {"x", "y"}).has_value(); }, "POST",
       "/indexes/files/documents/delete-batch", R"(["x","y"])"},
      {[&] { return ix.GetStats(ctx_).has_value(); }, "GET", "/indexes/files/stats", ""},
      {[&] { return ix.GetDocuments(ctx_, {}, false, 1000, 0).has_value(); }, "GET",
       "/indexes/files/documents?limit=1000&offset=0", ""},
      {[&] { return ix.GetDocuments(ctx_, {"id", "fullTextContent", "_vectors"}, true, 200, 400).has_value(); }, "GET",
       "/indexes/files/documents?fields=id%2CfullTextContent%2C_vectors&limit=200&offset=400&retrieveVectors=true",
       ""},
      {[&] { return ix.FetchDocuments(ctx_, {}, {}, false).has_value(); }, "POST", "/indexes/files/documents/fetch",
       R"({"ids":[],"limit":1})"},
      {[&] { return ix.FetchDocuments(ctx_, hundred, {"id", "_vectors"}, true).has_value(); }, "POST",
       "/indexes/files/documents/fetch", ""},
      {[&] {
         // The params also carry "q":"other", and the expected body has q "other", so a "q" in
         // params takes the place of the query argument "pump".
         return ix.Search(ctx_, "pump", {{"limit", Value::Int(20)}, {"q", Value::String("other")},
                                         {"filter", Value::String("userId = \"u\"")}})
             .has_value();
       },
       "POST", "/indexes/files/search", R"({"filter":"userId = \"u\"","limit":20,"q":"other"})"},
      {[&] { return ix.Search(ctx_, "pump", {}).has_value(); }, "POST", "/indexes/files/search", R"({"q":"pump"})"},
  };
  // Each case makes one client call and must produce exactly one request, with the expected method
  // and target, and the Bearer header built from the key.
  for (auto& cs : cases) {
    EXPECT_TRUE(cs.call()) << cs.target;
    auto seen = fake_.Take();
    ASSERT_EQ(seen.size(), 1u) << cs.target;
    EXPECT_EQ(seen[0].method, cs.method);
    EXPECT_EQ(seen[0].target, cs.target);
    EXPECT_EQ(seen[0].auth, std::optional<std::string>("Bearer secret"));
    // GET and DELETE send neither a Content-Type nor a body. Every other method is sent as JSON.
    // An empty expected body there means the body is checked below or not at all.
    if (cs.method == "GET" || cs.method == "DELETE") {
      EXPECT_EQ(seen[0].type, std::nullopt) << cs.target;
      EXPECT_EQ(seen[0].body, "");
    } else {
      EXPECT_EQ(seen[0].type, std::optional<std::string>("application/json")) << cs.target;
      if (!cs.body.empty()) {
        EXPECT_EQ(seen[0].body, cs.body) << cs.target;
      }
    }
    // For the hundred-id fetch, limit equals the id count: 100 here, while the empty list earlier
    // sent limit 1. The first member being "fields" shows that the keys were sorted.
    if (cs.target.ends_with("fetch") && cs.body.empty()) {
      auto b = J(seen[0].body);
      EXPECT_EQ(b.Find("limit")->number(), 100);
      EXPECT_EQ(b.Find("ids")->items().size(), 100u);
      EXPECT_TRUE(b.Find("retrieveVectors")->bool_value());
      EXPECT_EQ(b.members()[0].first, "fields");  // keys sorted
    }
  }
}

TEST_F(ClientTest, NoKeyNoAuthorization) {
  // An empty key leaves out the Authorization header entirely, rather than sending an empty Bearer
  // value.
  Client c(fake_.url(), "");
  ASSERT_TRUE(c.Health(ctx_).has_value());
  auto seen = fake_.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].auth, std::nullopt);
}

TEST_F(ClientTest, ErrorAnswers) {
  Client c(fake_.url(), "k");
  // Queued replies are used one per request, in order. With a JSON error body, Text() is its
  // "message" and code is its "code".
  fake_.Reply(Response::Json(404, R"({"message":"Index `files` not found.","code":"index_not_found","type":"invalid_request","link":"x"})"));
  auto r = c.Do(ctx_, "GET", "indexes/files", {}, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 404);
  EXPECT_EQ(r.error().Text(), "Index `files` not found.");
  EXPECT_EQ(r.error().code, "index_not_found");
  // A body that is not JSON gives Text() as status, a colon and the trimmed body: "  <html>Bad
  // Gateway</html>\n" becomes "502: <html>Bad Gateway</html>".
  fake_.Reply(Response::Text(502, "  <html>Bad Gateway</html>\n", "text/html"));
  auto h = c.Health(ctx_);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Text(), "502: <html>Bad Gateway</html>");
  EXPECT_EQ(h.error().status, 502);
  // A 200 whose body cannot be parsed is still an error, but with status 0, as for failures that
  // are not HTTP statuses.
  fake_.Reply(Response::Json(200, "not json"));
  auto s = c.GetIndex("files").GetStats(ctx_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().status, 0);
  // A 2xx with an empty body is fine for calls that read nothing.
  fake_.Reply(Response::Empty(204));
  EXPECT_TRUE(c.Do(ctx_, "DELETE", "x", {}, nullptr).has_value());
}

TEST_F(ClientTest, TransportFailureNamesTheAddress) {
  std::string url;
  {
    // The Recorder is destroyed at the end of this scope, so nothing serves its port any more when
    // the client calls it.
    Recorder gone;
    url = gone.url();
  }
  Client c(url, "k");
  auto r = c.Health(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("Request to " + url + "/health has failed: ")) << r.error().Text();
  EXPECT_EQ(r.error().status, 0);
  // The context is cancelled before the call, so the call fails with kCanceled even though fake_
  // is still serving.
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto cancelled = Client(fake_.url(), "").Health(ctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(ErrorCode::kCanceled));
}

TEST_F(ClientTest, WaitTaskPolls) {
  Client c(fake_.url(), "k");
  // Two "processing" answers and then "succeeded": WaitTask polls /tasks/7 until the status leaves
  // processing, which takes three requests.
  fake_.Reply(Response::Json(200, R"({"uid":7,"status":"processing"})"));
  fake_.Reply(Response::Json(200, R"({"uid":7,"status":"processing"})"));
  fake_.Reply(Response::Json(200, R"({"uid":7,"status":"succeeded","error":null})"));
  Task t;
  t.task_uid = 7;
  auto r = c.WaitTask(ctx_, t);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "succeeded");
  auto seen = fake_.Take();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(s.target, "/tasks/7");
  // An enqueue answer with taskUid 0 polls the uid.
  fake_.Reply(Response::Json(200, R"({"uid":7,"status":"failed","error":{"message":"boom","code":"x"}})"));
  // task_uid is left at 0 and uid is 7. A failed task comes back as a value carrying the server's
  // error, not as an error of WaitTask.
  Task zero;
  zero.uid = 7;
  r = c.WaitTask(ctx_, zero);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "failed");
  ASSERT_TRUE(r->error.has_value());
  EXPECT_EQ(r->error->message, "boom");
  seen = fake_.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/tasks/7");
}

TEST_F(ClientTest, WaitTaskTimeOutAndCancellation) {
  Client c(fake_.url(), "k");
  fake_.Reply(Response::Json(200, R"({"uid":9,"status":"processing"})"));
  // From now on every poll answers "processing", so only the time limit can end the wait.
  fake_.Sticky();
  Task t;
  t.task_uid = 9;
  const auto started = std::chrono::steady_clock::now();
  auto r = c.WaitTask(ctx_, t, std::chrono::milliseconds(150));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "timeout waiting for task 9");
  // It gave up only once the deadline had passed, however long each answer
  // took on a busy machine (how many polls fit before it is up to the
  // machine; WaitTaskPolls shows that it polls again).
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_GE(fake_.Take().size(), 1u);
  // No time limit is passed here; the context's 120 ms deadline ends the wait, with
  // kDeadlineExceeded rather than the timeout text.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(120));
  r = c.WaitTask(ctx, t);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorCode::kDeadlineExceeded)) << r.error().Text();
}

TEST_F(ClientTest, SearchKeepsHitsByteForByte) {
  Client c(fake_.url(), "k");
  fake_.Reply(Response::Json(
      200, "{\"hits\": [ {\"id\":\"a\",  \"t\":\"\\u00e9\\/x\",\"n\":1.50} ,{\"b\":[1, 2]}],\"query\":\"q\","
           "\"processingTimeMs\":3,\"limit\":20,\"offset\":0}"));
  auto r = c.GetIndex("files").Search(ctx_, "q", {});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->hits.size(), 2u);
  EXPECT_EQ(r->hits[0], R"({"id":"a",  "t":"\u00e9\/x","n":1.50})");
  EXPECT_EQ(r->hits[1], "{\"b\":[1, 2]}");
  EXPECT_EQ(r->estimated_total_hits, std::nullopt);
  EXPECT_EQ(r->processing_time_ms, 3);
  EXPECT_EQ(r->query, "q");
}

}  // namespace
}  // namespace nuvra::meili
