#include "service/win/wfp/wfp_txn.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/base/process.hpp"
#include "platform/wfp/fwpm.hpp"
#include "platform/wfp/utf16.hpp"

namespace teskal::service::win::wfp {
namespace {

using namespace teskal::platform;

constexpr GUID kProviderKey = {0x944523e7, 0x5bd4, 0x433c, {0xb0, 0x09, 0x9f, 0xbe, 0x2d, 0xbf, 0xf7, 0xb5}};
constexpr GUID kSublayerKey = {0xda6147f2, 0xc744, 0x45f1, {0x85, 0x58, 0xf2, 0xbd, 0x16, 0x04, 0x39, 0x63}};
constexpr std::uint32_t kFileNotFound = 0x80070002;  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
constexpr UINT32 kEnumPage = 128;

const GUID kLayers[] = {FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWPM_LAYER_ALE_AUTH_CONNECT_V6,
                        FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6};

bool not_found(DWORD r) {
  return r == FWP_E_FILTER_NOT_FOUND || r == FWP_E_PROVIDER_NOT_FOUND || r == FWP_E_SUBLAYER_NOT_FOUND;
}

Err<WfpError> fail(std::string_view api, DWORD code) { return err(WfpError{api, code}); }

// Ends an open transaction unless it was committed.
class TxnGuard {
 public:
  explicit TxnGuard(HANDLE h) : h_(h) {}
  ~TxnGuard() {
    if (h_) FwpmTransactionAbort0(h_);
  }
  void committed() { h_ = nullptr; }
  TxnGuard(const TxnGuard&) = delete;
  TxnGuard& operator=(const TxnGuard&) = delete;

 private:
  HANDLE h_;
};

std::u16string wide(std::string_view s) { return wfp_utf16::from_utf8(s).value_or(std::u16string()); }

const GUID& layer_key(Layer l) { return kLayers[static_cast<std::size_t>(l) & 3]; }

UINT32 v4_mask(unsigned prefix) {
  prefix = std::min(prefix, 32u);
  return prefix == 0 ? 0 : ~UINT32{0} << (32 - prefix);
}

// Storage the conditions of one filter point into; lives until the filter has been added.
struct ConditionStore {
  std::deque<UINT64> u64;
  std::deque<FWP_BYTE_ARRAY16> array16;
  std::deque<FWP_V4_ADDR_AND_MASK> v4;
  std::deque<FWP_V6_ADDR_AND_MASK> v6;
  std::deque<FWP_RANGE0> ranges;
  std::deque<FWP_BYTE_BLOB> blobs;
  std::vector<FWPM_FILTER_CONDITION0> list;

