#include "transport/masque/capsule.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace teskal::transport::masque {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes capsule_bytes(std::uint64_t type, const Bytes& value) {
  Bytes out;
  write_varint(type, out);
  write_varint(value.size(), out);
  return cat(out, value);
}

IpAddr ip(std::string_view s) { return *IpAddr::parse(s); }

TEST(Varint, ShortestFormAndClamp) {
  struct Case {
    std::uint64_t value;
    Bytes wire;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {1073741823, {0xbf, 0xff, 0xff, 0xff}},
      {1073741824, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {kVarintMax, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {~std::uint64_t{0}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_varint(c.value, out);
    EXPECT_EQ(out, c.wire) << c.value;
    auto back = read_varint(out);
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(back->value, std::min(c.value, kVarintMax));
    EXPECT_TRUE(back->rest.empty());
    // Every proper prefix is incomplete.
    for (std::size_t n = 0; n < out.size(); ++n) EXPECT_FALSE(read_varint(std::span(out).first(n))) << c.value;
  }
}

TEST(Varint, ReadsNonShortestFormsAndLeavesTheRest) {
  const Bytes wire = bytes({0x80, 0x00, 0x00, 0x05, 0xaa});
  auto r = read_varint(wire);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 5u);
  EXPECT_EQ(Bytes(r->rest.begin(), r->rest.end()), bytes({0xaa}));
}

TEST(Capsule, EveryVariantRoundTrips) {
  const Capsule capsules[] = {
      DatagramCapsule{bytes({0, 0x45, 0, 0, 20})},
      DatagramCapsule{},
      AddressAssignCapsule{{{0, ip("10.64.0.2"), 32}, {0, ip("fd00::2"), 128}, {0, ip("10.0.0.1"), 0}}},
      AddressRequestCapsule{{{1, ip("0.0.0.0"), 32}, {2, ip("::"), 64}}},
      RouteAdvertisementCapsule{{{ip("0.0.0.0"), ip("9.255.255.255"), 0},
                                 {ip("11.0.0.0"), ip("255.255.255.255"), 0},
                                 {ip("10.0.0.0"), ip("10.0.0.0"), 17},
                                 {ip("::"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 0}}},
      AddressAssignCapsule{},
      OtherCapsule{0x1234, bytes({1, 2, 3})},
      OtherCapsule{kVarintMax, {}},
  };
  for (const auto& c : capsules) {
    Bytes wire;
    encode_capsule(c, wire);
    wire.push_back(0x99);  // the start of whatever follows stays
    auto d = decode_capsule(wire);
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(*d);
    EXPECT_EQ(**d, c);
    EXPECT_EQ(wire, bytes({0x99}));
  }
}

TEST(Capsule, DatagramCapsuleOfAPacket) {
  Bytes packet(1280, 0x5a);
  auto c = datagram_capsule(packet);
  Bytes wire, fast;
  encode_capsule(c, wire);
  write_datagram_capsule(packet, fast);
  EXPECT_EQ(wire, fast);
  // type 1 byte, length 2 bytes, context ID 1 byte.
  EXPECT_EQ(wire.size(), 1284u);
  EXPECT_EQ(datagram_capsule_size(1280), 1284u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), bytes({0x00, 0x45, 0x01, 0x00}));
}

TEST(Capsule, LengthLimitAppliesBeforeTheValueArrives) {
  Bytes over;
  write_varint(0, over);
  write_varint(65552, over);
  auto r = decode_capsule(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "capsule value of 65552 bytes exceeds limit");

  Bytes at_limit;
  write_varint(0x1234, at_limit);
  write_varint(65551, at_limit);
  at_limit.resize(at_limit.size() + 65550);
  const Bytes before = at_limit;
  auto waiting = decode_capsule(at_limit);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  EXPECT_EQ(at_limit, before);
  at_limit.push_back(0);
  auto whole = decode_capsule(at_limit);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(std::get<OtherCapsule>(**whole).value.size(), 65551u);
  EXPECT_TRUE(at_limit.empty());

  Bytes huge = bytes({0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  auto h = decode_capsule(huge);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), CapsuleError::too_large(kVarintMax));
}

TEST(Capsule, IncompleteInputWaitsAndConsumesNothing) {
  const Bytes first = capsule_bytes(0x1234, bytes({1, 2, 3}));
  const Bytes second = capsule_bytes(1, bytes({0, 4, 10, 64, 0, 2, 32}));
  Bytes buf = cat(first, Bytes(second.begin(), second.begin() + 4));
  auto r = decode_capsule(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (Capsule{OtherCapsule{0x1234, bytes({1, 2, 3})}}));
  EXPECT_EQ(buf, Bytes(second.begin(), second.begin() + 4));
  auto again = decode_capsule(buf);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(buf.size(), 4u);

  for (std::size_t n = 0; n < second.size(); ++n) {
    Bytes part(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(n));
    auto p = decode_capsule(part);
    ASSERT_TRUE(p) << n;
    EXPECT_FALSE(*p) << n;
    EXPECT_EQ(part.size(), n);
  }
}

TEST(Capsule, MalformedValues) {
  struct Case {
    const char* name;
    std::uint64_t type;
    Bytes value;
    std::string error;
  };
  const Case cases[] = {
      {"assign ip version 5", 1, bytes({0, 5, 1, 2, 3, 4, 32}), "invalid capsule: ip version"},
      {"assign v4 prefix 33", 1, bytes({0, 4, 10, 0, 0, 1, 33}), "invalid capsule: prefix length"},
      {"assign v6 prefix 129", 1, cat(bytes({0, 6}), cat(Bytes(16, 0xfd), bytes({129}))),
       "invalid capsule: prefix length"},
      {"assign cut after two address bytes", 1, bytes({0, 4, 10, 64}), "capsule value truncated"},
      {"assign without prefix", 1, bytes({0, 4, 10, 64, 0, 1}), "capsule value truncated"},
      {"assign ends after request id", 1, bytes({0}), "capsule value truncated"},
      {"assign ends inside request id", 1, bytes({0x40}), "capsule value truncated"},
      {"assign second entry broken", 1, bytes({0, 4, 10, 0, 0, 1, 32, 9, 7}), "invalid capsule: ip version"},
      {"request id zero", 2, bytes({0, 4, 10, 0, 0, 1, 32}), "invalid capsule: zero request id"},
      {"request id twice", 2, bytes({7, 4, 10, 0, 0, 1, 32, 7, 4, 10, 0, 0, 2, 32}),
       "invalid capsule: duplicate request id"},
      {"range ip version", 3, bytes({5, 1, 2, 3, 4, 1, 2, 3, 4, 0}), "invalid capsule: ip version"},
      {"range truncated", 3, bytes({4, 1, 2, 3, 4, 1, 2, 3, 4}), "capsule value truncated"},
      {"range start after end", 3, bytes({4, 10, 0, 0, 2, 10, 0, 0, 1, 6}), "invalid capsule: range start after end"},
      {"range v6 then v4", 3, cat(cat(bytes({6}), Bytes(32, 0)), bytes({0, 4, 10, 0, 0, 0, 10, 0, 0, 1, 0})),
       "invalid capsule: ranges unordered or overlapping"},
      {"range second starts at first's end", 3,
       bytes({4, 10, 0, 0, 0, 10, 0, 0, 9, 6, 4, 10, 0, 0, 9, 10, 0, 0, 20, 6}),
       "invalid capsule: ranges unordered or overlapping"},
      {"range protocol goes down", 3, bytes({4, 10, 0, 0, 0, 10, 0, 0, 9, 17, 4, 11, 0, 0, 0, 11, 0, 0, 1, 6}),
       "invalid capsule: ranges unordered or overlapping"},
  };
  for (const auto& c : cases) {
    Bytes buf = capsule_bytes(c.type, c.value);
    const Bytes before = buf;
    auto r = decode_capsule(buf);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_EQ(buf, before) << c.name << ": an error consumes nothing";
  }
}

TEST(Capsule, ValuesThatDecode) {
  struct Case {
    const char* name;
    std::uint64_t type;
    Bytes value;
    Capsule expected;
  };
  const Case cases[] = {
      {"assign accepts id 0 and repeated ids", 1,
       bytes({7, 4, 10, 0, 0, 1, 32, 7, 4, 10, 0, 0, 2, 32, 0, 4, 1, 1, 1, 1, 0}),
       AddressAssignCapsule{{{7, ip("10.0.0.1"), 32}, {7, ip("10.0.0.2"), 32}, {0, ip("1.1.1.1"), 0}}}},
      {"empty assign", 1, {}, AddressAssignCapsule{}},
      {"empty request", 2, {}, AddressRequestCapsule{}},
      {"one-address range, next protocol may restart", 3,
       bytes({4, 10, 0, 0, 5, 10, 0, 0, 5, 6, 4, 9, 0, 0, 0, 9, 0, 0, 0, 17}),
       RouteAdvertisementCapsule{{{ip("10.0.0.5"), ip("10.0.0.5"), 6}, {ip("9.0.0.0"), ip("9.0.0.0"), 17}}}},
      {"unknown type kept as received", 0x1234, bytes({1, 2, 3}), OtherCapsule{0x1234, bytes({1, 2, 3})}},
      {"datagram with unknown context", 0, bytes({0x40, 0x07, 9}), DatagramCapsule{bytes({0x40, 0x07, 9})}},
  };
  for (const auto& c : cases) {
    Bytes buf = capsule_bytes(c.type, c.value);
    auto r = decode_capsule(buf);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_TRUE(*r) << c.name;
    EXPECT_EQ(**r, c.expected) << c.name;
    EXPECT_TRUE(buf.empty()) << c.name;
  }
}

TEST(H3Datagram, PayloadAndParse) {
  const Bytes packet = bytes({0x45, 1, 2});
  auto p = h3_datagram_payload(100, packet);
  EXPECT_EQ(p, bytes({0x40, 100, 0x00, 0x45, 1, 2}));
  auto d = parse_h3_datagram(p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->quarter_stream_id, 100u);
  EXPECT_EQ(d->context_id, 0u);
  EXPECT_EQ(Bytes(d->data.begin(), d->data.end()), packet);

  auto empty = parse_h3_datagram(bytes({4, 0}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
  for (const Bytes& short_one : {Bytes{}, bytes({4}), bytes({0x40}), bytes({4, 0x40})})
    EXPECT_FALSE(parse_h3_datagram(short_one));
}

TEST(UsableAddresses, FirstUsableOfEachFamilyAsHostNetwork) {
  const std::vector<AssignedAddress> in = {
      {0, ip("127.0.0.1"), 8}, {0, ip("10.64.1.5"), 24},        {0, ip("10.64.1.6"), 32},
      {0, ip("fd00::5"), 64},  {0, ip("::ffff:10.0.0.1"), 128},
  };
  EXPECT_EQ(usable_addresses(in),
            (std::vector<IpNetwork>{*IpNetwork::parse("10.64.1.5/32"), *IpNetwork::parse("fd00::5/128")}));

  const char* unusable[] = {"0.0.0.0",   "255.255.255.255", "127.1.2.3", "169.254.9.9",
                            "224.0.0.1", "239.1.1.1",       "::",        "::1",
                            "fe80::1",   "febf::1",         "ff02::1",   "::ffff:1.2.3.4"};
  for (const char* a : unusable)
    EXPECT_TRUE(usable_addresses(std::vector<AssignedAddress>{{0, ip(a), 32}}).empty()) << a;
  const char* usable_ones[] = {"1.1.1.1", "223.255.255.255", "240.0.0.1", "169.253.0.1",
                               "fec0::1", "2001:db8::1",     "::2"};
  for (const char* a : usable_ones)
    EXPECT_EQ(usable_addresses(std::vector<AssignedAddress>{{0, ip(a), 0}}).size(), 1u) << a;

  // IPv6 first keeps its place.
  auto order = usable_addresses(std::vector<AssignedAddress>{{0, ip("2001:db8::1"), 0}, {0, ip("10.0.0.1"), 0}});
  ASSERT_EQ(order.size(), 2u);
  EXPECT_TRUE(order[0].addr.is_v6());
}

TEST(CapsuleStream, ACapsuleSplitAcrossReadsDecodesOnceWhole) {
  Bytes wire;
  encode_capsule(AddressAssignCapsule{{{0, ip("10.64.0.2"), 32}}}, wire);
  write_datagram_capsule(bytes({0x45, 7, 7, 7}), wire);
  CapsuleStream s;
  std::vector<Capsule> got;
  for (std::uint8_t b : wire) {
    s.append(std::span(&b, 1));
    auto r = s.next();
    ASSERT_TRUE(r);
    if (*r) got.push_back(std::move(**r));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], datagram_capsule(bytes({0x45, 7, 7, 7})));
  EXPECT_TRUE(s.empty());
}

TEST(CapsuleStream, TunnelReceive) {
  CapsuleStream s;
  Bytes wire;
  write_datagram_capsule(Bytes(10, 0xab), wire);                           // delivered, cut to the buffer
  encode_capsule(DatagramCapsule{bytes({0x01, 0x45})}, wire);              // context 1: dropped
  encode_capsule(DatagramCapsule{bytes({0x40})}, wire);                    // unreadable context: dropped
  encode_capsule(AddressAssignCapsule{{{0, ip("127.0.0.1"), 32}}}, wire);  // no usable address
  encode_capsule(AddressAssignCapsule{{{0, ip("10.64.0.9"), 24}}}, wire);
  encode_capsule(RouteAdvertisementCapsule{}, wire);
  encode_capsule(OtherCapsule{77, bytes({1})}, wire);
  write_datagram_capsule({}, wire);  // an empty packet
  s.append(wire);

  using K = CapsuleStream::Event::Kind;
  Bytes buf(4);
  std::vector<std::pair<K, std::size_t>> kinds;
  std::vector<std::vector<IpNetwork>> lists;
  for (;;) {
    auto r = s.receive(buf);
    ASSERT_TRUE(r) << r.error();
    if (!*r) break;
    kinds.emplace_back((*r)->kind, (*r)->length);
    if ((*r)->kind == K::Addresses) lists.push_back((*r)->addresses);
    if (kinds.size() == 1) {
      EXPECT_EQ(buf, Bytes(4, 0xab));
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::pair<K, std::size_t>>{{K::Packet, 4},
                                                           {K::Dropped, 0},
                                                           {K::Dropped, 0},
                                                           {K::Addresses, 0},
                                                           {K::Addresses, 0},
                                                           {K::Dropped, 0},
                                                           {K::Dropped, 0},
                                                           {K::Packet, 0}}));
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_TRUE(lists[0].empty());
  EXPECT_EQ(lists[1], (std::vector<IpNetwork>{*IpNetwork::parse("10.64.0.9/32")}));
  EXPECT_TRUE(s.empty());
}

TEST(CapsuleStream, ErrorsLeaveThePendingBytes) {
  CapsuleStream s;
  Bytes wire = capsule_bytes(2, bytes({0, 4, 10, 0, 0, 1, 32}));
  s.append(wire);
  Bytes buf(16);
  auto r = s.receive(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid capsule: zero request id");
  EXPECT_EQ(s.size(), wire.size());
}

TEST(CapsuleStream, StorageIsReusedAcrossManyPackets) {
  CapsuleStream s(16384);
  Bytes wire;
  for (int i = 0; i < 20; ++i) write_datagram_capsule(Bytes(1280, static_cast<std::uint8_t>(i)), wire);
  Bytes buf(1500);
  std::size_t fed = 0, delivered = 0;
  // Reads of odd sizes, the way a stream hands them over.
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = std::min<std::size_t>(1000 + round % 7 * 331, wire.size() - fed);
    auto room = s.prepare(n);
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(fed), n, room.begin());
    s.commit(n);
    fed = (fed + n) % wire.size();
    for (;;) {
      auto r = s.receive(buf);
      ASSERT_TRUE(r);
      if (!*r) break;
      ASSERT_EQ((*r)->length, 1280u);
      EXPECT_EQ(buf[0], static_cast<std::uint8_t>(delivered % 20));
      ++delivered;
    }
    EXPECT_LT(s.size(), datagram_capsule_size(1280));
  }
  EXPECT_GT(delivered, 100u);
}

}  // namespace
}  // namespace teskal::transport::masque
