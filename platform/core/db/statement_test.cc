/*
 * Tests the statement builder first on its text and values alone, then by running statements
 * against a database engine. The text cases are a table of builder functions, each run for both
 * dialects and compared with one expected text. The engine tests share a fixture that declares two
 * tables before each test and a helper that reads the first column of a query as strings. Within
 * an engine test the steps depend on each other: later expectations count on the rows that earlier
 * updates and deletes left behind.
 */
#include "platform/core/db/statement.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/core/db/sql_text.h"
#include "platform/core/testing/database_fixture.h"

namespace yv::db {
namespace {

TEST(StatementTextTest, QuotesEveryNameAndBindsEveryValue) {
  const std::vector<std::string> cols{"a", "b"};
  struct Case {
    const char* label;
    // A function rather than a finished Statement, because the dialect is fixed at construction
    // and decides the quoting of each name added.
    std::function<Statement(Dialect)> build;
    const char* sqlite;  // the MySQL text is the same with ` for "
    size_t args;
  };
  const Case cases[] = {
      {"select", [&](Dialect d) { return Select(d, "t", cols); }, R"(SELECT "a","b" FROM "t")", 0},
      {"conditions joined by AND",
       [&](Dialect d) { return Select(d, "t", cols).Where("a", 1).Where("b", ">=", 2).Where("a", "!=", 3); },
       R"(SELECT "a","b" FROM "t" WHERE "a"=? AND "b">=? AND "a"!=?)", 3},
      {"IN list", [&](Dialect d) { return Select(d, "t", cols).WhereIn("a", cols); },
       R"(SELECT "a","b" FROM "t" WHERE "a" IN (?,?))", 2},
      {"empty IN list matches nothing",
       [&](Dialect d) { return Select(d, "t", cols).Where("b", 1).WhereIn("a", std::vector<std::string>{}); },
       R"(SELECT "a","b" FROM "t" WHERE "b"=? AND 1=0)", 1},
      {"order and page",
       [&](Dialect d) { return Select(d, "t", cols).OrderBy("a").OrderBy("b", SortOrder::kDescending).Limit(10, 20); },
       R"(SELECT "a","b" FROM "t" ORDER BY "a","b" DESC LIMIT ? OFFSET ?)", 2},
      {"limit without offset", [&](Dialect d) { return Select(d, "t", cols).Limit(1); },
       R"(SELECT "a","b" FROM "t" LIMIT ?)", 1},
      {"count by",
       [&](Dialect d) {
         // A span over the first element only, so that the query selects just the column it groups
         // by.
         return Select(d, "t", {&cols[0], 1}).Where("b", 1).CountBy("a");
       },
       R"(SELECT "a",COUNT(*) FROM "t" WHERE "b"=? GROUP BY "a")", 1},
      {"join with qualified names",
       [&](Dialect d) {
         const std::vector<std::string> qualified{"t.a"};
         // `qualified` ends with the lambda. The returned statement outlives it because it holds
         // the quoted text and not the span.
         return Select(d, "t", qualified).Join("u", "t.a", "u.a").Where("u.b", 1);
       },
       R"(SELECT "t"."a" FROM "t" JOIN "u" ON "t"."a"="u"."a" WHERE "u"."b"=?)", 1},
      {"update", [&](Dialect d) { return Update(d, "t").Set("a", 1).Set("b", 2).Where("a", 3); },
       R"(UPDATE "t" SET "a"=?,"b"=? WHERE "a"=?)", 3},
      {"delete of rows by key",
       [&](Dialect d) {
         // Four values over two columns make two groups, one per row.
         return Delete(d, "t").WhereAnyRow(cols, {1, 2, 3, 4});
       },
       R"(DELETE FROM "t" WHERE (("a"=? AND "b"=?) OR ("a"=? AND "b"=?)))", 4},
      {"delete of no row by key", [&](Dialect d) { return Delete(d, "t").WhereAnyRow(cols, {}); },
       R"(DELETE FROM "t" WHERE 1=0)", 0},
      {"IN a select",
       [&](Dialect d) {
         return Delete(d, "t").WhereIn("a", Select(d, "u", {&cols[0], 1}).Where("b", 1)).Where("b", 2);
       },
       R"(DELETE FROM "t" WHERE "a" IN (SELECT "a" FROM "u" WHERE "b"=?) AND "b"=?)", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.build(Dialect::kSqlite).sql(), c.sqlite) << c.label;
    std::string mysql = c.sqlite;
    // Works because the expected texts use the double quote for identifiers only.
    for (char& ch : mysql) {
      if (ch == '"') ch = '`';
    }
    EXPECT_EQ(c.build(Dialect::kMysql).sql(), mysql) << c.label;
    // Only the number of values is compared here; their order is the subject of the next test.
    EXPECT_EQ(c.build(Dialect::kSqlite).args().size(), c.args) << c.label;
  }
}

// Where is called before Set on purpose: the values must follow the placeholders in the text, not
// the order of the calls.
TEST(StatementTextTest, UpdateBindsItsValuesBeforeItsConditions) {
  const Params args = Update(Dialect::kSqlite, "t").Where("a", 3).Set("b", 2).args();
  ASSERT_EQ(args.size(), 2u);
  // The int literals are stored as int64_t; std::get would throw for another alternative.
  EXPECT_EQ(std::get<int64_t>(args[0].value), 2);
  EXPECT_EQ(std::get<int64_t>(args[1].value), 3);
}

// The statements against both engines: rows written in several statements, read back, changed and deleted.
class StatementTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base class returns from its own SetUp only, so without this check the tables
    // would still be synced.
    if (IsSkipped()) return;
    // Items are keyed by owner and name together, which gives WhereAnyRow a key of two columns. An
    // owner has at most one group, so the join cannot multiply item rows.
    const TableDef tables[] = {
        {"item", {Varchar("owner"), Varchar("name"), IntColumn("n")}, {"owner", "name"}, {}},
        {"owner_group", {Varchar("owner"), Varchar("grp")}, {"owner"}, {}},
    };
    ASSERT_TRUE(SyncTables(tables).ok());
  }

