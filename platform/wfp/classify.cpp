#include "platform/wfp/classify.hpp"

#include <algorithm>
#include <map>

#include "platform/wfp/filter_store.hpp"

namespace teskal::platform::wfp {
namespace {

using wfp_store::Condition;
using wfp_store::Filter;
using wfp_store::State;

GUID layer_of(const Connection& c) {
  bool v6 = c.remote.is_v6();
  if (c.direction == Direction::Outbound) return v6 ? FWPM_LAYER_ALE_AUTH_CONNECT_V6 : FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  return v6 ? FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 : FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
}

bool compare(FWP_MATCH_TYPE m, std::uint64_t x, std::uint64_t v) {
  switch (m) {
    case FWP_MATCH_EQUAL: return x == v;
    case FWP_MATCH_NOT_EQUAL: return x != v;
    case FWP_MATCH_GREATER: return x > v;
    case FWP_MATCH_LESS: return x < v;
    case FWP_MATCH_GREATER_OR_EQUAL: return x >= v;
    case FWP_MATCH_LESS_OR_EQUAL: return x <= v;
    case FWP_MATCH_FLAGS_ALL_SET: return (x & v) == v;
    case FWP_MATCH_FLAGS_ANY_SET: return (x & v) != 0;
    case FWP_MATCH_FLAGS_NONE_SET: return (x & v) == 0;
    default: return false;
  }
}

bool prefix_match(const std::uint8_t* a, const std::uint8_t* b, unsigned prefix) {
  for (unsigned i = 0; i < 16 && prefix > 0; ++i, prefix = prefix >= 8 ? prefix - 8 : 0) {
    std::uint8_t mask = prefix >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - prefix));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool bytes_match(FWP_MATCH_TYPE m, const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& v) {
  if (m == FWP_MATCH_EQUAL) return x == v;
  if (m == FWP_MATCH_NOT_EQUAL) return x != v;
  return false;
}

bool matches(const Condition& k, const Connection& c) {
  const auto& v = k.value;
  auto integer = [&](std::uint64_t x) {
    if (v.type == FWP_RANGE_TYPE) return v.lo <= x && x <= v.hi;
    return compare(k.match, x, v.num);
  };
  if (k.field == FWPM_CONDITION_IP_LOCAL_INTERFACE) return integer(c.local_interface);
  if (k.field == FWPM_CONDITION_FLAGS) return integer(c.loopback ? FWP_CONDITION_FLAG_IS_LOOPBACK : 0);
  if (k.field == FWPM_CONDITION_IP_PROTOCOL) return integer(c.protocol);
  if (k.field == FWPM_CONDITION_IP_REMOTE_PORT) return integer(c.remote_port);
  if (k.field == FWPM_CONDITION_IP_LOCAL_PORT) return integer(c.local_port);
  if (k.field == FWPM_CONDITION_ALE_APP_ID) return bytes_match(k.match, c.app_id, v.bytes);
  if (k.field == FWPM_CONDITION_IP_REMOTE_ADDRESS) {
    if (c.remote.is_v4()) {
      std::uint32_t x = c.remote.v4_u32();
      if (v.type == FWP_V4_ADDR_MASK) return (x & v.mask) == (static_cast<std::uint32_t>(v.num) & v.mask);
      return integer(x);
    }
    if (v.type == FWP_V6_ADDR_MASK) return prefix_match(c.remote.data(), v.bytes.data(), v.prefix);
    return bytes_match(k.match, std::vector<std::uint8_t>(c.remote.data(), c.remote.data() + 16), v.bytes);
  }
  return false;
}

// Conditions on the same field are alternatives; different fields must all match.
bool matches(const Filter& f, const Connection& c) {
  std::map<std::string, bool> fields;
  for (const auto& k : f.conditions) {
    auto& hit = fields[wfp_store::guid_text(k.field)];
    hit = hit || matches(k, c);
  }
  return std::all_of(fields.begin(), fields.end(), [](const auto& e) { return e.second; });
}

}  // namespace

Result<Decision, DWORD> classify(const Connection& c) {
  auto st = wfp_store::read_live();
  if (!st) return err(st.error());
  const GUID layer = layer_of(c);

  struct Sub {
    std::uint16_t weight = 0;
    std::string key;
    std::vector<const Filter*> hits;
  };
  std::map<std::string, Sub> subs;
  for (const auto& f : st->filters) {
    if (!(f.layer == layer) || !matches(f, c)) continue;
    auto key = wfp_store::guid_text(f.sublayer);
    auto& s = subs[key];
    s.key = key;
    if (auto* l = st->sublayer(f.sublayer)) s.weight = l->weight;
    s.hits.push_back(&f);
  }
  std::vector<Sub*> order;
  for (auto& [k, s] : subs) order.push_back(&s);
  std::sort(order.begin(), order.end(), [](const Sub* a, const Sub* b) {
    return a->weight != b->weight ? a->weight > b->weight : a->key < b->key;
  });

  std::optional<Decision> current;
  bool hard = false;
  for (auto* s : order) {
    const Filter* f = *std::min_element(s->hits.begin(), s->hits.end(), [](const Filter* a, const Filter* b) {
      if (a->effective_weight != b->effective_weight) return a->effective_weight > b->effective_weight;
      bool ab = a->action == FWP_ACTION_BLOCK, bb = b->action == FWP_ACTION_BLOCK;
      if (ab != bb) return ab;
      return a->id < b->id;
    });
    Decision d{f->action == FWP_ACTION_BLOCK ? Verdict::Block : Verdict::Permit, f->id};
    bool d_hard = f->flags & FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
    if (!current) {
      current = d, hard = d_hard;
      continue;
    }
    if (hard) break;  // nothing below may override it
    if (d.verdict == Verdict::Block) {
      current = d, hard = d_hard;  // a block overrides a permit or a soft block
    } else if (current->verdict == Verdict::Permit) {
      if (d_hard) current = d, hard = true;
    } else if (d_hard) {
      current = d, hard = true;  // only a hard permit overrides a soft block
    }
  }
  return current.value_or(Decision{});
}

}  // namespace teskal::platform::wfp
