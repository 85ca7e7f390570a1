// The IP Helper model file (interfaces, settings, addresses, routes, DNS) as it might be found. A model that
// cannot be read makes the calls fail with ERROR_INVALID_DATA and is kept as it is for someone to look at; one
// that can is used, and a route added to it is there on the next read.

#include "platform/base/platform.hpp"
#include "platform/iphlp/iphlp.hpp"
#include "tools/testing/stored_file_fuzzing.hpp"

using namespace teskal;
using namespace teskal::platform;
using namespace teskal::testing::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  private_root();
  const auto path = facility_dir("iphlp") / "model.json";
  const auto text = as_text(data, size);
  put_file(path, text);

  MIB_IPFORWARD_TABLE2* table = nullptr;
  const auto listed = GetIpForwardTable2(AF_UNSPEC, &table);
  std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
  const auto addressed = GetUnicastIpAddressTable(AF_UNSPEC, &addresses);
  NET_LUID luid = 0;
  const auto found = ConvertInterfaceAliasToLuid(u"Ethernet", &luid);
  if (listed == ERROR_INVALID_DATA || addressed == ERROR_INVALID_DATA || found == ERROR_INVALID_DATA) {
    check(listed == ERROR_INVALID_DATA && addressed == ERROR_INVALID_DATA && found == ERROR_INVALID_DATA);
    check(file_bytes(path) == text);
    return 0;
  }
  check(listed == ERROR_SUCCESS && addressed == ERROR_SUCCESS);
  const auto before = table->size();
  FreeMibTable(table);
  if (found != ERROR_SUCCESS) return 0;
  MIB_IPFORWARD_ROW2 r;
  InitializeIpForwardEntry(&r);
  r.InterfaceLuid = luid;
  r.DestinationPrefix = {SOCKADDR_INET::of(*IpAddr::parse("198.51.100.77")), 32};
  r.NextHop = SOCKADDR_INET::of(IpAddr::unspecified(IpFamily::V4));
  const auto added = CreateIpForwardEntry2(&r);
  check(added == ERROR_SUCCESS || added == ERROR_OBJECT_ALREADY_EXISTS || added == ERROR_INVALID_PARAMETER);
  check(GetIpForwardTable2(AF_UNSPEC, &table) == ERROR_SUCCESS);
  check(table->size() == before + (added == ERROR_SUCCESS ? 1 : 0));
  FreeMibTable(table);
  return 0;
}
