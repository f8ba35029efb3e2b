/*
 * Checks the text, search and copying rules of error chains, then both forms of Result. Chains are
 * built innermost first with Wrap and compared through Text, while Find and Has are tested on
 * links below the outermost. The Result test covers a value, an error and the empty success.
 */
#include "internal/errors/error.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/errors/result.h"

namespace errors {
namespace {

TEST(ErrorTest, ChainTextIsOutermostFirst) {
  Error e = Wrap(Wrap(Error::New("no such file"), "read a.yml"), "load base config");
  EXPECT_EQ("load base config: read a.yml: no such file", e.Text());
  EXPECT_EQ("load base config", e.Message());
  ASSERT_NE(nullptr, e.Cause());
  EXPECT_EQ("read a.yml: no such file", e.Cause()->Text());
  EXPECT_EQ(nullptr, Error::New("x").Cause());
}

TEST(ErrorTest, KindIsFoundAnywhereInTheChain) {
  Error nf = Wrap(Wrap(Error::NotFound(), "find tenant"), "seed owner");
  EXPECT_TRUE(nf.IsNotFound());
  EXPECT_EQ("seed owner: find tenant: record not found", nf.Text());
  // The text matches NotFound's, but the kind is kGeneric: the test goes by kind, never by
  // message.
  EXPECT_FALSE(Wrap(Error::New("record not found"), "x").IsNotFound());

  Error db = Wrap(Error::Of(Kind::kDatabase, "Duplicate entry", 1062), "create");
  ASSERT_NE(nullptr, db.Find(Kind::kDatabase));
  EXPECT_EQ(1062, db.Find(Kind::kDatabase)->Number());
  EXPECT_FALSE(db.IsNotFound());
}

TEST(ErrorTest, AlsoNamesALaterFailureAtTheEnd) {
  Error body = Wrap(Error::Of(Kind::kDatabase, "Duplicate entry", 1062), "create");
  Error later = Wrap(Error::Of(Kind::kDatabase, "Lost connection", 2013), "roll back");
  Error both = Also(body, later);
  EXPECT_EQ("create: Duplicate entry; then roll back: Lost connection", both.Text());
  EXPECT_EQ("create", both.Message());
  ASSERT_NE(nullptr, both.Find(Kind::kDatabase));
  // Find gives 1062 and not 2013, because the later error is added as text only and its links are
  // not attached.
  EXPECT_EQ(1062, both.Find(Kind::kDatabase)->Number());
  // The original is unchanged.
  EXPECT_EQ("create: Duplicate entry", body.Text());
  // With no cause, the only link is also the innermost, so the note lands on its message.
  EXPECT_EQ("plain; then roll back: Lost connection", Also(Error::New("plain"), later).Text());
}

// Both returns rely on Result's implicit constructors: 4 gives the value 2, 3 gives the error.
Result<int> half(int n) {
  if (n % 2 != 0) return Error::New("odd number");
  return n / 2;
}

TEST(ResultTest, HoldsValueOrError) {
  auto ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(2, *ok);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ("odd number", bad.error().Text());

  Result<std::string> s = std::string("text");
  EXPECT_EQ(4u, s->size());

  // A default-constructed Result<> counts as success.
  Result<> done;
  EXPECT_TRUE(done);
  Result<> failed = Error::New("failed");
  EXPECT_FALSE(failed);
  EXPECT_EQ("failed", failed.error().Text());
}

}  // namespace
}  // namespace errors