  FWPM_FILTER_CONDITION0& push(const GUID& field, FWP_MATCH_TYPE match) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = field;
    c.matchType = match;
    return list.emplace_back(c);
  }
};

// Fails only for an AppId condition when there is no identifier to use.
bool build_condition(ConditionStore& st, const FilterCondition& cond, std::vector<std::uint8_t>* app) {
  return std::visit(
      [&](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cond::LocalInterface>) {
          auto& k = st.push(FWPM_CONDITION_IP_LOCAL_INTERFACE, FWP_MATCH_EQUAL);
          k.conditionValue.type = FWP_UINT64;
          k.conditionValue.uint64 = &st.u64.emplace_back(c.luid);
        } else if constexpr (std::is_same_v<C, cond::Loopback>) {
          auto& k = st.push(FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_ALL_SET);
          k.conditionValue.type = FWP_UINT32;
          k.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
        } else if constexpr (std::is_same_v<C, cond::Protocol>) {
          auto& k = st.push(FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL);
          k.conditionValue.type = FWP_UINT8;
          k.conditionValue.uint8 = c.proto == Proto::Tcp ? 6 : c.proto == Proto::Udp ? 17 : 58;
        } else if constexpr (std::is_same_v<C, cond::RemoteAddress>) {
          auto& k = st.push(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL);
          if (c.addr.is_v4()) {
            k.conditionValue.type = FWP_UINT32;
            k.conditionValue.uint32 = c.addr.v4_u32();
          } else {
            auto& a = st.array16.emplace_back();
            std::copy_n(c.addr.data(), 16, a.byteArray16);
            k.conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
            k.conditionValue.byteArray16 = &a;
          }
        } else if constexpr (std::is_same_v<C, cond::RemoteSubnet>) {
          auto& k = st.push(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL);
          if (c.net.addr.is_v4()) {
            k.conditionValue.type = FWP_V4_ADDR_MASK;
            k.conditionValue.v4AddrMask =
                &st.v4.emplace_back(FWP_V4_ADDR_AND_MASK{c.net.addr.v4_u32(), v4_mask(c.net.prefix)});
          } else {
            auto& m = st.v6.emplace_back();
            std::copy_n(c.net.addr.data(), 16, m.addr);
            m.prefixLength = static_cast<UINT8>(std::min<unsigned>(c.net.prefix, 128));
            k.conditionValue.type = FWP_V6_ADDR_MASK;
            k.conditionValue.v6AddrMask = &m;
          }
        } else if constexpr (std::is_same_v<C, cond::RemotePort>) {
          if (c.first == c.last) {
            auto& k = st.push(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL);
            k.conditionValue.type = FWP_UINT16;
            k.conditionValue.uint16 = c.first;
          } else {
            auto& k = st.push(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_RANGE);
            auto& r = st.ranges.emplace_back();
            r.valueLow.type = FWP_UINT16;
            r.valueLow.uint16 = c.first;
            r.valueHigh.type = FWP_UINT16;
            r.valueHigh.uint16 = c.last;
            k.conditionValue.type = FWP_RANGE_TYPE;
            k.conditionValue.rangeValue = &r;
          }
        } else if constexpr (std::is_same_v<C, cond::LocalPort>) {
          auto& k = st.push(FWPM_CONDITION_IP_LOCAL_PORT, FWP_MATCH_EQUAL);
          k.conditionValue.type = FWP_UINT16;
          k.conditionValue.uint16 = c.port;
        } else {
          static_assert(std::is_same_v<C, cond::AppId>);
          if (!app) return false;
          auto& k = st.push(FWPM_CONDITION_ALE_APP_ID, FWP_MATCH_EQUAL);
          k.conditionValue.type = FWP_BYTE_BLOB_TYPE;
          k.conditionValue.byteBlob =
              &st.blobs.emplace_back(FWP_BYTE_BLOB{static_cast<UINT32>(app->size()), app->data()});
        }
        return true;
      },
      cond);
}

FWPM_SESSION0 session_settings(bool dynamic, std::u16string& name) {
  FWPM_SESSION0 s{};
  s.displayData.name = name.data();
  s.flags = dynamic ? FWPM_SESSION_FLAG_DYNAMIC : 0;
  s.txnWaitTimeoutInMSec = kTxnWaitMs;
  return s;
}

}  // namespace

std::string WfpError::display() const { return fmt::format("WFP call {} failed with 0x{:08x}", api, code); }

Result<Engine, WfpError> Engine::open(bool dynamic) {
  auto name = wide(kSessionName);
  auto s = session_settings(dynamic, name);
  HANDLE h = nullptr;
  if (DWORD r = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h)) return fail("FwpmEngineOpen0", r);
  return Engine(h, dynamic);
}

Engine& Engine::operator=(Engine&& o) noexcept {
  if (this != &o) {
    if (handle_) FwpmEngineClose0(handle_);
    handle_ = o.handle_;
    dynamic_ = o.dynamic_;
    o.handle_ = nullptr;
  }
  return *this;
}

Engine::~Engine() {
  if (handle_) FwpmEngineClose0(handle_);
}

Result<void, WfpError> ensure_provider() {
  auto engine = Engine::open(false);
  if (!engine) return err(engine.error());
  HANDLE h = engine->handle();
  if (DWORD r = FwpmTransactionBegin0(h, 0)) return fail("FwpmTransactionBegin0", r);
  TxnGuard txn(h);

  auto provider_name = wide("TESKAL");
  FWPM_PROVIDER0 provider{};
  provider.providerKey = kProviderKey;
  provider.displayData.name = provider_name.data();
  provider.flags = FWPM_PROVIDER_FLAG_PERSISTENT;
  if (DWORD r = FwpmProviderAdd0(h, &provider, nullptr); r && r != FWP_E_ALREADY_EXISTS)
    return fail("FwpmProviderAdd0", r);

  auto sublayer_name = wide(kSessionName);
  GUID provider_key = kProviderKey;
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = kSublayerKey;
  sublayer.displayData.name = sublayer_name.data();
  sublayer.flags = FWPM_SUBLAYER_FLAG_PERSISTENT;
  sublayer.providerKey = &provider_key;
  sublayer.weight = 0xFFFF;
  if (DWORD r = FwpmSubLayerAdd0(h, &sublayer, nullptr); r && r != FWP_E_ALREADY_EXISTS)
    return fail("FwpmSubLayerAdd0", r);

  if (DWORD r = FwpmTransactionCommit0(h)) return fail("FwpmTransactionCommit0", r);
  txn.committed();
  return ok_v;
}

