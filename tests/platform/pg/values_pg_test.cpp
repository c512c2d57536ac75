// Parameters in, columns out, and the errors on the way: against the real server.

#include "platform/pg/binary_array_param.h"
#include "platform/pg/client.h"
#include "platform/pg/pg_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vorantide::platform::pg {
namespace {

namespace asio = boost::asio;
using vorantide::testing::runAsync;
using vorantide::testing::settingsFor;
using namespace std::chrono_literals;

// Runs statements on a real server and checks what comes back: values of many types, arrays, text
// views, decoding errors, server errors and result metadata. Tests call query(), which drives the
// client's asynchronous operation on io_ and returns the finished Result, so they read as plain
// sequential code. SetUp() has to create the client first. Rows are then read by column index or
// name, and the requested C++ type decides whether the column can be decoded.
class PgValuesPgTest : public vorantide::testing::PgTest {
protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip in the base SetUp() returns only from that function, so without this check the client
    // would be set up for a test that isn't going to run. client_ then stays empty.
    if (IsSkipped()) return;
    client_.emplace(io_.get_executor(), settingsFor(db()), PoolOptions{.maxConnections = 2});
  }

  // The Result is complete on return, so temporaries passed as parameters live until the statement
  // has finished.
  template <class... Ps>
  Result query(std::string_view sql, const Ps&... params) {
    return runAsync(io_, client_->query(sql, params...));
  }

  asio::io_context io_;
  // Declared after io_ so that it is destroyed first, while the io_context whose executor it was
  // given still exists. It is optional because its settings are only available once the base
  // SetUp() has run.
  std::optional<Client> client_;
};

