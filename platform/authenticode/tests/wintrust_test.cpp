#include "platform/authenticode/wintrust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/base/platform.hpp"
#include "platform/base/process.hpp"
#include "common/encoding.hpp"
#include "common/fs.hpp"

namespace teskal::platform {
namespace {

namespace stdfs = std::filesystem;

struct Outcome {
  LONG result;
  std::optional<std::string> signer;
};

// The check as the service makes it: verify, read the signer of a trusted result, always close.
Outcome check(const stdfs::path& file) {
  WINTRUST_FILE_INFO info;
  info.pcwszFilePath = file;
  WINTRUST_DATA data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_CACHE_ONLY_URL_RETRIEVAL;
  Outcome out{WinVerifyTrust(INVALID_HANDLE_VALUE, &WINTRUST_ACTION_GENERIC_VERIFY_V2, &data), std::nullopt};
  if (auto* s = WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, false, 0)) {
    const auto* name = &s->pasCertChain[0].pCert->pCertInfo->Subject;
    auto size = CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, nullptr, 0);
    std::u16string buf(size, u'\0');
    CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, buf.data(), size);
    out.signer = std::string(buf.begin(), buf.end() - 1);  // ASCII subjects in these tests
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(INVALID_HANDLE_VALUE, &WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
  return out;
}

class WinTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/teskal-wintrust-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    set_root_for_tests(dir_ / "platform");
    faults::clear();
    file_ = dir_ / "teskal_ui";
    std::ofstream(file_) << "the program";
    trusted_ = *codesign::generate_key("CN=Teskal Test, O=Teskal, C=US", dir_ / "trusted.key");
    other_ = *codesign::generate_key("CN=Someone Else, O=Else, C=US", dir_ / "other.key");
    stranger_ = *codesign::generate_key("CN=Teskal Test, O=Teskal, C=US", dir_ / "stranger.key");
    ASSERT_TRUE(codesign::trust_publisher({trusted_.subject, trusted_.public_key}));
    ASSERT_TRUE(codesign::trust_publisher({other_.subject, other_.public_key}));
  }
  void TearDown() override {
    EXPECT_EQ(wintrust_open_states(), 0u);
    set_root_for_tests({});
    faults::clear();
    stdfs::remove_all(dir_);
  }

  stdfs::path dir_, file_;
  codesign::PublisherKey trusted_, other_, stranger_;
};

TEST_F(WinTrustTest, AnswersAsTheCheckWould) {
  auto sign = [&](const codesign::PublisherKey& k) { ASSERT_TRUE(codesign::sign_file(k, file_)); };
  const std::string kTrusted = "CN=Teskal Test, O=Teskal, C=US";
  struct Case {
    const char* what;
    std::function<void()> setup;
    LONG result;
    std::optional<std::string> signer;
  } cases[] = {
      {"unsigned", [] {}, static_cast<LONG>(TRUST_E_NOSIGNATURE), std::nullopt},
      {"trusted publisher", [&] { sign(trusted_); }, 0, kTrusted},
      {"another trusted publisher", [&] { sign(other_); }, 0, "CN=Someone Else, O=Else, C=US"},
      // Same subject, but the machine never trusted this key.
      {"untrusted key", [&] { sign(stranger_); }, static_cast<LONG>(CERT_E_UNTRUSTEDROOT), std::nullopt},
      {"file changed after signing",
       [&] {
         sign(trusted_);
         std::ofstream(file_, std::ios::app) << "!";
       },
       static_cast<LONG>(TRUST_E_BAD_DIGEST), std::nullopt},
      {"digest rewritten without the key",
       [&] {
         sign(trusted_);
         std::ofstream(file_, std::ios::app) << "!";
         auto sig = *fs::read_file(codesign::signature_path(file_), 4096);
         auto d = *codesign::file_digest(file_);
         auto at = sig.find("\"sha256\":\"") + 10;
         sig.replace(at, 64, hex_encode(d));
         std::ofstream(codesign::signature_path(file_), std::ios::trunc) << sig;
       },
       static_cast<LONG>(TRUST_E_BAD_DIGEST), std::nullopt},
      {"unreadable signature", [&] { std::ofstream(codesign::signature_path(file_)) << "{\"public_key\":1"; },
       static_cast<LONG>(CRYPT_E_BAD_MSG), std::nullopt},
      {"trust list others could write",
       [&] {
         sign(trusted_);
         ::chmod((dir_ / "platform" / "authenticode" / "trusted_publishers.json").c_str(), 0620);
       },
       static_cast<LONG>(CERT_E_UNTRUSTEDROOT), std::nullopt},
      {"no such file", [&] { stdfs::remove(file_); }, static_cast<LONG>(CRYPT_E_FILE_ERROR), std::nullopt},
      {"revocation unknown",
       [&] {
         sign(trusted_);
         faults::inject("WinVerifyTrust", CERT_E_REVOCATION_FAILURE);
       },
       static_cast<LONG>(CERT_E_REVOCATION_FAILURE), kTrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    auto out = check(file_);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.signer, c.signer);
    // Back to an unsigned program under a clean trust list.
    stdfs::remove(codesign::signature_path(file_));
    std::ofstream(file_, std::ios::trunc) << "the program";
    ::chmod((dir_ / "platform" / "authenticode" / "trusted_publishers.json").c_str(), 0600);
    faults::clear();
  }
}

