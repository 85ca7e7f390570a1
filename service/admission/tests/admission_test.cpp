#include "service/admission/admission.hpp"

#include <gtest/gtest.h>

namespace teskal::service::admission {
namespace {

constexpr std::string_view kPublisher = "CN=Teskal Software Ltd, O=Teskal Software Ltd, L=Zug, S=Zug, C=CH";

ClientIdentity console_client() {
  return {4711, 1, 1, 1, "C:\\Program Files\\Teskal\\ui\\teskal_ui.exe", std::string(kPublisher)};
}

AdmissionConfig config() { return {std::string(kPublisher), "C:\\Program Files\\Teskal\\ui", false}; }

TEST(Decide, ChecksInOrder) {
  using R = Rejection;
  struct Case {
    const char* what;
    void (*change)(ClientIdentity&, AdmissionConfig&);
    std::optional<Rejection> expected;
  } cases[] = {
      {"the console user's signed program", [](ClientIdentity&, AdmissionConfig&) {}, std::nullopt},
      {"a service in session 0 while a user sits at the console",
       [](ClientIdentity& i, AdmissionConfig&) {
         i.token_session = 0;
         i.process_session = 0;
         i.signer.reset();  // never checked for such a caller
       },
       R::NotConsoleSession},
      {"no console session", [](ClientIdentity& i, AdmissionConfig&) { i.console_session.reset(); },
       R::NotConsoleSession},
      {"token from another session, process at the console",
       [](ClientIdentity& i, AdmissionConfig&) { i.token_session = 2; }, R::NotConsoleSession},
      {"process in another session than its token",
       [](ClientIdentity& i, AdmissionConfig&) { i.process_session = 2; }, R::SessionMismatch},
      {"process session unknown", [](ClientIdentity& i, AdmissionConfig&) { i.process_session.reset(); },
       R::SessionMismatch},
      {"outside the install directory",
       [](ClientIdentity& i, AdmissionConfig&) { i.image = "C:\\Users\\me\\Downloads\\teskal_ui.exe"; },
       R::OutsideInstallDir},
      {"outside, even when unsigned callers are allowed",
       [](ClientIdentity& i, AdmissionConfig& c) {
         i.image = "C:\\Temp\\teskal_ui.exe";
         c.dev_allow_unsigned = true;
       },
       R::OutsideInstallDir},
      {"unsigned", [](ClientIdentity& i, AdmissionConfig&) { i.signer.reset(); }, R::NoTrustedSignature},
      {"unsigned, allowed",
       [](ClientIdentity& i, AdmissionConfig& c) {
         i.signer.reset();
         c.dev_allow_unsigned = true;
       },
       std::nullopt},
      {"another publisher", [](ClientIdentity& i, AdmissionConfig&) { i.signer = "CN=Mallory, O=Mallory, C=XX"; },
       R::UnexpectedPublisher},
      {"another publisher, allowed",
       [](ClientIdentity& i, AdmissionConfig& c) {
         i.signer = "CN=Mallory";
         c.dev_allow_unsigned = true;
       },
       std::nullopt},
      {"separators and spacing differ",
       [](ClientIdentity& i, AdmissionConfig&) {
         i.signer = "CN=Teskal Software Ltd;O=Teskal Software Ltd ;  L=Zug,S=Zug,C=CH";
       },
       std::nullopt},
      {"letter case differs",
       [](ClientIdentity& i, AdmissionConfig&) {
         i.signer = "CN=TESKAL Software Ltd, O=Teskal Software Ltd, L=Zug, S=Zug, C=CH";
       },
       R::UnexpectedPublisher},
      {"empty trusted publisher",
       [](ClientIdentity& i, AdmissionConfig& c) {
         c.trusted_publisher = " ";
         i.signer = "";
       },
       R::UnexpectedPublisher},
  };
  for (const auto& c : cases) {
    auto id = console_client();
    auto cfg = config();
    c.change(id, cfg);
    auto r = decide(id, cfg);
    if (c.expected) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.expected) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : display(r.error()));
    }
  }
}

TEST(IsInside, PathRules) {
  struct Case {
    std::string_view image, dir;
    bool inside;
  } cases[] = {
      {"C:\\Program Files\\Teskal\\ui\\teskal_ui.exe", "C:\\Program Files\\Teskal\\ui", true},
      {"c:/program files/TESKAL/UI/bin/teskal_ui.exe", "C:\\Program Files\\Teskal\\ui\\", true},
      {"C:\\Program Files\\Teskal\\ui2\\teskal_ui.exe", "C:\\Program Files\\Teskal\\ui", false},
      {"C:\\Program Files\\Teskal\\uinstaller.exe", "C:\\Program Files\\Teskal\\ui", false},
      {"C:\\Program Files\\Teskal\\ui\\..\\ui\\teskal_ui.exe", "C:\\Program Files\\Teskal\\ui", false},
      {"C:\\Program Files\\Teskal\\ui", "C:\\Program Files\\Teskal\\ui", false},
      {"C:\\Program Files\\Teskal\\ui\\.\\\\teskal_ui.exe", "C:\\Program Files\\.\\Teskal\\ui", true},
      {"D:\\Program Files\\Teskal\\ui\\teskal_ui.exe", "C:\\Program Files\\Teskal\\ui", false},
      {"\\\\fileserver\\share\\ui\\teskal_ui.exe", "\\\\FileServer\\Share\\ui", true},
      {"\\\\fileserver\\other\\ui\\teskal_ui.exe", "\\\\fileserver\\share\\ui", false},
      {"\\\\?\\C:\\ui\\teskal_ui.exe", "C:\\ui", false},
      {"/opt/teskal/ui/teskal_ui", "/opt/teskal/ui", true},
      {"/opt/teskal/UI/teskal_ui", "/opt/teskal/ui", true},
      {"/opt/teskal/ui-evil/teskal_ui", "/opt/teskal/ui", false},
      {"/opt/teskal/ui/teskal_ui", "", false},
      {"C:\\ΟΔΟΣ\\teskal_ui.exe", "c:\\οδος", true},
      {"C:\\İ\\teskal_ui.exe", "c:\\i\xCC\x87", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_inside(c.image, c.dir), c.inside) << c.image << " in " << c.dir;
  }
}

TEST(SameSubject, SplitsOutsideQuotesOnly) {
  struct Case {
    std::string_view signer, expected;
    bool same;
  } cases[] = {
      {"CN=\"Teskal, Inc.\", O=Teskal", "CN=\"Teskal, Inc.\";O=Teskal", true},
      {"CN=\"Teskal, Inc.\", O=Teskal", "CN=\"Teskal\", Inc., O=Teskal", false},
      {"CN=A,,O=B", "CN=A, O=B", true},
      {"CN=A, O=B", "CN=A, O=B, C=US", false},
      {"\xC2\xA0" "CN=A\xE3\x80\x80,O=B", "CN=A,O=B", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_subject(c.signer, c.expected), c.same) << c.signer << " vs " << c.expected;
  }
}

}  // namespace
}  // namespace teskal::service::admission
