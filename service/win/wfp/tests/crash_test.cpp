// A service that dies (SIGKILL) with a plan in force: what the next process finds.

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "platform/wfp/classify.hpp"
#include "platform/wfp/tests/child.hpp"
#include "platform/wfp/tests/temp_root.hpp"
#include "service/win/wfp/tests/plans.hpp"
#include "service/win/wfp/wfp_txn.hpp"

namespace teskal::service::win::wfp {
namespace {

namespace pf = teskal::platform;

bool present() {
  auto r = filters_present();
  EXPECT_TRUE(r);
  return r && *r;
}

// Web traffic outside the tunnel.
pf::wfp::Verdict web() {
  pf::wfp::Connection c;
  c.local_interface = 5;
  c.protocol = 6;
  c.remote = *IpAddr::parse("93.184.216.34");
  c.remote_port = 443;
  auto d = pf::wfp::classify(c);
  EXPECT_TRUE(d);
  return d ? d->verdict : pf::wfp::Verdict::Permit;
}

auto plan_of(bool persistent) {
  return testing::full_plan(testing::PlanInput{
      100, {RelayTarget{51820, 51820, *IpAddr::parse("192.0.2.10"), 1}}, false, persistent});
}

TEST(Crash, PersistentPlanOutlivesTheProcessUntilRecovered) {
  pf::testing::TempRoot root;
  ASSERT_TRUE(pf::testing::run_and_kill([] {
    static WfpTxn fw;  // never dropped: the process dies holding it
    return fw.apply_plan(plan_of(true)).ok();
  }));
  EXPECT_TRUE(present());
  EXPECT_EQ(web(), pf::wfp::Verdict::Block);
  EXPECT_EQ(testing::installed().size(), plan_of(true).filters.size());

  ASSERT_TRUE(recover());
  EXPECT_FALSE(present());
  EXPECT_EQ(web(), pf::wfp::Verdict::Permit);
  auto stored = fs::read_file(root.path() / "wfp" / "state.json", 1 << 20);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("\"providers\":[{"), std::string::npos) << "the provider is gone too";
}

TEST(Crash, DynamicPlanDiesWithTheProcess) {
  pf::testing::TempRoot root;
  bool seen_alive = false;
  ASSERT_TRUE(pf::testing::run_and_kill(
      [] {
        static WfpTxn fw;
        return fw.apply_plan(plan_of(false)).ok();
      },
      [&] { seen_alive = present() && web() == pf::wfp::Verdict::Block; }));
  EXPECT_TRUE(seen_alive) << "in force for everyone while its process lives";
  EXPECT_FALSE(present());
  EXPECT_EQ(web(), pf::wfp::Verdict::Permit);
}

}  // namespace
}  // namespace teskal::service::win::wfp
