#pragma once
// Matching a remote call's outcome by the kind of its failure.
//
//   ASSERT_THAT(reply, FailsWith<RemoteError::TimedOut>());
//   EXPECT_EQ(reply.error().as<RemoteError::Server>().status, 503);
//
// A success, or a failure of another kind, fails the assertion and prints what the
// call returned.

#include <ostream>
#include <string>

#include <gmock/gmock.h>

#include "remote/error.hpp"

namespace tarnwick {

// Lets GoogleTest print a result as what it means rather than as raw bytes.
template <class T>
void PrintTo(const remote::Result<T>& result, std::ostream* os) {
  *os << (result ? std::string("a success") : "a failure: " + result.error().describe());
}

}  // namespace tarnwick

namespace tarnwick::testing {

template <class Kind>
class FailsWithMatcher {
 public:
  template <class T>
  bool MatchAndExplain(const remote::Result<T>& result, ::testing::MatchResultListener* /*listener*/) const {
    return !result && result.error().template is<Kind>();
  }
  void DescribeTo(std::ostream* os) const { *os << "fails with " << kind_name(); }
  void DescribeNegationTo(std::ostream* os) const { *os << "does not fail with " << kind_name(); }

 private:
  // "Transport", from describe()'s "Transport: <text>".
  static std::string kind_name() {
    const std::string described = remote::RemoteError{Kind{}}.describe();
    return described.substr(0, described.find(':'));
  }
};

template <class Kind>
::testing::PolymorphicMatcher<FailsWithMatcher<Kind>> FailsWith() {
  return ::testing::MakePolymorphicMatcher(FailsWithMatcher<Kind>{});
}

}  // namespace tarnwick::testing
