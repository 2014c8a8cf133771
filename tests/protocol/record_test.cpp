#include "protocol/detail/record.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace tarnwick::protocol::detail {
namespace record_test {

namespace json = boost::json;

// A record remembers every key it has read, however many: each one is known to
// no_other_keys(), and the key that no read named is the one reported.
TEST(Record, KnowsEveryKeyItReadHoweverMany) {
  for (const std::size_t count : {1U, 8U, 9U, 40U}) {
    std::vector<std::string> keys;
    json::object object;
    for (std::size_t i = 0; i < count; ++i) {
      keys.push_back("k" + std::to_string(i));
      object[keys.back()] = i;
    }
    for (const bool extra : {false, true}) {
      json::value value = object;
      if (extra) value.as_object()["extra"] = 1;
      const Where root;
      Record r(value, root);
      for (const std::string& key : keys) {
        std::uint64_t out = 0;
        r.u64(key, out);
      }
      r.no_other_keys();
      if (extra) {
        EXPECT_EQ(r.take_error(), R"(unknown key "extra")") << count << " keys";
      } else {
        EXPECT_TRUE(r.ok()) << count << " keys: " << r.take_error();
      }
    }
  }
}

}  // namespace record_test
}  // namespace tarnwick::protocol::detail
