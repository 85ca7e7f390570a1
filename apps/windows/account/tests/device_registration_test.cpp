/*
 * Tests device registration and interface application against a local account service reached over
 * HTTP and an in-process fake of the service's RPC side, both wired up by FlowTest. Registration
 * asks the service for its current key with wg_public_key and POSTs it to /v1/devices. When the
 * key is already registered to the same account, the device is deleted and posted again; when it
 * belongs to another account, the key is rotated first. Applying an interface uses a stored
 * pairing whose key matches the service's current key; otherwise it reads the device list and
 * either applies the interface found for that key or clears it. The final test checks the
 * interface acceptance rules on their own.
 */
#include "apps/windows/account/device_registration.hpp"

#include <gmock/gmock.h>

#include "apps/windows/account/tests/flow_fixture.hpp"

namespace teskal::ui::account {
namespace {

using ::testing::ElementsAre;
using testing::FlowTest;

// Empty subclass that only gives these tests their own suite name.
class DeviceRegistrationTest : public FlowTest {};

// A fresh account takes one wg_public_key call and one POST, and afterwards holds exactly the
// service's key.
TEST_F(DeviceRegistrationTest, FirstPostRegistersTheServiceKey) {
  auto number = new_account();
  auto reg = register_device(ctx_, SecretString(number));
  ASSERT_TRUE(reg.ok()) << reg.error();
  EXPECT_EQ(reg->wg_public_key, service_.key());
  EXPECT_FALSE(reg->device.device_credential.empty());
  ASSERT_TRUE(reg->device.wg_interface);
  EXPECT_THAT(service_.calls(), ElementsAre("wg_public_key"));
  EXPECT_EQ(requests("POST", "/v1/devices"), 1);
  EXPECT_THAT(remote_keys(number), ElementsAre(service_.key()));
}

// The requests are cleared so that the counts below cover only register_device: its first POST is
// refused, it deletes the device found for the key, and its second POST succeeds, all without
// rotating the key.
TEST_F(DeviceRegistrationTest, KeyOfThisAccountIsDeletedAndPostedAgain) {
  auto number = new_account();
  ASSERT_TRUE(post_device(ctx_, SecretString(number), service_.key()));
  clear_requests();
  auto key = service_.key();
  auto reg = register_device(ctx_, SecretString(number));
  ASSERT_TRUE(reg.ok()) << reg.error();
  EXPECT_EQ(reg->wg_public_key, key);
  EXPECT_EQ(service_.count("rotate_wg_key"), 0);
  EXPECT_EQ(requests("POST", "/v1/devices"), 2);
  EXPECT_EQ(requests("DELETE", "/v1/devices/" + *device_id(key)), 1);
  EXPECT_THAT(remote_keys(number), ElementsAre(key));
}

// The old key stays on the other account, and the account being registered receives the rotated
// key, which differs from it.
TEST_F(DeviceRegistrationTest, KeyOfAnotherAccountIsRotated) {
  auto other = new_account();
  auto number = new_account();
  auto old_key = service_.key();
  ASSERT_TRUE(post_device(ctx_, SecretString(other), old_key));
  auto reg = register_device(ctx_, SecretString(number));
  ASSERT_TRUE(reg.ok()) << reg.error();
  EXPECT_NE(reg->wg_public_key, old_key);
  EXPECT_EQ(reg->wg_public_key, service_.key());
  EXPECT_THAT(service_.calls(), ElementsAre("wg_public_key", "rotate_wg_key"));
  EXPECT_THAT(remote_keys(number), ElementsAre(service_.key()));
  EXPECT_THAT(remote_keys(other), ElementsAre(old_key));
}

// POST refuses twice with 409, and DELETE succeeds for any path under /v1/devices/
// ("prefix":true). After one delete and one retry, the second refusal's error code is returned,
// with exactly two POSTs made.
TEST_F(DeviceRegistrationTest, SecondRefusalIsFinal) {
  auto number = new_account();
  ASSERT_TRUE(fault(R"({"method":"POST","path":"/v1/devices","status":409,"body":{"error":"wg_public_key_registered"},"times":2})"));
  ASSERT_TRUE(fault(R"({"method":"DELETE","path":"/v1/devices/","prefix":true,"status":204})"));
  auto reg = register_device(ctx_, SecretString(number));
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error(), "wg_public_key_registered");
  EXPECT_EQ(requests("POST", "/v1/devices"), 2);
}

// Each failure ends registration with its own code: no free slots gives device_slots_full, an RPC
// error is passed through unchanged, and a result of the wrong kind gives unexpected_result.
TEST_F(DeviceRegistrationTest, FailuresEndRegistration) {
  auto number = new_account(R"("device_slots":0)");
  auto full = register_device(ctx_, SecretString(number));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "device_slots_full");

  service_.fail("wg_public_key", "service_unavailable");
  EXPECT_EQ(register_device(ctx_, SecretString(number)).error(), "service_unavailable");
  service_.wrong_kind("wg_public_key");
  EXPECT_EQ(register_device(ctx_, SecretString(number)).error(), "unexpected_result");

