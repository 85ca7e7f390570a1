#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/clock.hpp"
#include "platform/base/process.hpp"
#include "service/directory/envelope.hpp"
#include "tools/dirsign/dirsign.hpp"

namespace teskal::tools::dirsign {
namespace {

namespace fsys = std::filesystem;

TEST(Dirsign, CommandLineMakesAnEnvelopeTheServiceAccepts) {
  auto dir = fsys::temp_directory_path() / ("teskal-dirsign-" + std::to_string(::getpid()));
  fsys::create_directories(dir);
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), TESKAL_DIRSIGN);
    auto r = platform::run_process(args);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : platform::ProcessResult{};
  };
  auto keygen = run({"keygen", (dir / "seed").string()});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.output;
  EXPECT_EQ(fsys::status(dir / "seed").permissions() & fsys::perms::group_all, fsys::perms::none);
  auto trust_key = service::directory::parse_trust_key(keygen.output);
  ASSERT_TRUE(trust_key.ok()) << trust_key.error();
  EXPECT_EQ(run({"pubkey", (dir / "seed").string()}).output, keygen.output);

  // An issuer key without key_id gets the SHA-256 of its bytes ("pk" here).
  std::ofstream(dir / "desc.json") << R"({"serial": 3, "expires_in": 600,
    "relays": [{"id": "se-got-001", "country": "se", "city": "got", "hosting": "cloud_vm", "weight": 1,
                "endpoints": [{"transport": "masque_h2", "host": "relay.example", "port": 443}]}],
    "issuer_keys": [{"public_key": "cGs=", "not_after_in": 60, "class": "standard"}]})";
  auto signed_run = run({"sign", (dir / "seed").string(), (dir / "desc.json").string(), "--out", (dir / "env.json").string()});
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.output;
  std::ifstream in(dir / "env.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto bad = run({"sign", (dir / "seed").string(), (dir / "env.json").string()});
  fsys::remove_all(dir);

  auto env = service::directory::read_signed(std::string_view(text));
  ASSERT_TRUE(env.ok()) << env.error().to_string();
  auto now = system_clock()->now_unix();
  auto d = service::directory::verify_envelope(service::directory::TrustStore({*trust_key}), *env, now, 0);
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ(d->serial, 3u);
  EXPECT_GT(d->expires_at, now);
  ASSERT_EQ(d->issuer_keys.size(), 1u);
  EXPECT_EQ(d->issuer_keys[0].key_id, "eb3102a6cb586765d01fad324523ec0bc67b9efd6a2d9589c135adfedf7922cc");
  EXPECT_EQ(d->relays.at(0).endpoints.at(0).host, "relay.example");
  // An envelope is no description: refused with a message, exit status 1.
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.output.find("serial is required"), std::string::npos) << bad.output;
}

}  // namespace
}  // namespace teskal::tools::dirsign
