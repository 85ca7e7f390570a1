/*
 * Implements the Fwpm engine calls on top of the shared filter store, with sessions, enumerations
 * and handed-out memory tracked in process-wide maps keyed by handle or pointer. A call first
 * resolves its session handle and holds that session's mutex until it returns. Writes go either to
 * the working copy of the session's open transaction or through an implicit transaction that locks
 * the engine, loads, applies and saves. Reads use that working copy, or otherwise the live
 * committed state. Every structure returned to a caller lives in an arena until FwpmFreeMemory0 is
 * given its top pointer.
 */
#include "platform/wfp/fwpm.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/platform.hpp"
#include "platform/wfp/filter_store.hpp"
#include "platform/wfp/utf16.hpp"

namespace teskal::platform {
namespace {

using wfp_store::Condition;
using wfp_store::EngineLock;
using wfp_store::Filter;
using wfp_store::State;
using wfp_store::Value;

// Per-handle session state. `mu` serializes calls on one handle. `closed` lets a call that looked
// the session up before FwpmEngineClose0 erased it still be refused once it gets the mutex.
struct Session {
  std::mutex mu;
  bool closed = false;
  // Stamped as `owner` on every object this session adds when it is dynamic.
  UINT64 id = 0;
  bool dynamic = false;
  // Passed to EngineLock::acquire for both explicit and implicit transactions. A session opened
  // without an FWPM_SESSION0 gets 0.
  UINT32 wait_ms = 0;
  // Set only for dynamic sessions. Resetting it ends the session for every reader of the store, so
  // its objects drop out.
  std::optional<wfp_store::SessionMarker> marker;
  // Holds the engine lock for the whole transaction, so no other transaction or implicit write
  // anywhere can interleave with it. `working` is the loaded state that the changes go to.
  struct Txn {
    EngineLock lock;
    State working;
    // Whether the commit has anything to write: a change made in the transaction, or objects of ended
    // sessions left out when it began. A transaction that only met what exists (the service makes sure of
    // its provider and sublayer on every change of its filters) leaves the file alone.
    bool changed = false;
  };
  // Empty when no transaction is open. Resetting it aborts the transaction: the working copy is
  // dropped unsaved and the engine lock is released.
  std::optional<Txn> txn;
  // Enumeration handles created through this session, so that closing the session also closes
  // them.
  std::set<std::uintptr_t> enums;
};

// A snapshot of matching filters taken when the handle is created, so later changes are not seen.
// `pos` advances as FwpmFilterEnum0 hands entries out, and `engine` binds the snapshot to the
// session handle that made it.
struct Enumeration {
  std::uintptr_t engine = 0;
  std::vector<Filter> items;
  std::size_t pos = 0;
};

// Owns what one call handed out until FwpmFreeMemory0.
struct Arena {
  // shared_ptr<void> keeps each object's own deleter, so objects of mixed types are destroyed
  // properly. make_shared objects never move when the vector grows, so every pointer from make
  // stays valid until the arena is gone.
  std::vector<std::shared_ptr<void>> items;
  template <class T, class... A>
  T* make(A&&... a) {
    auto p = std::make_shared<T>(std::forward<A>(a)...);
    items.push_back(p);
    return p.get();
  }
};

// Guards the four globals below. Where it is taken while a session's `mu` is held, `mu` was taken
// first, and no code takes `mu` while holding it.
std::mutex g_mu;
// Sessions and enumerations draw from one counter that starts at 0x1000. A handle value therefore
// never names both kinds, is never null, and is not reused within the process.
std::uintptr_t g_next_handle = 0x1000;
std::map<std::uintptr_t, std::shared_ptr<Session>> g_sessions;
std::map<std::uintptr_t, std::shared_ptr<Enumeration>> g_enums;
// Keyed by the exact pointer handed to the caller, which is the pointer FwpmFreeMemory0 later
// receives.
std::map<void*, std::unique_ptr<Arena>> g_allocs;

std::uintptr_t handle_value(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

// Returns a shared_ptr copy, so the session stays alive for this call even if a concurrent close
// erases it from the map.
std::shared_ptr<Session> find_session(HANDLE h) {
  std::lock_guard lock(g_mu);
  auto it = g_sessions.find(handle_value(h));
  return it == g_sessions.end() ? nullptr : it->second;
}

void* hand_out(std::unique_ptr<Arena> arena, void* top) {
  std::lock_guard lock(g_mu);
  g_allocs[top] = std::move(arena);
  return top;
}

// The four layers the engine knows; `v6` tells the family of their addresses.
struct LayerInfo {
  bool known = false;
  bool v6 = false;
};
// Any other layer GUID yields known == false, which callers turn into FWP_E_LAYER_NOT_FOUND.
LayerInfo layer_info(const GUID& g) {
  if (g == FWPM_LAYER_ALE_AUTH_CONNECT_V4 || g == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4) return {true, false};
  if (g == FWPM_LAYER_ALE_AUTH_CONNECT_V6 || g == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6) return {true, true};
  return {};
}

// Treats every type from FWP_UINT8 up to FWP_UINT64 as an integer.
bool integer_type(UINT32 t) { return t >= FWP_UINT8 && t <= FWP_UINT64; }

// Reads a scalar FWP_VALUE0 (an end of a range) into `out`.
DWORD scalar_from(const FWP_VALUE0& v, UINT64& out) {
  switch (v.type) {
    case FWP_UINT8: out = v.uint8; return ERROR_SUCCESS;
    case FWP_UINT16: out = v.uint16; return ERROR_SUCCESS;
    case FWP_UINT32: out = v.uint32; return ERROR_SUCCESS;
    case FWP_UINT64:
      if (!v.uint64) return FWP_E_NULL_POINTER;
      out = *v.uint64;
      return ERROR_SUCCESS;
    default: return FWP_E_TYPE_MISMATCH;
  }
}

// Copies the caller's value into an owned Value, so nothing stored points into caller memory. Each
// pointer-carried type is checked for null first.
Result<Value, DWORD> value_from(const FWP_CONDITION_VALUE0& c) {
  Value v;
  v.type = c.type;
  switch (c.type) {
    case FWP_UINT8: v.num = c.uint8; break;
    case FWP_UINT16: v.num = c.uint16; break;
    case FWP_UINT32: v.num = c.uint32; break;
    case FWP_UINT64:
      if (!c.uint64) return err(DWORD{FWP_E_NULL_POINTER});
      v.num = *c.uint64;
      break;
    case FWP_BYTE_ARRAY16_TYPE:
      if (!c.byteArray16) return err(DWORD{FWP_E_NULL_POINTER});
      v.bytes.assign(c.byteArray16->byteArray16, c.byteArray16->byteArray16 + 16);
      break;
    case FWP_BYTE_BLOB_TYPE:
      if (!c.byteBlob || (c.byteBlob->size && !c.byteBlob->data)) return err(DWORD{FWP_E_NULL_POINTER});
      v.bytes.assign(c.byteBlob->data, c.byteBlob->data + c.byteBlob->size);
      break;
    case FWP_V4_ADDR_MASK: {
      if (!c.v4AddrMask) return err(DWORD{FWP_E_NULL_POINTER});
      UINT32 m = c.v4AddrMask->mask;
      // Only contiguous masks from the top bit down.
      if (((~m) & ((~m) + 1u)) != 0) return err(DWORD{FWP_E_INVALID_NET_MASK});
      v.num = c.v4AddrMask->addr;
      v.mask = m;
      break;
    }
    case FWP_V6_ADDR_MASK:
      if (!c.v6AddrMask) return err(DWORD{FWP_E_NULL_POINTER});
      if (c.v6AddrMask->prefixLength > 128) return err(DWORD{FWP_E_INVALID_NET_MASK});
      v.bytes.assign(c.v6AddrMask->addr, c.v6AddrMask->addr + 16);
      v.prefix = c.v6AddrMask->prefixLength;
      break;
    case FWP_RANGE_TYPE: {
      if (!c.rangeValue) return err(DWORD{FWP_E_NULL_POINTER});
      const auto& r = *c.rangeValue;
      // Both ends must share one integer type. A UINT16 low end with a UINT32 high end fails here,
      // before either end is read.
      if (r.valueLow.type != r.valueHigh.type || !integer_type(r.valueLow.type)) return err(DWORD{FWP_E_TYPE_MISMATCH});
      if (auto e = scalar_from(r.valueLow, v.lo)) return err(DWORD{e});
      if (auto e = scalar_from(r.valueHigh, v.hi)) return err(DWORD{e});
      // lo == hi is accepted as a one-value range.
      if (v.lo > v.hi) return err(DWORD{FWP_E_INVALID_RANGE});
      v.range_type = r.valueLow.type;
      break;
    }
    default: return err(DWORD{FWP_E_TYPE_MISMATCH});
  }
  return v;
}

// The data type of each condition field the engine models, per address family.
std::optional<FWP_DATA_TYPE> field_type(const GUID& field, bool v6) {
  if (field == FWPM_CONDITION_IP_LOCAL_INTERFACE) return FWP_UINT64;
  if (field == FWPM_CONDITION_FLAGS) return FWP_UINT32;
  if (field == FWPM_CONDITION_IP_PROTOCOL) return FWP_UINT8;
  if (field == FWPM_CONDITION_IP_REMOTE_ADDRESS) return v6 ? FWP_BYTE_ARRAY16_TYPE : FWP_UINT32;
  if (field == FWPM_CONDITION_IP_REMOTE_PORT || field == FWPM_CONDITION_IP_LOCAL_PORT) return FWP_UINT16;
  if (field == FWPM_CONDITION_ALE_APP_ID) return FWP_BYTE_BLOB_TYPE;
  return std::nullopt;
}

// Checks run in a fixed order: field known, value decodable, value type fits the field, range
// value paired with range match, then match kind allowed for that type. The first failure decides
// the code returned.
Result<Condition, DWORD> condition_from(const FWPM_FILTER_CONDITION0& c, bool v6) {
  auto ft = field_type(c.fieldKey, v6);
  if (!ft) return err(DWORD{FWP_E_CONDITION_NOT_FOUND});
  auto v = value_from(c.conditionValue);
  if (!v) return err(v.error());
  const auto t = v->type;
  const bool addr = c.fieldKey == FWPM_CONDITION_IP_REMOTE_ADDRESS;
  // A value fits when it has the field's own type, or is a range whose ends have that type, or is
  // a family-matching address mask on the remote address. For example, a remote port takes
  // FWP_UINT16 or a range of FWP_UINT16 ends, but not a range of FWP_UINT32 ends.
  bool type_ok = t == *ft || (t == FWP_RANGE_TYPE && integer_type(*ft) && v->range_type == *ft) ||
                 (addr && t == (v6 ? FWP_V6_ADDR_MASK : FWP_V4_ADDR_MASK));
  if (!type_ok) return err(DWORD{FWP_E_TYPE_MISMATCH});
  // FWP_MATCH_RANGE is allowed with a range value and with nothing else. Every other match type
  // refuses a range value.
  if ((c.matchType == FWP_MATCH_RANGE) != (t == FWP_RANGE_TYPE)) return err(DWORD{FWP_E_MATCH_TYPE_MISMATCH});
  bool match_ok = false;
  switch (c.matchType) {
    case FWP_MATCH_EQUAL: match_ok = true; break;
    case FWP_MATCH_NOT_EQUAL:
      // Masks only support equality.
      match_ok = t != FWP_V4_ADDR_MASK && t != FWP_V6_ADDR_MASK;
      break;
    case FWP_MATCH_GREATER: case FWP_MATCH_LESS: case FWP_MATCH_GREATER_OR_EQUAL: case FWP_MATCH_LESS_OR_EQUAL:
      match_ok = integer_type(t);
      break;
    case FWP_MATCH_RANGE: match_ok = true; break;
    case FWP_MATCH_FLAGS_ALL_SET: case FWP_MATCH_FLAGS_ANY_SET: case FWP_MATCH_FLAGS_NONE_SET:
      // The flag matches apply only to FWPM_CONDITION_FLAGS.
      match_ok = c.fieldKey == FWPM_CONDITION_FLAGS && integer_type(t);
      break;
    default: match_ok = false;
  }
  if (!match_ok) return err(DWORD{FWP_E_MATCH_TYPE_MISMATCH});
  return Condition{c.fieldKey, c.matchType, std::move(*v)};
}

// A name is required on every object. A description may be null and is then stored empty by
// text_or_empty.
Result<std::u16string, DWORD> display_name(const FWPM_DISPLAY_DATA0& d) {
  if (!d.name) return err(DWORD{FWP_E_NULL_DISPLAY_NAME});
  return std::u16string(d.name);
}
std::u16string text_or_empty(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// A zero size with null data gives an empty vector. Data is only required when the size is
// nonzero.
Result<std::vector<UINT8>, DWORD> blob_from(const FWP_BYTE_BLOB& b) {
  if (b.size && !b.data) return err(DWORD{FWP_E_NULL_POINTER});
  return std::vector<UINT8>(b.data, b.data + b.size);
}

// Runs `f` on the state a write goes to: the open transaction's, or the committed state under an implicit
// transaction of its own that is saved only when `f` succeeds.
template <class F>
DWORD mutate(Session& s, F&& f) {
  // `changed` is set only on success. The lambdas in this file modify the state only after all
  // their checks pass, so a failing call leaves the working copy as it was.
  if (s.txn) {
    DWORD r = f(s.txn->working);
    if (r == ERROR_SUCCESS) s.txn->changed = true;
    return r;
  }
  // The engine lock is released when `lock` leaves scope, after the save. load drops the objects
  // of ended sessions, so a successful implicit write also saves that purge. A failing `f` saves
  // nothing.
  auto lock = EngineLock::acquire(s.wait_ms);
  if (!lock) return lock.error();
  auto st = lock->load();
  if (!st) return st.error();
  if (DWORD r = f(*st)) return r;
  return lock->save(*st);
}

// Inside a transaction this sees its own unsaved changes. Outside one it reads the live state
// without taking the engine lock.
Result<State, DWORD> view(Session& s) {
  if (s.txn) return s.txn->working;
  return wfp_store::read_live();
}

// Takes the session for one call: INVALID_HANDLE for an unknown or closed one.
struct Locked {
  std::shared_ptr<Session> s;
  std::unique_lock<std::mutex> lock;
};
// The returned Locked keeps the session mutex held for the rest of the API call. The `closed`
// check catches a close that happened between the lookup and the lock.
std::optional<Locked> lock_session(HANDLE h) {
  auto s = find_session(h);
  if (!s) return std::nullopt;
  std::unique_lock lock(s->mu);
  if (s->closed) return std::nullopt;
  return Locked{std::move(s), std::move(lock)};
}

// When faults::take yields a code for this call's name, the call returns that code before any
// check or effect.
#define FAULT_POINT(name)                                  \
  do {                                                     \
    if (auto f_ = faults::take(name)) return *f_;          \
  } while (0)

// Copies out, owned by `a`.
char16_t* copy_text(Arena& a, const std::u16string& s) { return a.make<std::u16string>(s)->data(); }
// An empty vector is handed out as size 0 with null data.
FWP_BYTE_BLOB copy_blob(Arena& a, const std::vector<UINT8>& b) {
  auto* v = a.make<std::vector<UINT8>>(b);
  return FWP_BYTE_BLOB{static_cast<UINT32>(v->size()), v->empty() ? nullptr : v->data()};
}
GUID* copy_guid(Arena& a, const std::optional<GUID>& g) { return g ? a.make<GUID>(*g) : nullptr; }

// FWP_UINT64 is stored out of line in the arena. A type not listed leaves only `type` set.
FWP_VALUE0 scalar_out(Arena& a, FWP_DATA_TYPE t, UINT64 n) {
  FWP_VALUE0 v{};
  v.type = t;
  switch (t) {
    case FWP_UINT8: v.uint8 = static_cast<UINT8>(n); break;
    case FWP_UINT16: v.uint16 = static_cast<UINT16>(n); break;
    case FWP_UINT32: v.uint32 = static_cast<UINT32>(n); break;
    case FWP_UINT64: v.uint64 = a.make<UINT64>(n); break;
    default: break;
  }
  return v;
}

// The inverse of value_from. Every pointer in the result points into `a`.
FWP_CONDITION_VALUE0 condition_value_out(Arena& a, const Value& v) {
  FWP_CONDITION_VALUE0 c{};
  c.type = v.type;
  switch (v.type) {
    case FWP_UINT8: c.uint8 = static_cast<UINT8>(v.num); break;
    case FWP_UINT16: c.uint16 = static_cast<UINT16>(v.num); break;
    case FWP_UINT32: c.uint32 = static_cast<UINT32>(v.num); break;
    case FWP_UINT64: c.uint64 = a.make<UINT64>(v.num); break;
    case FWP_BYTE_ARRAY16_TYPE: {
      auto* b = a.make<FWP_BYTE_ARRAY16>();
      std::copy(v.bytes.begin(), v.bytes.end(), b->byteArray16);
      c.byteArray16 = b;
      break;
    }
    case FWP_BYTE_BLOB_TYPE: c.byteBlob = a.make<FWP_BYTE_BLOB>(copy_blob(a, v.bytes)); break;
    case FWP_V4_ADDR_MASK:
      c.v4AddrMask = a.make<FWP_V4_ADDR_AND_MASK>(FWP_V4_ADDR_AND_MASK{static_cast<UINT32>(v.num), v.mask});
      break;
    case FWP_V6_ADDR_MASK: {
      auto* m = a.make<FWP_V6_ADDR_AND_MASK>();
      std::copy(v.bytes.begin(), v.bytes.end(), m->addr);
      m->prefixLength = v.prefix;
      c.v6AddrMask = m;
      break;
    }
    case FWP_RANGE_TYPE:
      // Both ends are written with the range's own integer type, which value_from recorded in
      // range_type.
      c.rangeValue = a.make<FWP_RANGE0>(FWP_RANGE0{scalar_out(a, v.range_type, v.lo), scalar_out(a, v.range_type, v.hi)});
      break;
    default: break;
  }
  return c;
}

// Rebuilds an FWPM_FILTER0 whose every pointer is owned by `a`. A stored FWP_EMPTY weight comes
// back zeroed, and effectiveWeight always comes back as FWP_UINT64.
FWPM_FILTER0* filter_out(Arena& a, const Filter& f) {
  auto* o = a.make<FWPM_FILTER0>();
  o->filterKey = f.key;
  o->displayData = {copy_text(a, f.name), copy_text(a, f.description)};
  o->flags = f.flags;
  o->providerKey = copy_guid(a, f.provider);
  o->providerData = copy_blob(a, f.data);
  o->layerKey = f.layer;
  o->subLayerKey = f.sublayer;
  o->weight = f.weight.type == FWP_EMPTY ? FWP_VALUE0{} : scalar_out(a, f.weight.type, f.weight.num);
  o->numFilterConditions = static_cast<UINT32>(f.conditions.size());
  if (!f.conditions.empty()) {
    // filterCondition stays null when there are no conditions.
    auto* conds = a.make<std::vector<FWPM_FILTER_CONDITION0>>(f.conditions.size());
    for (std::size_t i = 0; i < f.conditions.size(); ++i)
      (*conds)[i] = {f.conditions[i].field, f.conditions[i].match, condition_value_out(a, f.conditions[i].value)};
    o->filterCondition = conds->data();
  }
  o->action.type = f.action;
  o->filterId = f.id;
  o->effectiveWeight = scalar_out(a, FWP_UINT64, f.effective_weight);
  return o;
}

// Takes g_mu itself. A handle that is already gone gives ERROR_INVALID_HANDLE.
DWORD close_enum_locked(std::uintptr_t h) {
  std::lock_guard lock(g_mu);
  return g_enums.erase(h) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace

// Checks run before any state is created, so a refused open issues no handle and leaves no marker.
DWORD FwpmEngineOpen0(const char16_t* serverName, UINT32 authnService, void* authIdentity,
                      const FWPM_SESSION0* session, HANDLE* engineHandle) {
  FAULT_POINT("FwpmEngineOpen0");
  if (!engineHandle) return FWP_E_NULL_POINTER;
  // Only the local engine, with the caller's own credentials.
  if (serverName || authIdentity) return ERROR_NOT_SUPPORTED;
  if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT) return ERROR_NOT_SUPPORTED;
  // FWPM_SESSION_FLAG_DYNAMIC is the only session flag accepted.
  if (session && (session->flags & ~FWPM_SESSION_FLAG_DYNAMIC)) return FWP_E_INVALID_FLAGS;
  if (DWORD e = wfp_store::check_access()) return e;

  auto s = std::make_shared<Session>();
  // Setting the low bit keeps the id nonzero, because 0 in the store's `owner` means the object
  // belongs to no session.
  s->id = wfp_store::random_u64() | 1;
  s->dynamic = session && (session->flags & FWPM_SESSION_FLAG_DYNAMIC);
  s->wait_ms = session ? session->txnWaitTimeoutInMSec : 0;
  // The marker is created before a handle is registered. If creation fails, the caller gets its
  // error and nothing is left behind.
  if (s->dynamic) {
    auto m = wfp_store::SessionMarker::create(s->id);
    if (!m) return m.error();
    s->marker.emplace(std::move(*m));
  }
  std::lock_guard lock(g_mu);
  auto h = g_next_handle++;
  g_sessions[h] = std::move(s);
  *engineHandle = reinterpret_cast<HANDLE>(h);
  return ERROR_SUCCESS;
}

// The handle is removed from the map first, so new calls fail at once. Taking `mu` afterwards
// waits for a call already running on the session to finish.
DWORD FwpmEngineClose0(HANDLE engineHandle) {
  FAULT_POINT("FwpmEngineClose0");
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(g_mu);
    auto it = g_sessions.find(handle_value(engineHandle));
    if (it == g_sessions.end()) return ERROR_INVALID_HANDLE;
    s = std::move(it->second);
    g_sessions.erase(it);
  }
  std::lock_guard lock(s->mu);
  s->closed = true;
  // Releases the engine lock without saving the working copy.
  s->txn.reset();  // an open transaction is aborted
  for (auto e : s->enums) close_enum_locked(e);
  s->enums.clear();
  if (s->marker) {
    // The marker is released only after any transaction has let the engine lock go, so the purge
    // below can take that lock.
    s->marker.reset();  // from here on every reader leaves the session's objects out
    // Purge them now when the engine is free; otherwise the next writer does.
    if (auto lock2 = EngineLock::try_acquire()) {
      if (auto st = lock2->load()) (void)lock2->save(*st);
    }
  }
  return ERROR_SUCCESS;
}

// The engine lock is held from here until commit, abort or close, which blocks other transactions
// and implicit writes for that whole time.
DWORD FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  FAULT_POINT("FwpmTransactionBegin0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  auto& s = *l->s;
  if (flags != 0) return ERROR_NOT_SUPPORTED;
  if (s.txn) return FWP_E_TXN_IN_PROGRESS;
  auto lock = EngineLock::acquire(s.wait_ms);
  if (!lock) return lock.error();
  bool purged = false;
  auto st = lock->load(&purged);
  if (!st) return st.error();
  // `purged` seeds `changed`, so a commit still writes out objects that were dropped at begin,
  // even when the transaction itself changed nothing.
  s.txn.emplace(Session::Txn{std::move(*lock), std::move(*st), purged});
  return ERROR_SUCCESS;
}

DWORD FwpmTransactionCommit0(HANDLE engineHandle) {
  FAULT_POINT("FwpmTransactionCommit0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  auto& s = *l->s;
  if (!s.txn) return FWP_E_NO_TXN_IN_PROGRESS;
  // With nothing changed, nothing is written, and the reset below simply releases the lock.
  DWORD r = s.txn->changed ? s.txn->lock.save(s.txn->working) : ERROR_SUCCESS;
  s.txn.reset();  // a commit that could not be written leaves nothing behind
  return r;
}

DWORD FwpmTransactionAbort0(HANDLE engineHandle) {
  FAULT_POINT("FwpmTransactionAbort0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  auto& s = *l->s;
  if (!s.txn) return FWP_E_NO_TXN_IN_PROGRESS;
  s.txn.reset();
  return ERROR_SUCCESS;
}

// Argument checks run before mutate, so a malformed request never waits for the engine lock.
DWORD FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, void* sd) {
  FAULT_POINT("FwpmProviderAdd0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  auto& s = *l->s;
  if (!provider) return FWP_E_NULL_POINTER;
  if (sd) return ERROR_NOT_SUPPORTED;
  auto name = display_name(provider->displayData);
  if (!name) return name.error();
  if (provider->flags & ~FWPM_PROVIDER_FLAG_PERSISTENT) return FWP_E_INVALID_FLAGS;
  const bool persistent = provider->flags & FWPM_PROVIDER_FLAG_PERSISTENT;
  // A dynamic session cannot add persistent objects; that case returns
  // FWP_E_DYNAMIC_SESSION_IN_PROGRESS.
  if (persistent && s.dynamic) return FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  auto data = blob_from(provider->providerData);
  if (!data) return data.error();
  return mutate(s, [&](State& st) -> DWORD {
    wfp_store::Provider p;
    // A zero key gets a random GUID. A key that is already present gives FWP_E_ALREADY_EXISTS.
    p.key = wfp_store::is_zero(provider->providerKey) ? wfp_store::random_guid() : provider->providerKey;
    if (st.provider(p.key)) return FWP_E_ALREADY_EXISTS;
    p.name = *name;
    p.description = text_or_empty(provider->displayData.description);
    p.flags = provider->flags;
    p.data = *data;
    if (provider->serviceName) p.service_name = std::u16string(provider->serviceName);
    p.owner = s.dynamic ? s.id : 0;
    st.providers.push_back(std::move(p));
    return ERROR_SUCCESS;
  });
}

// The delete is refused with FWP_E_IN_USE while any sublayer or filter still names the provider,
// so stored references never dangle.
DWORD FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  FAULT_POINT("FwpmProviderDeleteByKey0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  if (!key) return FWP_E_NULL_POINTER;
  return mutate(*l->s, [&](State& st) -> DWORD {
    if (!st.provider(*key)) return FWP_E_PROVIDER_NOT_FOUND;
    for (const auto& x : st.sublayers)
      if (x.provider == *key) return FWP_E_IN_USE;
    for (const auto& x : st.filters)
      if (x.provider == *key) return FWP_E_IN_USE;
    std::erase_if(st.providers, [&](const auto& p) { return p.key == *key; });
    return ERROR_SUCCESS;
  });
}

// The provider is copied into an arena. The caller must release *provider with FwpmFreeMemory0.
DWORD FwpmProviderGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_PROVIDER0** provider) {
  FAULT_POINT("FwpmProviderGetByKey0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  if (!key || !provider) return FWP_E_NULL_POINTER;
  // `st` is a copy of the state, so `p` is only used before this function returns.
  auto st = view(*l->s);
  if (!st) return st.error();
  auto* p = st->provider(*key);
  if (!p) return FWP_E_PROVIDER_NOT_FOUND;
  auto a = std::make_unique<Arena>();
  auto* o = a->make<FWPM_PROVIDER0>();
  o->providerKey = p->key;
  o->displayData = {copy_text(*a, p->name), copy_text(*a, p->description)};
  o->flags = p->flags;
  o->providerData = copy_blob(*a, p->data);
  o->serviceName = p->service_name ? copy_text(*a, *p->service_name) : nullptr;
  *provider = static_cast<FWPM_PROVIDER0*>(hand_out(std::move(a), o));
  return ERROR_SUCCESS;
}

DWORD FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, void* sd) {
  FAULT_POINT("FwpmSubLayerAdd0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  auto& s = *l->s;
  if (!subLayer) return FWP_E_NULL_POINTER;
  if (sd) return ERROR_NOT_SUPPORTED;
  auto name = display_name(subLayer->displayData);
  if (!name) return name.error();
  if (subLayer->flags & ~FWPM_SUBLAYER_FLAG_PERSISTENT) return FWP_E_INVALID_FLAGS;
  const bool persistent = subLayer->flags & FWPM_SUBLAYER_FLAG_PERSISTENT;
  if (persistent && s.dynamic) return FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  auto data = blob_from(subLayer->providerData);
  if (!data) return data.error();
  return mutate(s, [&](State& st) -> DWORD {
    wfp_store::SubLayer x;
    x.key = wfp_store::is_zero(subLayer->subLayerKey) ? wfp_store::random_guid() : subLayer->subLayerKey;
    if (st.sublayer(x.key)) return FWP_E_ALREADY_EXISTS;
    // The provider key is optional. When it is given, it must exist in the state being written to.
    if (subLayer->providerKey) {
      auto* p = st.provider(*subLayer->providerKey);
      if (!p) return FWP_E_PROVIDER_NOT_FOUND;
      // A persistent object cannot lean on one that goes away before it.
      if (persistent && !(p->flags & FWPM_PROVIDER_FLAG_PERSISTENT)) return FWP_E_LIFETIME_MISMATCH;
      x.provider = *subLayer->providerKey;
    }
    x.name = *name;
    x.description = text_or_empty(subLayer->displayData.description);
    x.flags = subLayer->flags;
    x.data = *data;
    x.weight = subLayer->weight;
    x.owner = s.dynamic ? s.id : 0;
    st.sublayers.push_back(std::move(x));
    return ERROR_SUCCESS;
  });
}

// The delete is refused with FWP_E_IN_USE while any filter is in this sublayer.
DWORD FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  FAULT_POINT("FwpmSubLayerDeleteByKey0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  if (!key) return FWP_E_NULL_POINTER;
  return mutate(*l->s, [&](State& st) -> DWORD {
    if (!st.sublayer(*key)) return FWP_E_SUBLAYER_NOT_FOUND;
    for (const auto& f : st.filters)
      if (f.sublayer == *key) return FWP_E_IN_USE;
    std::erase_if(st.sublayers, [&](const auto& x) { return x.key == *key; });
    return ERROR_SUCCESS;
  });
}

// Like FwpmProviderGetByKey0, the result is arena-owned until FwpmFreeMemory0.
DWORD FwpmSubLayerGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_SUBLAYER0** subLayer) {
  FAULT_POINT("FwpmSubLayerGetByKey0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  if (!key || !subLayer) return FWP_E_NULL_POINTER;
  auto st = view(*l->s);
  if (!st) return st.error();
  auto* x = st->sublayer(*key);
  if (!x) return FWP_E_SUBLAYER_NOT_FOUND;
  auto a = std::make_unique<Arena>();
  auto* o = a->make<FWPM_SUBLAYER0>();
  o->subLayerKey = x->key;
  o->displayData = {copy_text(*a, x->name), copy_text(*a, x->description)};
  o->flags = x->flags;
  o->providerKey = copy_guid(*a, x->provider);
  o->providerData = copy_blob(*a, x->data);
  o->weight = x->weight;
  *subLayer = static_cast<FWPM_SUBLAYER0*>(hand_out(std::move(a), o));
  return ERROR_SUCCESS;
}

// Layer, flags, action, weight and conditions are all checked before mutate. Only the key,
// sublayer and provider checks need the state.
DWORD FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, void* sd, UINT64* id) {
  FAULT_POINT("FwpmFilterAdd0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  auto& s = *l->s;
  if (!filter) return FWP_E_NULL_POINTER;
  if (sd) return ERROR_NOT_SUPPORTED;
  const auto& f = *filter;
  auto name = display_name(f.displayData);
  if (!name) return name.error();
  auto layer = layer_info(f.layerKey);
  if (!layer.known) return FWP_E_LAYER_NOT_FOUND;
  // Boot-time, disabled, callout and provider-context filters are not modelled: refused rather than ignored.
  if (f.flags & ~(FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT)) return ERROR_NOT_SUPPORTED;
  const bool persistent = f.flags & FWPM_FILTER_FLAG_PERSISTENT;
  if (persistent && s.dynamic) return FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  if (f.action.type & FWP_ACTION_FLAG_CALLOUT) return ERROR_NOT_SUPPORTED;
  if (f.action.type != FWP_ACTION_BLOCK && f.action.type != FWP_ACTION_PERMIT) return FWP_E_INVALID_ACTION_TYPE;

  Value weight;
  weight.type = f.weight.type;
  UINT64 effective = 0;
  switch (f.weight.type) {
    case FWP_EMPTY: break;
    case FWP_UINT8:
      // A UINT8 weight of 0 to 15 fills the top four bits of the effective weight. For example, 15
      // becomes 0xF000000000000000 and 3 becomes 0x3000000000000000.
      if (f.weight.uint8 > 15) return FWP_E_INVALID_WEIGHT;
      weight.num = f.weight.uint8;
      effective = UINT64{f.weight.uint8} << 60;
      break;
    case FWP_UINT64:
      if (!f.weight.uint64) return FWP_E_NULL_POINTER;
      // A UINT64 weight is used as the effective weight unchanged.
      weight.num = effective = *f.weight.uint64;
      break;
    default: return FWP_E_INVALID_WEIGHT;
  }

  // A nonzero count with a null array is refused before any condition is read.
  if (f.numFilterConditions && !f.filterCondition) return FWP_E_NULL_POINTER;
  std::vector<Condition> conditions;
  for (UINT32 i = 0; i < f.numFilterConditions; ++i) {
    auto c = condition_from(f.filterCondition[i], layer.v6);
    if (!c) return c.error();
    conditions.push_back(std::move(*c));
  }
  auto data = blob_from(f.providerData);
  if (!data) return data.error();

  return mutate(s, [&](State& st) -> DWORD {
    Filter x;
    x.key = wfp_store::is_zero(f.filterKey) ? wfp_store::random_guid() : f.filterKey;
    // A duplicate key, given or randomly chosen, returns FWP_E_ALREADY_EXISTS.
    for (const auto& other : st.filters)
      if (other.key == x.key) return FWP_E_ALREADY_EXISTS;
    auto* sub = st.sublayer(f.subLayerKey);
    if (!sub) return FWP_E_SUBLAYER_NOT_FOUND;
    // A persistent filter needs a persistent sublayer and, if one is named, a persistent provider.
    if (persistent && !(sub->flags & FWPM_SUBLAYER_FLAG_PERSISTENT)) return FWP_E_LIFETIME_MISMATCH;
    if (f.providerKey) {
      auto* p = st.provider(*f.providerKey);
      if (!p) return FWP_E_PROVIDER_NOT_FOUND;
      if (persistent && !(p->flags & FWPM_PROVIDER_FLAG_PERSISTENT)) return FWP_E_LIFETIME_MISMATCH;
      x.provider = *f.providerKey;
    }
    // Ids come from a counter kept in the state, so ids are not reused after a deletion, and a
    // transaction that is not committed does not advance the stored counter.
    x.id = st.next_filter_id++;
    x.name = *name;
    x.description = text_or_empty(f.displayData.description);
    x.flags = f.flags;
    x.data = *data;
    x.layer = f.layerKey;
    x.sublayer = f.subLayerKey;
    x.weight = weight;
    x.effective_weight = effective;
    x.conditions = conditions;
    x.action = f.action.type;
    x.owner = s.dynamic ? s.id : 0;
    if (id) *id = x.id;
    st.filters.push_back(std::move(x));
    return ERROR_SUCCESS;
  });
}

// FWP_E_FILTER_NOT_FOUND is returned when no filter has the id.
DWORD FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  FAULT_POINT("FwpmFilterDeleteById0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  return mutate(*l->s, [&](State& st) -> DWORD {
    return std::erase_if(st.filters, [&](const Filter& f) { return f.id == id; }) ? ERROR_SUCCESS
                                                                                  : FWP_E_FILTER_NOT_FOUND;
  });
}

// A null template enumerates every filter. With a template, only the layer, provider key and
// action mask filter the snapshot; every other template feature is refused.
DWORD FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* t, HANDLE* enumHandle) {
  FAULT_POINT("FwpmFilterCreateEnumHandle0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  if (!enumHandle) return FWP_E_NULL_POINTER;
  if (t) {
    if (!layer_info(t->layerKey).known) return FWP_E_LAYER_NOT_FOUND;
    if (t->enumType != FWP_FILTER_ENUM_FULLY_CONTAINED && t->enumType != FWP_FILTER_ENUM_OVERLAPPING)
      return FWP_E_INVALID_ENUMERATOR;
    // Matching by conditions, provider contexts and callouts is not modelled.
    if (t->flags || t->providerContextTemplate || t->numFilterConditions || t->calloutKey) return ERROR_NOT_SUPPORTED;
  }
  auto st = view(*l->s);
  if (!st) return st.error();
  auto e = std::make_shared<Enumeration>();
  e->engine = handle_value(engineHandle);
  for (const auto& f : st->filters) {
    if (t) {
      if (!(f.layer == t->layerKey)) continue;
      if (t->providerKey && f.provider != *t->providerKey) continue;
      // A filter is kept only when its action type shares a bit with actionMask, so a mask of 0
      // keeps nothing.
      if (!(f.action & t->actionMask)) continue;
    }
    e->items.push_back(f);
  }
  std::lock_guard lock(g_mu);
  auto h = g_next_handle++;
  g_enums[h] = std::move(e);
  // The handle is recorded on the session, so closing the session also frees the enumeration.
  l->s->enums.insert(h);
  *enumHandle = reinterpret_cast<HANDLE>(h);
  return ERROR_SUCCESS;
}

// The enumeration handle must have been created through this same engine handle.
DWORD FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested, FWPM_FILTER0*** entries,
                      UINT32* numEntriesReturned) {
  FAULT_POINT("FwpmFilterEnum0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  if (!entries || !numEntriesReturned) return FWP_E_NULL_POINTER;
  std::shared_ptr<Enumeration> e;
  {
    std::lock_guard lock(g_mu);
    auto it = g_enums.find(handle_value(enumHandle));
    if (it == g_enums.end() || it->second->engine != handle_value(engineHandle)) return ERROR_INVALID_HANDLE;
    e = it->second;
  }
  // Returns at most the entries left after `pos`. Requesting 0, or reaching the end, yields 0
  // entries and a null array with success.
  std::size_t n = std::min<std::size_t>(numEntriesRequested, e->items.size() - e->pos);
  *numEntriesReturned = static_cast<UINT32>(n);
  *entries = nullptr;
  if (n == 0) return ERROR_SUCCESS;
  auto a = std::make_unique<Arena>();
  auto* arr = a->make<std::vector<FWPM_FILTER0*>>(n);
  for (std::size_t i = 0; i < n; ++i) (*arr)[i] = filter_out(*a, e->items[e->pos + i]);
  e->pos += n;
  *entries = static_cast<FWPM_FILTER0**>(hand_out(std::move(a), arr->data()));
  return ERROR_SUCCESS;
}

// The handle must belong to this session; otherwise ERROR_INVALID_HANDLE is returned, even if the
// handle exists under another session.
DWORD FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  FAULT_POINT("FwpmFilterDestroyEnumHandle0");
  auto l = lock_session(engineHandle);
  if (!l) return ERROR_INVALID_HANDLE;
  if (!l->s->enums.erase(handle_value(enumHandle))) return ERROR_INVALID_HANDLE;
  return close_enum_locked(handle_value(enumHandle));
}

// realpath turns a relative or symlinked path into its absolute resolved form. Its errno is mapped
// to HRESULTs, and any other error becomes ERROR_INVALID_PARAMETER.
DWORD FwpmGetAppIdFromFileName0(const char16_t* fileName, FWP_BYTE_BLOB** appId) {
  FAULT_POINT("FwpmGetAppIdFromFileName0");
  if (!fileName || !appId) return FWP_E_NULL_POINTER;
  auto path = wfp_utf16::to_utf8(fileName);
  if (!path || path->empty()) return hresult_from_win32(ERROR_INVALID_PARAMETER);
  char resolved[PATH_MAX];
  if (!::realpath(path->c_str(), resolved)) {
    switch (errno) {
      case ENOENT: return hresult_from_win32(ERROR_FILE_NOT_FOUND);
      case ENOTDIR: return hresult_from_win32(ERROR_PATH_NOT_FOUND);
      case EACCES: return hresult_from_win32(ERROR_ACCESS_DENIED);
      default: return hresult_from_win32(ERROR_INVALID_PARAMETER);
    }
  }
  auto wide = wfp_utf16::from_utf8(resolved);
  if (!wide) return hresult_from_win32(ERROR_INVALID_PARAMETER);
  std::vector<UINT8> bytes;
  // Each UTF-16 unit is written low byte first, and the name ends with one zero unit. For example,
  // "/a" gives the bytes 2F 00 61 00 00 00, size 6.
  for (char16_t c : *wide) {
    bytes.push_back(static_cast<UINT8>(c & 0xFF));
    bytes.push_back(static_cast<UINT8>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  auto a = std::make_unique<Arena>();
  auto* blob = a->make<FWP_BYTE_BLOB>(copy_blob(*a, bytes));
  *appId = static_cast<FWP_BYTE_BLOB*>(hand_out(std::move(a), blob));
  return ERROR_SUCCESS;
}

// An unknown or null pointer is only cleared. A known pointer's arena is destroyed after g_mu has
// been released.
void FwpmFreeMemory0(void** p) {
  if (!p || !*p) return;
  std::unique_ptr<Arena> gone;
  {
    std::lock_guard lock(g_mu);
    auto it = g_allocs.find(*p);
    if (it != g_allocs.end()) {
      gone = std::move(it->second);
      g_allocs.erase(it);
    }
  }
  *p = nullptr;
}

}  // namespace teskal::platform