  // The deletion fails: that code ends it.
  auto ok_number = new_account();
  // The key is registered to this same account, so registration takes the delete path, and the
  // forced 500 on DELETE is what ends it.
  ASSERT_TRUE(post_device(ctx_, SecretString(ok_number), service_.key()));
  ASSERT_TRUE(fault(R"({"method":"DELETE","path":"/v1/devices/","prefix":true,"status":500})"));
  EXPECT_EQ(register_device(ctx_, SecretString(ok_number)).error(), "http_500");
}

TEST_F(DeviceRegistrationTest, RegisteredDeviceForms) {
  auto number = new_account();
  // With assign_interface off, the service returns a device that has no interface.
  ASSERT_TRUE(svc_->control("POST", "/settings", R"({"assign_interface":false})"));
  auto none = post_device(ctx_, SecretString(number), testing::random_key());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->wg_interface);
  // This body has no device_credential, so post_device rejects it as bad_response even though the
  // status is 200.
  ASSERT_TRUE(fault(R"({"method":"POST","path":"/v1/devices","status":200,"body":{"wg_interface":null}})"));
  EXPECT_EQ(post_device(ctx_, SecretString(number), testing::random_key()).error(), "bad_response");
}

// delete_device returns true when something was deleted and false when the device was not found.
TEST_F(DeviceRegistrationTest, DeleteDevice) {
  auto number = new_account();
  auto key = service_.key();
  ASSERT_TRUE(post_device(ctx_, SecretString(number), key));
  EXPECT_EQ(delete_device(ctx_, SecretString(number), key).value(), true);
  // Now unknown: 404 with an error body is still "not found", not a code.
  EXPECT_EQ(delete_device(ctx_, SecretString(number), key).value(), false);
  clear_requests();
  // A key that is not base64 fails with bad_key before any request goes out, as the zero count
  // after clear_requests shows.
  EXPECT_EQ(delete_device(ctx_, SecretString(number), "not base64!").error(), "bad_key");
  EXPECT_EQ(requests("DELETE", "/v1/devices/"), 0);
  // An error status with an error body yields the body's code, here "unauthorized", rather than an
  // HTTP code.
  ASSERT_TRUE(fault(R"({"method":"DELETE","path":"/v1/devices/","prefix":true,"status":401,"body":{"error":"unauthorized"}})"));
  EXPECT_EQ(delete_device(ctx_, SecretString(number), key).error(), "unauthorized");
}

// The pairing's key equals the service's current key, so the interface is set without listing
// devices. The empty result means there is no new pairing to store.
TEST_F(DeviceRegistrationTest, ApplyUsesTheKnownPairingWithoutAsking) {
  auto number = new_account();
  WgInterface iface{{"10.64.9.9/32"}, {*IpAddr::parse("10.64.0.1")}};
  auto r = apply_device_interface(ctx_, SecretString(number), StoredWg{service_.key(), iface});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(requests("GET", "/v1/devices"), 0);
  EXPECT_EQ(service_.interface(), iface);
}

