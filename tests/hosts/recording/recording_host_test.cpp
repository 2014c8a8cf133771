// The recording host's own record, as finder-sim streams it.

#include "hosts/recording/host.hpp"

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace tarnwick::finder::recording {
namespace recording_host_test {

TEST(RecordingHostRecord, StreamingWithoutKeepingStillHandsEveryCallToTheListener) {
  auto host = RecordingHost::create();
  std::vector<std::string> streamed;
  host->set_listener(
      [&streamed](const boost::json::object& call) { streamed.push_back(boost::json::serialize(call)); });

  host->open_url("tarnwick://open-file?path=%2Fa");
  host->set_keep_record(false);
  // With the record off, this call and the next reach the listener alone: three are streamed, one
  // is kept.
  host->open_url("tarnwick://open-file?path=%2Fb");
  host->set_badge_identifier("conflict", "/v/c.md");

  // Stops the test on a wrong count, which keeps the indexing of streamed below in range.
  ASSERT_EQ(streamed.size(), 3u);
  EXPECT_EQ(streamed[1], R"({"call":"openURL","url":"tarnwick://open-file?path=%2Fb"})");
  ASSERT_EQ(host->calls().size(), 1u) << "only the call made while the record was kept";
  EXPECT_EQ(boost::json::serialize(host->calls()[0]), streamed[0]);
  // The lambda refers to streamed, which is destroyed before host because it was declared later,
  // so the listener is removed first.
  host->set_listener(nullptr);
}

}  // namespace recording_host_test
}  // namespace tarnwick::finder::recording
