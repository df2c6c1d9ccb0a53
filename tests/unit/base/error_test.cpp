/*
 * Exercises errors as values that carry a text, an optional typed payload and a list of causes,
 * and Result with its propagation macros. Is looks for a particular error by identity and As for a
 * payload by type; both search through the causes, so wrapping must keep those reachable while it
 * extends the text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace ferrovane::base {
namespace {

struct CodePayload {
  int code;
};
struct OtherPayload {
  std::string why;
};

// Each Error::New makes its own identity: copies of this object match it, another error with the
// same text does not.
const Error kSentinel = Error::New("sentinel");

TEST(Error, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_TRUE(none.Causes().empty());
  EXPECT_EQ(As<CodePayload>(none), nullptr);
  EXPECT_FALSE(Is(none, kSentinel));
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error same_text = Error::New("sentinel");
  EXPECT_FALSE(Is(same_text, kSentinel));
  EXPECT_TRUE(Is(kSentinel, kSentinel));
  Error copy = kSentinel;
  EXPECT_TRUE(Is(copy, kSentinel));
}

TEST(Error, WrapWithTwoCausesKeepsBothReachable) {
  Error typed = Error::WithPayload("talk failed", CodePayload{119});
  // Only arguments passed through W become causes. The plain error adds its text alone, which is
  // why three errors leave two causes.
  Error both =
      Errorf("first {}; second {}; text only {}", W(kSentinel), W(typed), Error::New("plain"));
  EXPECT_EQ(both.Text(), "first sentinel; second talk failed; text only plain");
  ASSERT_EQ(both.Causes().size(), 2u);
  EXPECT_TRUE(Is(both, kSentinel));
  ASSERT_NE(As<CodePayload>(both), nullptr);
  EXPECT_EQ(As<CodePayload>(both)->code, 119);

  // Each Wrap puts its text and a colon in front, so the outermost comes first.
  Error outer = Wrap(Wrap(both, "inner"), "outer");
  EXPECT_EQ(outer.Text(), "outer: inner: first sentinel; second talk failed; text only plain");
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_EQ(As<CodePayload>(outer)->code, 119);
}

TEST(Error, AsFindsFirstPayloadDepthFirst) {
  Error deep = Wrap(Error::WithPayload("deep", CodePayload{1}), "mid");
  Error shallow = Error::WithPayload("shallow", CodePayload{2});
  // The first cause's subtree is searched completely before the second cause.
  Error e = Errorf("{} {}", W(deep), W(shallow));
  // The payload with code 1 lies one level deeper than code 2 but under the first cause, so it is
  // found first.
  EXPECT_EQ(As<CodePayload>(e)->code, 1);
  // A payload on the error itself wins over those of its causes.
  Error top = Error::WithPayload("top", CodePayload{3}, {e});
  EXPECT_EQ(As<CodePayload>(top)->code, 3);
  // Other payload types are not confused with it.
  EXPECT_EQ(As<OtherPayload>(top), nullptr);
  Error mixed = Error::WithPayload("o", OtherPayload{"x"}, {top});
  EXPECT_EQ(As<OtherPayload>(mixed)->why, "x");
  EXPECT_EQ(As<CodePayload>(mixed)->code, 3);
}

TEST(Error, EmptyWrappedCauseIsNotKept) {
  // The empty error formats as nothing, which leaves the trailing blank in the text.
  Error e = Errorf("x {}", W(Error()));
  EXPECT_EQ(e.Text(), "x ");
  EXPECT_TRUE(e.Causes().empty());
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("odd {}", v);
  return v / 2;
}

// The first step adds "half" to an error, the second passes it on unchanged. out is written only
// when both succeed.
Error Chain(int v, int* out) {
  FV_ASSIGN_OR_WRAP(int h, Half(v), "half");
  FV_ASSIGN_OR_RETURN(int q, Half(h));
  *out = q;
  return {};
}

TEST(Result, PropagationMacros) {
  int out = 0;
  // 8 becomes 4 and then 2. 3 fails in the first step and gets the prefix; 6 becomes 3 and fails
  // in the second, without it.
  EXPECT_FALSE(Chain(8, &out));
  EXPECT_EQ(out, 2);
  EXPECT_EQ(Chain(3, &out).Text(), "half: odd 3");
  EXPECT_EQ(Chain(6, &out).Text(), "odd 3");
  Result<std::string> r = std::string("v");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "v");
  EXPECT_EQ(Result<int>(Error::New("e")).value_or(7), 7);
}

}  // namespace
}  // namespace ferrovane::base
