#include "core/vault_instances.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::finder {
namespace vault_instances_test {

using Roots = std::vector<protocol::FileManagerRoot>;
using Owing = std::set<std::string>;

TEST(VaultInstances, ANewInstanceOwesARefreshUntilItsStreamReports) {
  VaultInstances vaults;
  EXPECT_EQ(vaults.note({{"v1", "/a"}, {"v2", "/b"}}), Owing{}) << "new roots: Finder shows nothing of them yet";
  EXPECT_EQ(vaults.note({{"v1", "/a"}, {"v2", "/b"}}), Owing{});
  EXPECT_EQ(vaults.note({{"v1-new", "/a"}, {"v2", "/b"}}), Owing{"v1-new"});
  EXPECT_EQ(vaults.note({{"v1-new", "/a"}, {"v2", "/b"}}), Owing{"v1-new"}) << "its stream did not open";
  vaults.paid("/b", "v2");
  vaults.paid("/a", "v1");  // the old instance's stream: what changes until the new one opens is missed
  EXPECT_EQ(vaults.note({{"v1-new", "/a"}, {"v2", "/b"}}), Owing{"v1-new"});
  vaults.paid("/a", "v1-new");
  EXPECT_EQ(vaults.note({{"v1-new", "/a"}, {"v2", "/b"}}), Owing{});
}

// The roots were asked while the vault was closed: reopened, it is still told from a new one.
TEST(VaultInstances, AVaultClosedAndReopenedBetweenTwoListsOwesARefresh) {
  VaultInstances vaults;
  (void)vaults.note({{"v1", "/a"}, {"v2", "/b"}});
  EXPECT_EQ(vaults.note({{"v2", "/b"}}), Owing{});
  EXPECT_EQ(vaults.note({{"v1-reopened", "/a"}, {"v2", "/b"}}), Owing{"v1-reopened"});
  EXPECT_EQ(vaults.remembered(), 0u);
}

TEST(VaultInstances, TheFirstOfTwoVaultsAtOneRootCounts) {
  VaultInstances vaults;
  (void)vaults.note({{"v1", "/a"}});
  EXPECT_EQ(vaults.note({{"v1", "/a"}, {"v9", "/a"}}), Owing{});
  EXPECT_EQ(vaults.size(), 1u);
}

// Roots come and go by the tens of thousands; what is kept is the last list only.
TEST(VaultInstances, KeepOnlyTheLastListsRoots) {
  VaultInstances vaults;
  for (int reply = 0; reply < 10; ++reply) {
    Roots roots{{"v-main", "/main"}};
    for (int i = 0; i < 30'000; ++i) {
      roots.push_back({"v" + std::to_string(reply) + "-" + std::to_string(i),
                       "/churn/" + std::to_string(reply) + "/" + std::to_string(i)});
    }
    (void)vaults.note(roots);
    EXPECT_EQ(vaults.size(), 30'001u);
    (void)vaults.note({{"v-main", "/main"}});
    EXPECT_EQ(vaults.size(), 1u);
    EXPECT_EQ(vaults.remembered(), VaultInstances::kRememberedGone);
  }
  // Past what is remembered, a root listed again is as new, whatever its instance.
  EXPECT_EQ(vaults.note({{"v-main", "/main"}, {"v0-0-reopened", "/churn/0/0"}}), Owing{});
}

}  // namespace vault_instances_test
}  // namespace tarnwick::finder
