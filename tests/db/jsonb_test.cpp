#include "db/jsonb.h"

#include <gtest/gtest.h>

#include <functional>

#include "db/db.h"
#include "db/pool.h"
#include "db_test_util.h"
#include "testutil/testutil.h"

namespace nuvra::db {
namespace {

using base::Context;

class JSONB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open((dir_.path() / "db.sqlite").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  // The value and its SQLite type, or the error text.
  std::string Eval(const std::string& expr, const Params& args = {}) {
    auto row = db_.QueryRow(ctx_, "SELECT " + expr + ", typeof(" + expr + ")", [&] {
      Params twice = args;
      twice.insert(twice.end(), args.begin(), args.end());
      return twice;
    }());
    if (!row) return "error: " + row.error().message();
    if ((*row)[0].is_null()) return "NULL";
    return (*row)[0].bytes() + " (" + (*row)[1].bytes() + ")";
  }
  testutil::TempDir dir_;
  DB db_;
  Context ctx_ = Context::Background();
};

TEST_F(JSONB, Function) {
  struct Case {
    std::string expr;
    Params args;
    std::string want;
  };
  const Case cases[] = {
      {"jsonb(NULL)", {}, "NULL"},
      {"jsonb(?)", {nullptr}, "NULL"},
      {"jsonb(?)", {" { \"a\" : 1 ,\n \"b\" : [ 1 , 2.50 , \"x y\" ] } "}, "{\"a\":1,\"b\":[1,2.50,\"x y\"]} (text)"},
      {"jsonb(?)", {"[\"\\u00e9\", \"\\n\"]"}, "[\"\\u00e9\",\"\\n\"] (text)"},  // strings stay as written
      {"jsonb(?)", {"{\"a\":1,\"a\":2}"}, "{\"a\":1,\"a\":2} (text)"},
      {"jsonb(?)", {"\"text\""}, "\"text\" (text)"},
      {"jsonb(?)", {"12345678901234567890123"}, "12345678901234567890123 (text)"},
      {"jsonb(?)", {Blob{"[true,null]"}}, "[true,null] (text)"},
      {"jsonb(42)", {}, "42 (text)"},
      {"jsonb(?)", {"{\"a\":1"}, "error: malformed JSON"},
      {"jsonb(?)", {""}, "error: malformed JSON"},
      {"jsonb(?)", {"[1] [2]"}, "error: malformed JSON"},
      {"jsonb(?)", {"{'a':1}"}, "error: malformed JSON"},
      {"jsonb(?)", {"[\"\xff\"]"}, "error: malformed JSON"},
      {"jsonb(?)", {std::string(100000, '[') + std::string(100000, ']')}, "error: malformed JSON"},
      // json() reads it back, and json_array nests it instead of quoting it.
      {"json(jsonb(?))", {"{ \"k\" : [1] }"}, "{\"k\":[1]} (text)"},
      {"json_array(jsonb(?))", {"{\"k\":1}"}, "[{\"k\":1}] (text)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr, c.args), c.want) << c.expr;
}

TEST_F(JSONB, StoredValuesKeepTheirText) {
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO users (id, email) VALUES ('u', 'e')"));
  struct Case {
    const char* json;
    const char* stored;  // json() of the column afterwards
  };
  // A jsonb column has numeric affinity: arrays, objects and strings are kept
  // exactly; a bare number at the top is stored as that number.
  const Case cases[] = {
      {"[\"pdf\", \"other\"]", "[\"pdf\",\"other\"]"},
      {"{\"n\": 1e3, \"s\": \"007\"}", "{\"n\":1e3,\"s\":\"007\"}"},
      {"\"5\"", "\"5\""},
      {"[]", "[]"},
      {"5", "5"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_.Exec(ctx_, "UPDATE users SET enabled_categories = jsonb(?)", {c.json}));
    auto row = db_.QueryRow(ctx_, "SELECT json(enabled_categories) FROM users");
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ((*row)[0], Value(c.stored)) << c.json;
  }
  auto bad = db_.Exec(ctx_, "UPDATE users SET enabled_categories = jsonb(?)", {"[oops"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "malformed JSON");
}

TEST_F(JSONB, EveryPooledConnectionHasIt) {
  // Nested row loops hold one connection per level, so each level's
  // statement runs on another of the pool's connections, opened by it.
  std::function<void(int)> level = [&](int depth) {
    EXPECT_EQ(Eval("jsonb(?)", {"[1]"}), "[1] (text)") << "depth " << depth;
    if (depth + 1 == Pool::kMaxOpen) return;
    ASSERT_TRUE(db_.QueryEach(ctx_, "SELECT 1", {}, [&](const Row&) -> Status {
      level(depth + 1);
      return {};
    }));
  };
  level(0);
  // And again on whichever connection comes next.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Eval("jsonb(?)", {"{}"}), "{} (text)");
}

}  // namespace
}  // namespace nuvra::db