Result<std::vector<std::uint64_t>, WfpError> provider_filter_ids(void* engine) {
  std::vector<std::uint64_t> ids;
  GUID provider_key = kProviderKey;
  for (const auto& layer : kLayers) {
    FWPM_FILTER_ENUM_TEMPLATE0 t{};
    t.providerKey = &provider_key;
    t.layerKey = layer;
    t.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    t.actionMask = 0xFFFFFFFF;
    HANDLE e = nullptr;
    if (DWORD r = FwpmFilterCreateEnumHandle0(engine, &t, &e)) return fail("FwpmFilterCreateEnumHandle0", r);
    for (;;) {
      FWPM_FILTER0** entries = nullptr;
      UINT32 n = 0;
      if (DWORD r = FwpmFilterEnum0(engine, e, kEnumPage, &entries, &n)) {
        FwpmFilterDestroyEnumHandle0(engine, e);
        return fail("FwpmFilterEnum0", r);
      }
      for (UINT32 i = 0; i < n; ++i) ids.push_back(entries[i]->filterId);
      FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
      if (n == 0) break;
    }
    FwpmFilterDestroyEnumHandle0(engine, e);
  }
  return ids;
}

Result<std::vector<std::uint8_t>, WfpError> app_id(const std::filesystem::path& executable) {
  auto name = wfp_utf16::from_utf8(executable.string());
  if (!name) return fail("FwpmGetAppIdFromFileName0", kFileNotFound);
  FWP_BYTE_BLOB* blob = nullptr;
  if (DWORD r = FwpmGetAppIdFromFileName0(name->c_str(), &blob)) return fail("FwpmGetAppIdFromFileName0", r);
  std::vector<std::uint8_t> bytes;
  if (blob && blob->data && blob->size) bytes.assign(blob->data, blob->data + blob->size);
  FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  if (bytes.empty()) return fail("FwpmGetAppIdFromFileName0", kFileNotFound);
  return bytes;
}

Result<std::uint64_t, WfpError> add_filter(WinBfe& bfe, std::uint32_t session, const FilterSpec& spec,
                                           bool persistent) {
  const bool wants_app = std::any_of(spec.conditions.begin(), spec.conditions.end(),
                                     [](const auto& c) { return std::holds_alternative<cond::AppId>(c); });
  if (wants_app && !bfe.service_app_id) {
    auto exe = platform::current_executable();
    auto id = exe ? app_id(*exe) : Result<std::vector<std::uint8_t>, WfpError>(fail("FwpmGetAppIdFromFileName0", kFileNotFound));
    if (id) {
      bfe.service_app_id = std::move(*id);
    } else {
      log::error(kLogTarget, "cannot determine the service's WFP app id; relay permits refused",
                 {{"error", id.error().display()}});
    }
  }

  auto it = bfe.sessions.find(session);
  if (it == bfe.sessions.end()) return fail("session", 0);

  ConditionStore conds;
  auto* app = bfe.service_app_id ? &*bfe.service_app_id : nullptr;
  for (const auto& c : spec.conditions)
    if (!build_condition(conds, c, app)) return fail("FwpmGetAppIdFromFileName0", kFileNotFound);

  auto name = wide(spec.name);
  GUID provider_key = kProviderKey;
  FWPM_FILTER0 f{};
  f.displayData.name = name.data();
  f.flags = (persistent ? FWPM_FILTER_FLAG_PERSISTENT : 0) | (spec.block ? FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT : 0);
  f.providerKey = &provider_key;
  f.layerKey = layer_key(spec.layer);
  f.subLayerKey = kSublayerKey;
  f.weight.type = FWP_UINT8;
  f.weight.uint8 = spec.weight;
  f.numFilterConditions = static_cast<UINT32>(conds.list.size());
  f.filterCondition = conds.list.empty() ? nullptr : conds.list.data();
  f.action.type = spec.block ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
  UINT64 id = 0;
  if (DWORD r = FwpmFilterAdd0(it->second.handle(), &f, nullptr, &id)) return fail("FwpmFilterAdd0", r);
  return id;
}

