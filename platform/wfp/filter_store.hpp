#pragma once
// The filter store: the engine's committed objects (providers, sublayers, filters) in a locked file shared by
// every process, with the markers of open dynamic sessions. Internal to the filtering-platform stand-in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/wfp/fwpm.hpp"

namespace teskal::platform::wfp_store {

// A condition or weight value, owned.
struct Value {
  FWP_DATA_TYPE type = FWP_EMPTY;
  UINT64 num = 0;                      // FWP_UINT8..FWP_UINT64; the address of FWP_V4_ADDR_MASK
  std::vector<UINT8> bytes;            // FWP_BYTE_ARRAY16_TYPE (16), FWP_BYTE_BLOB_TYPE, FWP_V6_ADDR_MASK (16)
  UINT32 mask = 0;                     // FWP_V4_ADDR_MASK
  UINT8 prefix = 0;                    // FWP_V6_ADDR_MASK
  FWP_DATA_TYPE range_type = FWP_EMPTY;  // FWP_RANGE_TYPE: the type of both ends (an integer type)
  UINT64 lo = 0, hi = 0;
  bool operator==(const Value&) const = default;
};

struct Condition {
  GUID field{};
  FWP_MATCH_TYPE match = FWP_MATCH_EQUAL;
  Value value;
  bool operator==(const Condition&) const = default;
};

// `owner`: the dynamic session that added the object, 0 when it outlives its session.
struct Provider {
  GUID key{};
  std::u16string name, description;
  UINT32 flags = 0;
  std::vector<UINT8> data;
  std::optional<std::u16string> service_name;
  UINT64 owner = 0;
  bool operator==(const Provider&) const = default;
};

struct SubLayer {
  GUID key{};
  std::u16string name, description;
  UINT32 flags = 0;
  std::optional<GUID> provider;
  std::vector<UINT8> data;
  UINT16 weight = 0;
  UINT64 owner = 0;
  bool operator==(const SubLayer&) const = default;
};

struct Filter {
  UINT64 id = 0;
  GUID key{};
  std::u16string name, description;
  UINT32 flags = 0;
  std::optional<GUID> provider;
  std::vector<UINT8> data;
  GUID layer{};
  GUID sublayer{};
  Value weight;                  // as given: FWP_EMPTY, FWP_UINT8 or FWP_UINT64
  UINT64 effective_weight = 0;   // what the engine orders by
  std::vector<Condition> conditions;
  UINT32 action = 0;
  UINT64 owner = 0;
  bool operator==(const Filter&) const = default;
};

struct State {
  UINT64 next_filter_id = 1;
  std::vector<Provider> providers;
  std::vector<SubLayer> sublayers;
  std::vector<Filter> filters;

  Provider* provider(const GUID& k);
  SubLayer* sublayer(const GUID& k);
  bool operator==(const State&) const = default;
};

// The stored form of a state, and the state a stored text holds (nothing when it is not a sound one).
std::string state_text(const State& s);
std::optional<State> parse_state(std::string_view text);

std::string guid_text(const GUID& g);
std::optional<GUID> parse_guid(std::string_view s);
bool is_zero(const GUID& g);
GUID random_guid();
UINT64 random_u64();

// The committed state with the objects of ended dynamic sessions left out. A corrupt file gives
// ERROR_INVALID_DATA and is left as it is.
Result<State, DWORD> read_live();

// Held while a transaction (explicit or implicit) is open; at most one in the whole machine.
class EngineLock {
 public:
  // Waits up to `wait_ms` (INFINITE: no limit) for the lock: FWP_E_TIMEOUT when it stays taken.
  static Result<EngineLock, DWORD> acquire(UINT32 wait_ms);
  static std::optional<EngineLock> try_acquire();
  EngineLock(EngineLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  EngineLock& operator=(EngineLock&& o) noexcept;
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
  ~EngineLock();

  // The committed state, purged of the objects of ended dynamic sessions; `purged` says whether there were any.
  Result<State, DWORD> load(bool* purged = nullptr) const;
  // Replaces the committed state atomically.
  DWORD save(const State& s) const;

 private:
  explicit EngineLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The marker of one open dynamic session: a lock file held for the session's life, released by the kernel when
// its process ends.
class SessionMarker {
 public:
  static Result<SessionMarker, DWORD> create(UINT64 id);
  SessionMarker(SessionMarker&& o) noexcept : fd_(o.fd_), id_(o.id_) { o.fd_ = -1; }
  SessionMarker& operator=(SessionMarker&&) = delete;
  SessionMarker(const SessionMarker&) = delete;
  ~SessionMarker();  // the session ends

 private:
  SessionMarker(int fd, UINT64 id) : fd_(fd), id_(id) {}
  int fd_ = -1;
  UINT64 id_ = 0;
};

// Whether the platform root's engine folder can be used by this process.
DWORD check_access();

}  // namespace teskal::platform::wfp_store
