#include "platform/dpapi/dpapi.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "platform/base/platform.hpp"

namespace teskal::platform {
namespace {

constexpr std::string_view kLabel = "entropy-label";
constexpr DWORD kMachine = CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN;

DATA_BLOB blob_of(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<const std::uint8_t*>(s.data())};
}
DATA_BLOB blob_of(const std::vector<std::uint8_t>& v) { return DATA_BLOB{static_cast<DWORD>(v.size()), v.data()}; }

class DpapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    root_ = std::filesystem::temp_directory_path() / ("dpapi-test-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(n++));
    std::filesystem::create_directories(root_);
    set_root_for_tests(root_);
    faults::clear();
  }
  void TearDown() override {
    faults::clear();
    set_root_for_tests({});
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path key_file() const { return root_ / "dpapi" / "machine.key"; }

  std::vector<std::uint8_t> protect(std::string_view data, std::string_view entropy = kLabel) {
    auto in = blob_of(data);
    auto ent = blob_of(entropy);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(CryptProtectData(&in, u"descr", &ent, nullptr, nullptr, kMachine, &out), ERROR_SUCCESS);
    return out;
  }
  DWORD unprotect(const std::vector<std::uint8_t>& blob, std::string& plain, std::string_view entropy = kLabel) {
    auto in = blob_of(blob);
    auto ent = blob_of(entropy);
    SecretBytes out;
    DWORD rc = CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    plain.assign(reinterpret_cast<const char*>(out.data()), out.size());
    return rc;
  }

  std::filesystem::path root_;
};

TEST_F(DpapiTest, RoundTripUnderOneMachineKey) {
  auto a = protect("thirty-two bytes of key material");
  auto b = protect("thirty-two bytes of key material");
  EXPECT_NE(a, b);  // a fresh nonce each time
  // The blob opens with the version and provider id that Windows writes.
  ASSERT_GE(a.size(), 20u);
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.begin() + 8),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0xd0, 0x8c, 0x9d, 0xdf}));

  std::string plain;
  EXPECT_EQ(unprotect(a, plain), ERROR_SUCCESS);
  EXPECT_EQ(plain, "thirty-two bytes of key material");

  auto in = blob_of(a);
  auto ent = blob_of(kLabel);
  std::u16string descr;
  SecretBytes out;
  EXPECT_EQ(CryptUnprotectData(&in, &descr, &ent, nullptr, nullptr, 0, &out), ERROR_SUCCESS);
  EXPECT_EQ(descr, u"descr");

  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(DpapiTest, EmptyDataAndNoEntropy) {
  DATA_BLOB empty{};
  std::vector<std::uint8_t> blob;
  ASSERT_EQ(CryptProtectData(&empty, nullptr, nullptr, nullptr, nullptr, kMachine, &blob), ERROR_SUCCESS);
  auto in = blob_of(blob);
  SecretBytes out;
  EXPECT_EQ(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out), ERROR_SUCCESS);
  EXPECT_TRUE(out.empty());
}

TEST_F(DpapiTest, ChangedBlobsAndOtherEntropyAreRefused) {
  auto blob = protect("secret");
  std::string plain;
  // Every byte is covered: header, description, nonce, ciphertext and tag.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto bad = blob;
    bad[i] ^= 0x01;
    EXPECT_NE(unprotect(bad, plain), ERROR_SUCCESS) << "byte " << i;
  }
  EXPECT_EQ(unprotect(blob, plain, "another-label"), ERROR_INVALID_DATA);
  EXPECT_EQ(unprotect(blob, plain, ""), ERROR_INVALID_DATA);
  for (std::size_t n : {std::size_t{0}, std::size_t{4}, std::size_t{28}, blob.size() - 1}) {
    std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(unprotect(cut, plain), ERROR_INVALID_DATA) << n;
  }
  auto longer = blob;
  longer.push_back(0);
  EXPECT_EQ(unprotect(longer, plain), ERROR_INVALID_DATA);
}

TEST_F(DpapiTest, MachineKeyIsKeptAndNeverReplaced) {
  auto blob = protect("secret");
  std::string plain;
  // Another machine: a different key opens nothing made under this one.
  auto saved = root_ / "saved.key";
  std::filesystem::rename(key_file(), saved);
  EXPECT_EQ(unprotect(blob, plain), ERROR_INVALID_DATA);

  // A damaged key file fails every call and stays as it is.
  { std::ofstream(key_file(), std::ios::binary | std::ios::trunc) << "short"; }
  EXPECT_EQ(unprotect(blob, plain), NTE_BAD_KEY_STATE);
  auto in = blob_of("x");
  std::vector<std::uint8_t> out;
  EXPECT_EQ(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, kMachine, &out), NTE_BAD_KEY_STATE);
  EXPECT_EQ(std::filesystem::file_size(key_file()), 5u);

  std::filesystem::rename(saved, key_file());
  EXPECT_EQ(unprotect(blob, plain), ERROR_SUCCESS);
  EXPECT_EQ(plain, "secret");
}

TEST_F(DpapiTest, FirstUseFromManyThreadsMakesOneKey) {
  std::vector<std::vector<std::uint8_t>> blobs(8);
  std::vector<std::thread> threads;
  for (auto& b : blobs) threads.emplace_back([&b, this] { b = protect("same"); });
  for (auto& t : threads) t.join();
  std::string plain;
  for (const auto& b : blobs) EXPECT_EQ(unprotect(b, plain), ERROR_SUCCESS);
}

TEST_F(DpapiTest, RefusedCalls) {
  auto in = blob_of("x");
  std::vector<std::uint8_t> out;
  SecretBytes plain;
  // Only machine scope exists.
  EXPECT_EQ(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out),
            ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, kMachine, &out), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr), ERROR_INVALID_PARAMETER);

  faults::inject("CryptProtectData", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, kMachine, &out), ERROR_NOT_ENOUGH_MEMORY);
  auto blob = protect("x");
  faults::inject("CryptUnprotectData", ERROR_INVALID_DATA);
  auto b = blob_of(blob);
  EXPECT_EQ(CryptUnprotectData(&b, nullptr, nullptr, nullptr, nullptr, 0, &plain), ERROR_INVALID_DATA);
}

}  // namespace
}  // namespace teskal::platform