  Dialect dialect() { return engine().dialect(); }

  // Reads column 0, so callers select the name first. A failed query is recorded as a test failure
  // here and yields an empty list, which lets the caller's comparison go on.
  std::vector<std::string> Names(const Statement& select) {
    Result<std::vector<std::string>> names =
        select.Read<std::string>(engine(), [](const Row& row) { return row.String(0); });
    EXPECT_TRUE(names.ok()) << names.status().message();
    return names.ok() ? *names : std::vector<std::string>{};
  }

  const std::vector<std::string> columns_{"owner", "name", "n"};
};

TEST_P(StatementTest, WritesReadsChangesAndDeletes) {
  // More rows than one statement carries.
  const size_t rows = RowsPerStatement(columns_.size()) * 2 + 7;
  Params values;
  for (size_t i = 0; i < rows; ++i) {
    // Even numbers belong to u1 and odd ones to u2: i = 4 gives u1, n1004, 4. Starting at 1000
    // keeps the names at four digits for i below 9000, so there they sort like their numbers.
    values.insert(values.end(), {i % 2 == 0 ? "u1" : "u2", "n" + std::to_string(1000 + i), static_cast<int64_t>(i)});
  }
  ASSERT_TRUE(InsertRows(engine(), "item", columns_, values).ok());
  // No values means no statement, and that counts as success.
  ASSERT_TRUE(InsertRows(engine(), "item", columns_, {}).ok());
  const Params groups{"u1", "g1", "u2", "g2"};
  ASSERT_TRUE(InsertRows(engine(), "owner_group", std::vector<std::string>{"owner", "grp"}, groups).ok());

  Result<Rows> counts =
      Select(dialect(), "item", std::vector<std::string>{"owner"}).CountBy("owner").OrderBy("owner").Query(engine());
  ASSERT_TRUE(counts.ok()) << counts.status().message();
  ASSERT_EQ(counts->size(), 2u);
  // The sum shows that the batches together wrote each row once. The total is odd, so the two
  // owners' counts differ by one.
  EXPECT_EQ((*counts)[0].Int(1) + (*counts)[1].Int(1), static_cast<int64_t>(rows));

  const std::vector<std::string> name{"name"};
  // u1 holds the even numbers, and those below 6 are 4, 2 and 0 in descending order.
  EXPECT_EQ(
      Names(
          Select(dialect(), "item", name).Where("owner", "u1").Where("n", "<", 6).OrderBy("n", SortOrder::kDescending)),
      (std::vector<std::string>{"n1004", "n1002", "n1000"}));
  // u2 starts with 1, 3, 5; the offset skips 1 and the limit takes the next two.
  EXPECT_EQ(Names(Select(dialect(), "item", name).Where("owner", "u2").OrderBy("n").Limit(2, 1)),
            (std::vector<std::string>{"n1003", "n1005"}));
  const std::vector<std::string> picked{"n1001", "n1002", "missing"};
  EXPECT_EQ(Names(Select(dialect(), "item", name).WhereIn("name", picked).OrderBy("name")),
            (std::vector<std::string>{"n1001", "n1002"}));
  EXPECT_TRUE(Names(Select(dialect(), "item", name).WhereIn("name", std::vector<std::string>{})).empty());
  const std::vector<std::string> joined{"item.name"};
  // Group g2 leads to u2, whose numbers up to 3 are 1 and 3. Both tables have an "owner" column,
  // so the join must name the tables.
  EXPECT_EQ(Names(Select(dialect(), "item", joined)
                      .Join("owner_group", "item.owner", "owner_group.owner")
                      .Where("owner_group.grp", "g2")
                      .Where("item.n", "<=", 3)
                      .OrderBy("item.n")),
            (std::vector<std::string>{"n1001", "n1003"}));

  // Matches the numbers 0 and 2 of u1. No row was inserted with -1, so the query below finds
  // exactly the changed ones.
  Result<int64_t> changed =
      Update(dialect(), "item").Set("n", -1).Where("owner", "u1").Where("n", "<", 4).Exec(engine());
  ASSERT_TRUE(changed.ok()) << changed.status().message();
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(Names(Select(dialect(), "item", name).Where("n", -1).OrderBy("name")),
            (std::vector<std::string>{"n1000", "n1002"}));

  // Three pairs are asked for, but n1001 belongs to u2, so the pair u1, n1001 matches nothing. Two
  // deletions prove that the columns are compared as pairs and not one by one.
  Result<int64_t> deleted =
      Delete(dialect(), "item")
          .WhereAnyRow(std::vector<std::string>{"owner", "name"}, {"u1", "n1000", "u2", "n1001", "u1", "n1001"})
          .Exec(engine());
  ASSERT_TRUE(deleted.ok()) << deleted.status().message();
  EXPECT_EQ(*deleted, 2);
  const Statement of_g2 = Select(dialect(), "owner_group", std::vector<std::string>{"owner"}).Where("grp", "g2");
  ASSERT_TRUE(Delete(dialect(), "item").WhereIn("owner", of_g2).Where("n", ">", 10).Run(engine()).ok());
  // n1001 went with the pairs above and the numbers over 10 with the sub-select, which leaves 3,
  // 5, 7 and 9.
  EXPECT_EQ(Names(Select(dialect(), "item", name).Where("owner", "u2").OrderBy("n")),
            (std::vector<std::string>{"n1003", "n1005", "n1007", "n1009"}));
}

