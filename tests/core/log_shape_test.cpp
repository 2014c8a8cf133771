// A log message fills only the private slots it uses: the system shows "<private>" for
// every private argument of the format, so a message with one private piece must not
// go out in a format with three.

#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "hosts/recording/host.hpp"
#include "core/rules/log_shape.hpp"

namespace tarnwick::finder {
namespace log_shape_test {

using recording::RecordingHost;

TEST(LogShape, EachMessageHasTheSlotsItUsesAndReadsAsTheSystemShowsIt) {
  struct Case {
    LogMessage message;
    LogShape shape;
    std::string shown;  // as the system shows it where private data is not enabled
  };
  for (const Case& c : {
           Case{{}, {{""}, {}}, ""},
           Case{{shown("initialised without TWHandoffPath: the worker has nothing to read")},
                {{"initialised without TWHandoffPath: the worker has nothing to read"}, {}},
                "initialised without TWHandoffPath: the worker has nothing to read"},
           Case{{shown("2 vault"), shown(" roots")}, {{"2 vault roots"}, {}}, "2 vault roots"},
           Case{{shown("event stream opened for "), hidden("/Users/a/Notes")},
                {{"event stream opened for ", ""}, {"/Users/a/Notes"}},
                "event stream opened for <private>"},
           Case{{hidden("/p"), shown(" moved")}, {{"", " moved"}, {"/p"}}, "<private> moved"},
           Case{{hidden("x"), hidden("y"), shown(" z")}, {{"", " z"}, {"xy"}}, "<private> z"},
           Case{{hidden("secret-token"), shown(" then "), hidden("/p"), shown(".")},
                {{"", " then ", "."}, {"secret-token", "/p"}},
                "<private> then <private>."},
           Case{{shown("a "), hidden("1"), shown(" b "), hidden("2"), shown(" c "), hidden("3")},
                {{"a ", " b ", " c ", ""}, {"1", "2", "3"}},
                "a <private> b <private> c <private>"},
           Case{{hidden("1"), shown("a"), hidden("2"), shown("b"), hidden("3"), shown("c"), hidden("4"), shown("d")},
                {{"", "a", "b", "cd"}, {"1", "2", "34"}},
                "<private>a<private>b<private>cd"},
       }) {
    const LogShape shape = log_shape(c.message);
    EXPECT_EQ(shape.shown, c.shape.shown) << c.shown;
    EXPECT_EQ(shape.hidden, c.shape.hidden) << c.shown;
    EXPECT_EQ(redacted(shape), c.shown);

    // The recording host writes a message down as the system shows it.
    const auto host = RecordingHost::create();
    host->log(LogArea::Roots, LogLevel::Info, c.message);
    const auto logged = host->calls_named("log");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].at("message"), boost::json::value(c.shown));
  }
}

}  // namespace log_shape_test
}  // namespace tarnwick::finder
