#include "platform/security/security.hpp"

#include <gtest/gtest.h>

#include "platform/security/wide.hpp"

namespace teskal::platform {
namespace {

constexpr GenericMapping kKeyGenericMapping{0x20019, 0x20006, 0x20019, 0xF003F};
constexpr ACCESS_MASK KEY_QUERY_VALUE = 1, KEY_SET_VALUE = 2, KEY_READ = 0x20019, KEY_ALL_ACCESS = 0xF003F;

TEST(Sddl, ParsesAndWritesBack) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"D:P(A;;KA;;;SY)", "D:P(A;;KA;;;SY)"},
      {"O:BAD:(A;CI;KR;;;BU)(D;;KW;;;WD)", "O:BAD:(A;CI;KR;;;BU)(D;;KW;;;WD)"},
      {"D:PAI(A;CIIO;GA;;;CO)(A;;0x1f;;;S-1-5-21-1-2-3-1001)", "D:P(A;CIIO;GA;;;CO)(A;;0x1f;;;S-1-5-21-1-2-3-1001)"},
      {"D:(A;;KX;;;AU)", "D:(A;;KR;;;AU)"},
      {"D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL"},
      {"D:", "D:"},
  };
  for (const auto& c : cases) {
    SecurityDescriptor sd;
    ASSERT_EQ(ConvertStringSecurityDescriptorToSecurityDescriptorW(to_utf16(c.in).c_str(), SDDL_REVISION_1, &sd),
              ERROR_SUCCESS)
        << c.in;
    EXPECT_EQ(to_sddl(sd), c.out) << c.in;
  }
}

TEST(Sddl, RefusesWhatItDoesNotKnow) {
  const char* bad[] = {"D:P(A;;KA;;;XX)",       "D:P(A;;KA;;;SY",    "D:P(Z;;KA;;;SY)", "D:P(A;;QQ;;;SY)",
                       "S:(AU;SA;KA;;;WD)",      "D:(A;;KA;;;SY)D:", "D:P(A;;KA;x;;SY)", "D:X(A;;KA;;;SY)",
                       "O:S-1-x",                "D:(A;;KA;;;SY)junk", "Q:SY"};
  for (const char* s : bad) {
    SecurityDescriptor sd;
    EXPECT_EQ(ConvertStringSecurityDescriptorToSecurityDescriptorW(to_utf16(s).c_str(), SDDL_REVISION_1, &sd),
              ERROR_INVALID_PARAMETER)
        << s;
  }
  SecurityDescriptor sd;
  EXPECT_EQ(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;KA;;;SY)", 2, &sd), ERROR_INVALID_PARAMETER);
}

TEST(AccessCheck, FollowsTheDacl) {
  const Token system = Token::local_system();
  const Token admin = Token::administrator();
  const Token user = Token::user_account(1000);
  struct Case {
    const char* sddl;
    const Token* token;
    ACCESS_MASK desired;
    DWORD status;
  };
  const Case cases[] = {
      {"D:P(A;;KA;;;SY)", &system, KEY_QUERY_VALUE | KEY_SET_VALUE | WRITE_DAC, ERROR_SUCCESS},
      {"D:P(A;;KA;;;SY)", &admin, KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
      {"D:P(A;;KA;;;SY)", &user, KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
      // The owner may always read and change the DACL, and nothing else.
      {"O:BAD:P(A;;KA;;;SY)", &admin, READ_CONTROL | WRITE_DAC, ERROR_SUCCESS},
      {"O:BAD:P(A;;KA;;;SY)", &admin, KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
      // Taking ownership needs no entry.
      {"D:P(A;;KA;;;SY)", &admin, WRITE_OWNER, ERROR_SUCCESS},
      {"D:P(A;;KA;;;SY)", &user, WRITE_OWNER, ERROR_ACCESS_DENIED},
      // A deny entry before the allow wins; after it, it is too late.
      {"D:(D;;KW;;;BU)(A;;KA;;;BU)", &user, KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {"D:(D;;KW;;;BU)(A;;KA;;;BU)", &user, KEY_QUERY_VALUE, ERROR_SUCCESS},
      {"D:(A;;KA;;;BU)(D;;KW;;;BU)", &user, KEY_SET_VALUE, ERROR_SUCCESS},
      // Inherit-only entries do not apply to the object.
      {"D:(A;CIIO;KA;;;BU)", &user, KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
      // Generic rights map to key rights.
      {"D:(A;;GR;;;BU)", &user, KEY_READ, ERROR_SUCCESS},
      {"D:(A;;KR;;;BU)", &user, GENERIC_WRITE, ERROR_ACCESS_DENIED},
      {"D:NO_ACCESS_CONTROL", &user, KEY_ALL_ACCESS, ERROR_SUCCESS},
      {"D:", &system, KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    auto sd = from_sddl(c.sddl);
    ASSERT_TRUE(sd) << c.sddl;
    EXPECT_EQ(access_check(*sd, *c.token, c.desired, kKeyGenericMapping).status, c.status)
        << c.sddl << " " << c.token->user << " " << std::hex << c.desired;
  }
}

TEST(Inheritance, ProtectedDaclKeepsOutTheParent) {
  auto parent = *from_sddl("O:SYD:P(A;CI;KA;;;SY)(A;CI;KR;;;BU)(A;;KA;;;WD)(A;CINP;KW;;;AU)");
  auto creator = Token::local_system();
  EXPECT_EQ(to_sddl(inherit_from(parent, nullptr, creator)),
            "O:SYD:(A;CIID;KA;;;SY)(A;CIID;KR;;;BU)(A;ID;KW;;;AU)");
  auto own = *from_sddl("D:P(A;;KA;;;SY)");
  EXPECT_EQ(to_sddl(inherit_from(parent, &own, creator)), "O:SYD:P(A;;KA;;;SY)");
  auto open = *from_sddl("D:(A;;KA;;;BA)");
  EXPECT_EQ(to_sddl(inherit_from(parent, &open, creator)),
            "O:SYD:(A;;KA;;;BA)(A;CIID;KA;;;SY)(A;CIID;KR;;;BU)(A;ID;KW;;;AU)");
}

TEST(Tokens, ImpersonationIsPerThreadAndNests) {
  auto before = current_token().user;
  {
    ScopedImpersonation a(Token::user_account(1000));
    EXPECT_EQ(current_token().user, "S-1-5-21-1000-1000-1000-1000");
    {
      ScopedImpersonation b(Token::administrator());
      EXPECT_TRUE(current_token().has(sid::kAdministrators));
    }
    EXPECT_EQ(current_token().user, "S-1-5-21-1000-1000-1000-1000");
  }
  EXPECT_EQ(current_token().user, before);
}

TEST(Wide, RoundTripsAndReplacesBadInput) {
  EXPECT_EQ(to_utf8(to_utf16("Dnscache\\{1fe7} é ✓ 𝄞")), "Dnscache\\{1fe7} é ✓ 𝄞");
  EXPECT_EQ(to_utf16("a\xff" "b"), u"a\uFFFDb");
  EXPECT_EQ(to_utf16("\xc0\x80"), u"\uFFFD\uFFFD");  // overlong NUL
  EXPECT_EQ(to_utf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace teskal::platform