Result<void, WfpError> recover() {
  auto engine = Engine::open(false);
  if (!engine) return err(engine.error());
  HANDLE h = engine->handle();
  if (DWORD r = FwpmTransactionBegin0(h, 0)) return fail("FwpmTransactionBegin0", r);
  TxnGuard txn(h);
  auto ids = provider_filter_ids(h);
  if (!ids) return err(ids.error());
  for (auto id : *ids)
    if (DWORD r = FwpmFilterDeleteById0(h, id); r && !not_found(r)) return fail("FwpmFilterDeleteById0", r);
  if (DWORD r = FwpmSubLayerDeleteByKey0(h, &kSublayerKey); r && !not_found(r))
    return fail("FwpmSubLayerDeleteByKey0", r);
  if (DWORD r = FwpmProviderDeleteByKey0(h, &kProviderKey); r && !not_found(r))
    return fail("FwpmProviderDeleteByKey0", r);
  if (DWORD r = FwpmTransactionCommit0(h)) return fail("FwpmTransactionCommit0", r);
  txn.committed();
  return ok_v;
}

Result<bool, WfpError> filters_present() {
  auto engine = Engine::open(false);
  if (!engine) return err(engine.error());
  auto ids = provider_filter_ids(engine->handle());
  if (!ids) return err(ids.error());
  return !ids->empty();
}

std::string WfpTxn::debug() const {
  return fmt::format("WfpTxn(sessions: {}, dynamic: {}, persistent: {}, clean: {})", bfe_.sessions.size(),
                     dynamic_ ? dynamic_->filters.size() : 0, persistent_ ? persistent_->filters.size() : 0, clean_);
}

Result<void, Error> WfpTxn::apply(const FilterPlan& plan) {
  auto r = apply_plan(plan);
  if (!r) return err(Error(r.error().display()));
  return ok_v;
}

void WfpTxn::close_slot(std::optional<Open>& slot) {
  if (!slot) return;
  bfe_.sessions.erase(slot->id);  // closing it takes a dynamic session's filters away
  slot.reset();
}

Result<void, WfpError> WfpTxn::apply_plan(const FilterPlan& plan) {
  if (plan.filters.empty()) {
    if (!dynamic_ && !persistent_ && clean_) return ok_v;
    close_slot(dynamic_);
    close_slot(persistent_);
    auto r = recover();
    if (!r) return r;
    clean_ = true;
    return ok_v;
  }

  const bool p = plan.persistent;
  auto& slot = p ? persistent_ : dynamic_;
  auto& other = p ? dynamic_ : persistent_;

  if (auto r = ensure_provider(); !r) return r;
  if (!slot) {
    auto engine = Engine::open(!p);
    if (!engine) return err(engine.error());
    auto key = ++bfe_.next;
    bfe_.sessions.insert_or_assign(key, std::move(*engine));
    slot = Open{key, {}};
  }
  HANDLE h = bfe_.sessions.at(slot->id).handle();

  if (DWORD r = FwpmTransactionBegin0(h, 0)) return fail("FwpmTransactionBegin0", r);
  TxnGuard txn(h);

  auto old = provider_filter_ids(h);
  if (!old) return err(old.error());
  if (p && dynamic_) {
    // Those go with their session once this transaction is in.
    std::erase_if(*old, [&](std::uint64_t id) {
      return std::find(dynamic_->filters.begin(), dynamic_->filters.end(), id) != dynamic_->filters.end();
    });
  }

  std::vector<std::uint64_t> added;
  added.reserve(plan.filters.size());
  for (const auto& spec : plan.filters) {
    auto id = add_filter(bfe_, slot->id, spec, p);
    if (!id) return err(id.error());
    added.push_back(*id);
  }
  for (auto id : *old)
    if (DWORD r = FwpmFilterDeleteById0(h, id); r && !not_found(r)) return fail("FwpmFilterDeleteById0", r);
  if (DWORD r = FwpmTransactionCommit0(h)) return fail("FwpmTransactionCommit0", r);
  txn.committed();

  clean_ = false;
  slot->filters = std::move(added);
  close_slot(other);
  return ok_v;
}

}  // namespace teskal::service::win::wfp