TEST_F(WinTrustTest, FileDigestIsSha256OfTheWholeFile) {
  struct Case {
    std::string content;
    const char* sha256;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read of the file.
      {std::string(3'000'000, 'a'), "2a152c894398719c0570f83fac34ac03a0f6e8e474b995c2403aa5434f7b9dd4"},
  };
  for (const auto& c : cases) {
    std::ofstream(file_, std::ios::trunc) << c.content;
    auto d = codesign::file_digest(file_);
    ASSERT_TRUE(d);
    EXPECT_EQ(hex_encode(*d), c.sha256) << c.content.size() << " bytes";
  }
}

TEST_F(WinTrustTest, SubjectsKeepTheirQuotingAndOrder) {
  auto k = codesign::generate_key(R"(CN="Teskal, Inc.", O=Teskal; C=US)", dir_ / "q.key");
  ASSERT_TRUE(k);
  ASSERT_EQ(k->subject.front(), (codesign::Rdn{"C", "US"})) << "encoded order is the reverse of the shown one";
  EXPECT_EQ(codesign::render_name(k->subject, true), R"(CN="Teskal, Inc.", O=Teskal, C=US)");
  EXPECT_EQ(codesign::render_name(k->subject, false), R"(C=US, O=Teskal, CN="Teskal, Inc.")");
  ASSERT_TRUE(codesign::trust_publisher({k->subject, k->public_key}));
  ASSERT_TRUE(codesign::sign_file(*k, file_));
  EXPECT_EQ(check(file_).signer, R"(CN="Teskal, Inc.", O=Teskal, C=US)");

  CERT_NAME_BLOB name{k->subject};
  auto size = CertNameToStrW(X509_ASN_ENCODING, &name, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, nullptr, 0);
  EXPECT_EQ(size, 34u) << "33 units and the terminator";
  EXPECT_FALSE(codesign::parse_subject("CN=\"open"));
  EXPECT_FALSE(codesign::parse_subject(" , ;"));
}

TEST_F(WinTrustTest, ToolSignsAndTrusts) {
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), TESKAL_CODESIGN);
    RunOptions o;
    o.extra_env = {"TESKAL_PLATFORM_ROOT=" + (dir_ / "tool-platform").string()};
    auto r = run_process(args, o);
    EXPECT_TRUE(r);
    return r ? *r : ProcessResult{};
  };
  auto key = (dir_ / "tool.key").string();
  EXPECT_EQ(tool({"keygen", "--subject", "CN=Tool, C=US", "--out", key}).exit_code, 0);
  EXPECT_EQ(stdfs::status(key).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(tool({"sign", "--key", key, file_.string()}).exit_code, 0);
  auto before = tool({"verify", file_.string()});
  EXPECT_EQ(before.output, "0x800B0109\n");
  EXPECT_EQ(tool({"trust", key}).exit_code, 0);
  auto after = tool({"verify", file_.string()});
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.output, "0x00000000 CN=Tool, C=US\n");
}

}  // namespace
}  // namespace teskal::platform
