#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "service/host/config.hpp"

namespace teskal::service {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("config-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(std::string_view text) { std::ofstream(dir_ / "service.json") << text; }
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, NoFileAndEmptyObjectGiveDefaults) {
  for (bool with_file : {false, true}) {
    if (with_file) write("{}");
    auto c = load_config(dir_);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->trusted_publisher, kDefaultTrustedPublisher);
    EXPECT_EQ(c->trusted_publisher.size(), 57u);
    EXPECT_EQ(*c->ui_install_dir, dir_);
    EXPECT_EQ(c->wintun_dll, dir_ / "wintun.dll");
    EXPECT_EQ(c->adapter_name, "TESKAL");
    EXPECT_TRUE(c->directory_trust_keys.empty());
    EXPECT_FALSE(c->dev_allow_unsigned);
  }
}

TEST_F(ConfigTest, PathsResolveAgainstTheExecutableDirectory) {
  write(R"({"wintun_dll":"lib/wintun.so","ui_install_dir":null,"directory_trust_keys":["a","b"]})");
  auto c = load_config(dir_);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->wintun_dll, dir_ / "lib/wintun.so");
  EXPECT_EQ(*c->ui_install_dir, dir_);
  EXPECT_EQ(c->directory_trust_keys, (std::vector<std::string>{"a", "b"}));
  write(R"({"wintun_dll":"/opt/w/wintun.so","ui_install_dir":"ui"})");
  c = load_config(dir_);
  EXPECT_EQ(c->wintun_dll, "/opt/w/wintun.so");
  EXPECT_EQ(*c->ui_install_dir, dir_ / "ui");
}

TEST_F(ConfigTest, RefusesBadFiles) {
  struct Case {
    std::string_view text;
    std::string_view expect;  // part of the display text
  } cases[] = {
      {"", "parsing "},
      {"  \n", "EOF while parsing a value"},
      {R"({"adapter_name":"a","adapter_name":"b"})", "duplicate field `adapter_name`"},
      {R"({"colour":1})",
       "unknown field `colour`, expected one of `trusted_publisher`, `ui_install_dir`, `wintun_dll`, `adapter_name`, "
       "`directory_trust_keys`, `dev_allow_unsigned`"},
      {R"({"dev_allow_unsigned":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"adapter_name":"a",})", "parsing "},
      {R"({} {})", "parsing "},
      {R"([])", "expected struct ServiceConfig"},
      {R"({"trusted_publisher":"\u00a0"})", "no trusted publisher configured; refusing to accept any caller"},
      {R"({"trusted_publisher":" \u3000\u2028\u0085\t"})", "no trusted publisher configured; refusing to accept any caller"},
      {R"({"trusted_publisher":"   "})", "no trusted publisher configured; refusing to accept any caller"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto r = load_config(dir_);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().display().find(c.expect), std::string::npos) << c.text << " gave " << r.error().display();
    if (c.expect.starts_with("parsing") || c.expect.find('`') != std::string_view::npos) {
      EXPECT_TRUE(r.error().display().starts_with("parsing " + (dir_ / "service.json").string() + ": "));
    }
  }
  EXPECT_TRUE(load_config(dir_).error().display().find("line 1 column") == std::string::npos);  // no-publisher
  write("{\n  \"dev_allow_unsigned\": 5\n}");
  EXPECT_NE(load_config(dir_).error().display().find("at line 2 column"), std::string::npos);
}

TEST_F(ConfigTest, BlankPublisherAllowedOnlyForUnsignedDevelopment) {
  write(R"({"trusted_publisher":"  ","dev_allow_unsigned":true})");
  auto c = load_config(dir_);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->trusted_publisher, "  ");
}

TEST_F(ConfigTest, UnreadableFileIsAnIoError) {
  if (::geteuid() == 0) {
    // root reads anything; a directory in place of the file still cannot be read.
    std::filesystem::create_directories(dir_ / "service.json");
  } else {
    write("{}");
    ::chmod((dir_ / "service.json").c_str(), 0);
  }
  auto r = load_config(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().display().starts_with("reading " + (dir_ / "service.json").string() + ": "));
}

}  // namespace
}  // namespace teskal::service
