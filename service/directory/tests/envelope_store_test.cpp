#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/directory/envelope.hpp"
#include "service/directory/envelope_store.hpp"

namespace teskal::service::directory {
namespace {

namespace fsys = std::filesystem;

struct TempDir {
  fsys::path path;
  TempDir() {
    path = fsys::temp_directory_path() / ("teskal-store-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(path);
    fsys::create_directories(path);
  }
  ~TempDir() { fsys::remove_all(path); }
};

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileEnvelopeStore, NothingStoredThenSaveAndLoad) {
  TempDir dir;
  FileEnvelopeStore store(dir.path / "directory.json");
  auto empty = store.load();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(*empty);

  Signed env{"0011223344556677", "eyJ9", "c2ln", "teskal/directory/v1"};
  ASSERT_TRUE(store.save(env).ok());
  EXPECT_EQ(slurp(dir.path / "directory.json"), write_signed(env));  // compact, no trailing newline
  auto back = store.load();
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, env);

  env.key_id = "8899aabbccddeeff";
  ASSERT_TRUE(store.save(env).ok());
  EXPECT_EQ(store.load()->value().key_id, "8899aabbccddeeff");
  // Only the file itself is left behind.
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir.path), fsys::directory_iterator()), 1);
}

TEST(FileEnvelopeStore, SizeLimitIsOneMebibyte) {
  TempDir dir;
  auto path = dir.path / "directory.json";
  FileEnvelopeStore store(path);
  std::string text = write_signed(Signed{"k", "p", "s", "d"});
  // JSON white space after the value is allowed, so pad to the exact size.
  std::string exact = text + std::string(kMaxStoreFile - text.size(), ' ');
  std::ofstream(path, std::ios::binary) << exact;
  auto ok = store.load();
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->value().key_id, "k");
  std::ofstream(path, std::ios::binary) << exact << ' ';
  auto big = store.load();
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().display(), "stored directory too large");
}

TEST(FileEnvelopeStore, UnreadableFilesAreErrors) {
  TempDir dir;
  auto path = dir.path / "directory.json";
  FileEnvelopeStore store(path);
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"truncated", R"({"key_id":"k","payload":"p")", "at line 1 column"},
      {"missing member", R"({"key_id":"k","payload":"p","signature":"s"})", "missing field `domain`"},
      {"empty", "", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto r = store.load();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.name << ": " << r.error().display();
  }
  fsys::remove(path);
  fsys::create_directory(path);  // a folder where the file should be
  EXPECT_FALSE(store.load().ok());
}

TEST(FileEnvelopeStore, FailedSaveLeavesNoTemporaryFile) {
  TempDir dir;
  // A non-empty folder in the file's place: the rename fails (even for root).
  auto path = dir.path / "directory.json";
  fsys::create_directories(path / "inside");
  FileEnvelopeStore store(path);
  EXPECT_FALSE(store.save(Signed{"k", "p", "s", "d"}).ok());
  EXPECT_TRUE(fsys::is_directory(path / "inside"));
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir.path), fsys::directory_iterator()), 1);
  // A missing parent folder: nothing is created.
  FileEnvelopeStore nowhere(dir.path / "missing" / "directory.json");
  EXPECT_FALSE(nowhere.save(Signed{"k", "p", "s", "d"}).ok());
  EXPECT_FALSE(fsys::exists(dir.path / "missing"));
}

}  // namespace
}  // namespace teskal::service::directory