TEST_F(PgValuesPgTest, ValuesRoundTripInBinaryWithTheirTypes) {
  // A leap day with all six microsecond digits in use, so a slip in the calendar or a loss of
  // precision shows.
  const time::Timestamp instant{std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 13h + 5min + 7s + 123456us};
  // Negative from either epoch: PostgreSQL's binary timestamps count microseconds from 2000, and
  // this instant is 999999 microseconds before 1970. Rounding towards zero would move it to
  // another second.
  const time::Timestamp before2000{std::chrono::sys_days{std::chrono::year{1969} / 12 / 31} + 23h + 59min + 59s + 1us};
  // $9 and $10 are sent as text that the casts turn into uuid and jsonb. The last two parameters
  // are empty optionals, which arrive as NULL.
  auto rows = query("SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9::uuid, $10::jsonb, $11, pg_typeof($12)::text, "
                    "$13::text IS NULL",
                    std::string("zhōng 中文 ✓"), true, std::int16_t{-7}, std::int32_t{-2'000'000'000},
                    std::int64_t{std::numeric_limits<std::int64_t>::min()}, 0.1, instant, before2000,
                    "0f8fad5b-d9cb-469f-a165-70867728950e", R"({"b": [1, 2], "a": "x"})", std::string_view(""),
                    std::optional<std::int64_t>{}, std::optional<std::string>{});
  ASSERT_EQ(rows.size(), 1);
  auto row = rows.front();
  EXPECT_EQ(row.get<std::string>(0), "zhōng 中文 ✓");
  EXPECT_TRUE(row.get<bool>(1));
  EXPECT_EQ(row.get<std::int16_t>(2), -7);
  EXPECT_EQ(row.get<std::int32_t>(3), -2'000'000'000);
  EXPECT_EQ(row.get<std::int64_t>(4), std::numeric_limits<std::int64_t>::min());
  // Exact equality is right here, since the binary form carries the double's bits without a detour
  // through decimal text.
  EXPECT_EQ(row.get<double>(5), 0.1);
  EXPECT_EQ(row.get<time::Timestamp>(6), instant);
  EXPECT_EQ(row.get<time::Timestamp>(7), before2000);
  // Sent in lower case, read back in upper case: a uuid read as a string is always rendered this
  // way.
  EXPECT_EQ(row.get<std::string>(8), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  // jsonb doesn't keep the input text, so the keys come back in the server's order, "a" before
  // "b".
  EXPECT_EQ(row.get<std::string>(9), R"({"a": "x", "b": [1, 2]})");
  // An empty string must stay distinct from NULL.
  EXPECT_EQ(row.get<std::string>(10), "");
  EXPECT_EQ(row.get<std::string>(11), "bigint"); // a typed NULL keeps its type
  EXPECT_TRUE(row.get<bool>(12));
}

// A column of a batch bound as one array: the server takes each element through its own type's
// binary form and unnest() hands them back in order, NULLs included.
TEST_F(PgValuesPgTest, BinaryArraysUnnestToTheirElementsInOrder) {
  const time::Timestamp instant{std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 13h + 5min + 7s + 123456us};
  struct Case {
    const char* what;
    const char* arrayType; // as the statement casts the parameter
    const char* element;   // the text the statement makes of each element e
    // Gives each case its own array, built when the loop reaches it.
    std::function<BinaryArrayParam()> build;
    std::vector<std::string> elements; // "NULL" for a NULL element
  };
  const Case cases[] = {
      {"text",
       "text[]",
       "e",
       [] {
         BinaryArrayParam a(arrayoid::text, oid::text);
         // The third element holds a comma, braces, a quote and a backslash, which an array
         // literal in text form would have to escape. Here they must pass through untouched.
         for (const char* t : {"zhōng 中文", "", "a,b{\"}\\"}) a.addText(t);
         a.addNull();
         return a;
       },
       {"zhōng 中文", "", "a,b{\"}\\", "NULL"}},
      {"jsonb",
       "jsonb[]",
       "e::text",
       [] {
         BinaryArrayParam a(arrayoid::jsonb, oid::jsonb);
         // The NULL comes first here, last in the text case and in the middle for boolean, so its
         // position can't shift its neighbours unnoticed.
         a.addNull();
         a.addJSONB(R"({"b": 1, "a": [true, null, "中"]})");
         return a;
       },
       {"NULL", R"({"a": [true, null, "中"], "b": 1})"}},
      {"int8",
       "bigint[]",
       "e::text",
       [] {
         BinaryArrayParam a(arrayoid::int8, oid::int8);
         for (std::int64_t n : {std::numeric_limits<std::int64_t>::min(), std::int64_t{0}, std::int64_t{42}}) {
           a.addInt64(n);
         }
         return a;
       },
       {"-9223372036854775808", "0", "42"}},
      {"boolean",
       "boolean[]",
       "e::text",
       [] {
         BinaryArrayParam a(arrayoid::boolean, oid::boolean);
         a.addBool(true);
         a.addNull();
         a.addBool(false);
         return a;
       },
       {"true", "NULL", "false"}},
      {"timestamptz",
       "timestamptz[]",
       "to_char(e AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')",
       [&instant] {
         BinaryArrayParam a(arrayoid::timestamptz, oid::timestamptz);
         a.addTimestamp(instant);
         return a;
       },
       {"2024-02-29 13:05:07.123456"}},
      {"empty", "text[]", "e", [] { return BinaryArrayParam(arrayoid::text, oid::text); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Kept in a named variable so that it outlives the query using array.param().
    const BinaryArrayParam array = c.build();
    // NULL elements count too: the text case adds three strings and one NULL, giving 4.
    EXPECT_EQ(array.size(), c.elements.size());
    // For int8 this gives SELECT coalesce(e::text, 'NULL') FROM unnest($1::bigint[]) WITH
    // ORDINALITY AS t(e, n) ORDER BY n. The ordinality is the element's position in the array, and
    // sorting by it makes the row order certain.
    const std::string sql = std::string("SELECT coalesce(") + c.element + ", 'NULL') FROM unnest($1::" + c.arrayType +
                            ") WITH ORDINALITY AS t(e, n) ORDER BY n";
    // An empty array unnests to no rows, so this stays empty in the last case.
    std::vector<std::string> seen;
    for (auto row : query(sql, array.param())) seen.push_back(row.get<std::string>(0));
    EXPECT_EQ(seen, c.elements);
  }
}

TEST_F(PgValuesPgTest, WideningAndNullableTargets) {
  auto row = query("SELECT 1::int2 AS small, 2::int4 AS medium, NULL::int8 AS missing, 1.5::float4 AS single, "
                   "'2000-01-01 00:00:00'::timestamp AS naive, 'x'::varchar AS v, 'y'::bpchar AS b, 'n'::name AS n")
                 .front();
  // An integer column may be read into a type at least as wide, so the int2 column serves both
  // int64 and int32.
  EXPECT_EQ(row.get<std::int64_t>("small"), 1);
  EXPECT_EQ(row.get<std::int32_t>("small"), 1);
  EXPECT_EQ(row.get<std::int64_t>("medium"), 2);
  EXPECT_EQ(row.get<std::optional<std::int64_t>>("missing"), std::nullopt);
  EXPECT_EQ(row.get<std::optional<std::int64_t>>("medium"), 2);
  // 1.5 has an exact float4 form, so widening it to double loses nothing.
  EXPECT_EQ(row.get<double>("single"), 1.5);
  // A timestamp without a time zone is read as UTC.
  EXPECT_EQ(time::formatISO8601(row.get<time::Timestamp>("naive")), "2000-01-01T00:00:00Z");
  EXPECT_EQ(row.get<std::string>("v") + row.get<std::string>("b") + row.get<std::string>("n"), "xyn");
  // Column names are matched with their case: "missing" exists, "Missing" doesn't.
  EXPECT_THROW(row.get<std::string>("Missing"), std::out_of_range);
  // The eight columns have indexes 0 to 7, so 8 is the first one out of range.
  EXPECT_THROW(row.get<std::string>(8), std::out_of_range);
}

TEST_F(PgValuesPgTest, TextViewsPointIntoTheResult) {
  // Only the row is kept: the views stay valid as long as it lives.
  auto row = query(R"(SELECT 'plain'::text, '{"b": [1, "x"], "a": null}'::jsonb, '{"k": 1}'::json, NULL::text, )"
                   "''::varchar")
                 .front();
  EXPECT_EQ(row.get<std::string_view>(0), "plain");
  EXPECT_EQ(row.get<std::string_view>(1), row.get<std::string>(1)); // binary jsonb, without its version byte
  EXPECT_EQ(row.get<std::string_view>(1), R"({"a": null, "b": [1, "x"]})");
  // Unlike jsonb, json keeps the text it was given.
  EXPECT_EQ(row.get<std::string_view>(2), R"({"k": 1})");
  EXPECT_EQ(row.get<std::optional<std::string_view>>(3), std::nullopt);
  // An empty value gives an empty view, while the NULL in the column before it needs an optional.
  EXPECT_EQ(row.get<std::string_view>(4), "");
}

TEST_F(PgValuesPgTest, BorrowedRowsAndUUIDTextReadAsSharedRowsAndTextDo) {
  // The row number padded to two digits ends the uuid, so row 1 ends in 01. Row 2 has NULL
  // instead, which covers the empty case.
  auto result = query("SELECT n, 'row ' || n, CASE WHEN n = 2 THEN NULL ELSE "
                      "('0f8fad5b-d9cb-469f-a165-7086772895' || lpad(n::text, 2, '0'))::uuid END "
                      "FROM generate_series(1, 3) AS n");
  for (int i = 0; i < result.size(); ++i) {
    SCOPED_TRACE(i);
    // Each row is read both ways, and the shared one supplies the expected values.
    Row shared = result[i];
    Row borrowed = result.borrow(i);
    EXPECT_EQ(borrowed.index(), i);
    EXPECT_EQ(borrowed.get<std::int32_t>(0), shared.get<std::int32_t>(0));
    EXPECT_EQ(borrowed.get<std::string_view>(1), shared.get<std::string>(1));
    auto text = borrowed.get<std::optional<UUIDText>>(2);
    auto expected = shared.get<std::optional<std::string>>(2);
    // Has to be an ASSERT: if only the borrowed row had a value, the comparison below would
    // dereference an empty optional.
    ASSERT_EQ(text.has_value(), expected.has_value());
    if (text) {
      EXPECT_EQ(text->view(), *expected);
    }
  }
  // The temporary UUIDText lives to the end of the full expression, so its view is still valid
  // during the comparison.
  EXPECT_EQ(result.borrow(0).get<UUIDText>(2).view(), "0F8FAD5B-D9CB-469F-A165-708677289501");
  EXPECT_THROW(result.borrow(3), std::out_of_range);
}

TEST_F(PgValuesPgTest, DecodingErrorsNameTheColumnAndBothTypes) {
  using K = RowDecodingError::Kind;
  const auto binary = RowDecodingError::Format::binary;
  // The columns are label 0, nothing 1, big 2, forever 3 and n 4. The expected errors carry both
  // name and index, whichever of the two the caller used.
  auto result = query("SELECT 'text'::text AS label, NULL::text AS nothing, 7::int8 AS big, "
                      "'infinity'::timestamptz AS forever, 3::int4 AS n");
  auto row = result.front();
  // A view can only show text the result holds; a uuid is decoded into new text.
  auto uuidRow = query("SELECT '0f8fad5b-d9cb-469f-a165-70867728950e'::uuid AS id").front();
  struct Case {
    const char* what;
    std::function<void()> decode;
    // In order: kind, column name, column index, requested C++ type, server type and wire format.
    RowDecodingError expected;
  };
  // The column's type decides before its value does: 7 would fit an int32, yet reading int8 as
  // int32 is a mismatch. Infinity has the right type but no Timestamp to stand for it, so it is a
  // failure instead. An optional accepts NULL but not a wrong type.
  const Case cases[] = {
      {"text as int", [&] { row.get<std::int32_t>(0); }, {K::typeMismatch, "label", 0, "std::int32_t", "text", binary}},
      {"NULL as value",
       [&] { row.get<std::string>("nothing"); },
       {K::missingData, "nothing", 1, "std::string", "text", binary}},
      {"narrowing", [&] { row.get<std::int32_t>("big"); }, {K::typeMismatch, "big", 2, "std::int32_t", "int8", binary}},
      {"infinity",
       [&] { row.get<time::Timestamp>(3); },
       {K::failure, "forever", 3, "vorantide::platform::time::Timestamp", "timestamptz", binary}},
      {"optional of the wrong type",
       [&] { row.get<std::optional<bool>>("n"); },
       {K::typeMismatch, "n", 4, "std::optional<bool>", "int4", binary}},
      {"int as text", [&] { row.get<std::string>("n"); }, {K::typeMismatch, "n", 4, "std::string", "int4", binary}},
      {"int as a text view",
       [&] { row.get<std::string_view>("n"); },
       {K::typeMismatch, "n", 4, "std::string_view", "int4", binary}},
      {"uuid as a text view",
       [&] { uuidRow.get<std::string_view>(0); },
       {K::typeMismatch, "id", 0, "std::string_view", "uuid", binary}},
      {"NULL as a text view",
       [&] { row.get<std::string_view>(1); },
       {K::missingData, "nothing", 1, "std::string_view", "text", binary}},
      {"text as uuid text",
       [&] { row.get<UUIDText>(0); },
       {K::typeMismatch, "label", 0, "vorantide::platform::pg::UUIDText", "text", binary}},
      {"NULL as uuid text",
       [&] { row.get<UUIDText>(1); },
       {K::missingData, "nothing", 1, "vorantide::platform::pg::UUIDText", "text", binary}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.decode();
      // Reached only if the decoding didn't throw. An exception of another type isn't caught here
      // and fails the test through the framework.
      ADD_FAILURE() << "decoded";
    } catch (const RowDecodingError& e) {
      EXPECT_EQ(e, c.expected);
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
}

TEST_F(PgValuesPgTest, ServerErrorsCarryTheirCodeButNoValues) {
  // An ordinary table rather than a temporary one, so either of the pool's two connections can see
  // it.
  query("CREATE TABLE items (id int PRIMARY KEY, secret text)");
  // Takes id 1, which the duplicate key case then collides with.
  query("INSERT INTO items VALUES ($1, $2)", 1, "hunter2-in-a-row");
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string_view sqlState;
    std::string_view value; // what the text must not show
  };
  // The explicit length 12 is 6 + 1 + 5, which keeps the NUL and what follows it in the string.
  // 2147483648 is one more than the largest int4.
  const Case cases[] = {
      // The NUL byte is refused rather than cutting the value short.
      {"NUL in text", [&] { query("INSERT INTO items VALUES (2, $1)", std::string("before\0after", 12)); },
       sqlstate::characterNotInRepertoire, "after"},
      {"duplicate key", [&] { query("INSERT INTO items VALUES ($1, $2)", 1, "hunter2-in-a-row"); },
       sqlstate::uniqueViolation, "hunter2"},
      {"bad input", [&] { query("SELECT $1::text::uuid", "hunter2-in-a-row"); }, "22P02", "hunter2"},
      // Here the server quotes the input at the start of its message.
      {"number out of range", [&] { query("SELECT $1::text::int4", "2147483648"); }, "22003", "2147483648"},
      {"NULL in NOT NULL", [&] { query("INSERT INTO items VALUES ($1, 'hunter2-in-a-row')", std::optional<int>{}); },
       sqlstate::notNullViolation, "hunter2"},
      {"no such table", [&] { query("SELECT * FROM nowhere WHERE x = $1", "hunter2-in-a-row"); },
       sqlstate::undefinedTable, "hunter2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.run();
      ADD_FAILURE() << "succeeded";
    } catch (const ServerError& e) {
      EXPECT_EQ(e.sqlState(), c.sqlState);
      EXPECT_EQ(e.severity(), "ERROR");
      const std::string text = e.what();
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
      // The messages can end up in logs, so a value sent as a parameter or stored in a row must
      // not appear in them.
      EXPECT_EQ(text.find(c.value), std::string::npos) << text;
      EXPECT_EQ(text.find("Key ("), std::string::npos) << text; // the DETAIL line
      EXPECT_NE(text.find("(SQLSTATE " + std::string(c.sqlState) + ")"), std::string::npos) << text;
    }
  }
  // Nothing of the failed statements stuck, and the connections still serve.
  EXPECT_EQ(query("SELECT count(*) FROM items").front().get<std::int64_t>(0), 1);
}

TEST_F(PgValuesPgTest, ResultMetadata) {
  query("CREATE TABLE counted (n int)");
  // The parameter is the upper bound of the series, so 3 inserts the rows 1, 2 and 3.
  auto inserted = query("INSERT INTO counted SELECT generate_series(1, $1)", 3);
  EXPECT_EQ(inserted.affectedRows(), 3);
  // In an INSERT tag the row count is the last number, and the 0 before it is a fixed field.
  EXPECT_EQ(inserted.commandTag(), "INSERT 0 3");
  // Affected rows aren't returned rows: without a RETURNING clause the result has none.
  EXPECT_TRUE(inserted.empty());
  auto rows = query("SELECT n, n * 2 AS twice FROM counted ORDER BY n");
  EXPECT_EQ(rows.columnCount(), 2);
  EXPECT_EQ(rows.columnName(1), "twice");
  EXPECT_EQ(rows.columnType(0), oid::int4);
  std::vector<int> seen;
  for (auto row : rows) seen.push_back(row.get<std::int32_t>("twice"));
  EXPECT_EQ(seen, (std::vector<int>{2, 4, 6}));
}

} // namespace
} // namespace vorantide::platform::pg