// When the stored key is stale, the service's key is looked up in the device list. Its interface
// is applied and returned together with the key as the new pairing.
TEST_F(DeviceRegistrationTest, ApplyTakesTheInterfaceFromTheDeviceList) {
  auto number = new_account();
  auto reg = post_device(ctx_, SecretString(number), service_.key());
  ASSERT_TRUE(reg.ok());
  // A pairing for an older key does not count.
  auto r = apply_device_interface(ctx_, SecretString(number), StoredWg{"OLDKEY=", {{"10.9.9.9/32"}, {}}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->wg_public_key, service_.key());
  EXPECT_EQ((*r)->wg_interface, *reg->wg_interface);
  EXPECT_EQ(service_.interface(), reg->wg_interface);
}

TEST_F(DeviceRegistrationTest, ApplyClearsWhenTheListLacksTheKey) {
  auto number = new_account();
  ASSERT_TRUE(post_device(ctx_, SecretString(number), testing::random_key()));
  // Seeds an interface through a matching pairing, so that clearing it afterwards is observable.
  ASSERT_TRUE(apply_device_interface(ctx_, SecretString(number), StoredWg{service_.key(), {{"10.1.1.1/32"}, {}}}));
  ASSERT_TRUE(service_.interface());
  auto r = apply_device_interface(ctx_, SecretString(number), std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(service_.interface()) << "set_wg_interface with empty lists clears it";
}

// A list with undecodable records still succeeds. Those records are skipped: if our record is
// among them its interface is applied; if not, the list is treated as lacking our key and the
// interface is cleared.
TEST_F(DeviceRegistrationTest, UnreadableRecordsCountAsOtherDevices) {
  auto number = new_account();
  const std::string ours =
      R"({"wg_public_key":")" + service_.key() + R"(","wg_interface":{"addresses":["10.64.1.9/32"],"dns":[]}})";
  struct Case {
    const char* name;
    std::string devices;                 // the records of the list
    std::optional<WgInterface> applied;  // what the service holds afterwards
  } cases[] = {
      {"an unreadable record beside ours", R"({"wg_public_key":"k","wg_interface":null},)" + ours,
       WgInterface{{"10.64.1.9/32"}, {}}},
      {"records without a key or an interface beside ours",
       R"({"wg_interface":{"addresses":[],"dns":[]}},{"wg_public_key":"k"},7,)" + ours,
       WgInterface{{"10.64.1.9/32"}, {}}},
      {"only an unreadable record", R"({"wg_public_key":"k","wg_interface":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same applied interface, so "applied" reflects only that case's
    // list.
    ASSERT_TRUE(apply_device_interface(ctx_, SecretString(number), StoredWg{service_.key(), {{"10.1.1.1/32"}, {}}}));
    ASSERT_TRUE(fault(R"({"method":"GET","path":"/v1/devices","status":200,"body":{"devices":[)" + c.devices + "]}}"));
    auto r = apply_device_interface(ctx_, SecretString(number), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->has_value(), c.applied.has_value());
    EXPECT_EQ(service_.interface(), c.applied);
  }
}

// A body that is not a device list, including a JSON string that merely looks like one, fails with
// bad_response and leaves the applied interface unchanged.
TEST_F(DeviceRegistrationTest, ABodyThatIsNoDeviceListChangesNothing) {
  auto number = new_account();
  WgInterface iface{{"10.1.1.1/32"}, {}};
  ASSERT_TRUE(apply_device_interface(ctx_, SecretString(number), StoredWg{service_.key(), iface}));
  for (const char* body : {R"({"devices":null})", R"({"devices":{}})", R"({"other":[]})", R"([])", R"("devices")",
                           R"("{\"devices\":[")"}) {
    SCOPED_TRACE(body);
    // Calls are cleared on each pass so that the set_wg_interface count covers only this body.
    service_.clear_calls();
    ASSERT_TRUE(fault(std::string(R"({"method":"GET","path":"/v1/devices","status":200,"body":)") + body + "}"));
    auto r = apply_device_interface(ctx_, SecretString(number), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "bad_response");
    EXPECT_EQ(service_.count("set_wg_interface"), 0);
    EXPECT_EQ(service_.interface(), iface);
  }
}

// A prefix of 33 is refused locally as bad_wg_interface, and nothing reaches the service.
TEST_F(DeviceRegistrationTest, BadInterfaceIsNeverSent) {
  auto number = new_account();
  auto r = apply_device_interface(ctx_, SecretString(number), StoredWg{service_.key(), {{"10.1.1.1/33"}, {}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad_wg_interface");
  EXPECT_EQ(service_.count("set_wg_interface"), 0);
}

// Rules as tabulated: a prefix may carry "+" or a leading zero, and /0 passes; a missing, empty,
// sign-only, negative or too-large prefix, or a second slash, fails. Two addresses of the same
// family fail, and so do unspecified addresses in either list, host names, and a fifth DNS server
// (four pass).
TEST(WgInterfaceCheck, Rules) {
  auto ip = [](const char* s) { return *IpAddr::parse(s); };
  struct Case {
    WgInterface iface;
    bool ok;
  };
  const Case cases[] = {
      {{{}, {}}, true},
      {{{"10.64.1.2/32", "fd00::2/128"}, {ip("10.64.0.1"), ip("fd00::1")}}, true},
      {{{"10.64.1.2/+32"}, {}}, true},
      {{{"10.64.1.2/032"}, {}}, true},
      {{{"10.64.1.2/0"}, {}}, true},
      {{{"10.64.1.2/1/2"}, {}}, false},
      {{{"10.64.1.2"}, {}}, false},
      {{{"10.64.1.2/"}, {}}, false},
      {{{"10.64.1.2/+"}, {}}, false},
      {{{"10.64.1.2/-1"}, {}}, false},
      {{{"10.64.1.2/33"}, {}}, false},
      {{{"fd00::2/129"}, {}}, false},
      {{{"fd00::2/128", "fd00::3/128"}, {}}, false},
      {{{"10.64.1.2/32", "10.64.1.3/32"}, {}}, false},
      {{{"0.0.0.0/32"}, {}}, false},
      {{{"::/128"}, {}}, false},
      {{{"host/32"}, {}}, false},
      {{{}, {ip("1.1.1.1"), ip("1.1.1.2"), ip("1.1.1.3"), ip("1.1.1.4")}}, true},
      {{{}, {ip("1.1.1.1"), ip("1.1.1.2"), ip("1.1.1.3"), ip("1.1.1.4"), ip("1.1.1.5")}}, false},
      {{{}, {ip("0.0.0.0")}}, false},
      {{{}, {ip("::")}}, false},
  };
  for (const auto& c : cases) {
    // Labels each case by its first address, or "dns" when only the DNS list is filled.
    SCOPED_TRACE(c.iface.addresses.empty() ? std::string("dns") : c.iface.addresses.front());
    EXPECT_EQ(wg_interface_acceptable(c.iface), c.ok);
  }
}

}  // namespace
}  // namespace teskal::ui::account