TEST_P(StatementTest, ReadAnswersTheFirstRowThatDoesNotRead) {
  ASSERT_TRUE(InsertRows(engine(), "item", columns_, {"u1", "a", 1, "u1", "b", 2, "u1", "c", 3}).ok());
  const Statement all = Select(dialect(), "item", columns_).OrderBy("n");
  // The explicit return type sends ReadRows down its branch for Result values; the plain lambda
  // further down takes the other branch.
  Result<std::vector<int64_t>> read = all.Read<int64_t>(engine(), [](const Row& row) -> Result<int64_t> {
    if (row.Int(2) == 2) return Status::InvalidArgument("row b");
    return row.Int(2);
  });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.status().message(), "row b");
  // Without the table the query itself fails, and Read must pass that error on before any row is
  // read.
  ASSERT_TRUE(DropTable("item").ok());
  EXPECT_FALSE(all.Read<int64_t>(engine(), [](const Row& row) { return row.Int(2); }).ok());
  EXPECT_FALSE(InsertRows(engine(), "item", columns_, {"u1", "a", 1}).ok());
}

// A TEST_P body runs only once its suite is instantiated, so the engine tests depend on this line.
YV_INSTANTIATE_DATABASE_TEST(StatementTest);

}  // namespace
}  // namespace yv::db
