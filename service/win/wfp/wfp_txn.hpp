#pragma once
// Puts kill-switch filter plans into force through the filtering platform, each one replacing the previous in a
// single transaction; removes every object of the service and probes for its filters.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"
#include "service/engine_interfaces/interfaces.hpp"
#include "service/win/wfp/filter_plan.hpp"

namespace teskal::service::win::wfp {

// A failed filtering-platform call: its name and result code.
struct WfpError {
  std::string_view api;  // static text
  std::uint32_t code = 0;

  // "WFP call <api> failed with 0x<code as 8 lower-case hex digits>"
  std::string display() const;
  friend bool operator==(const WfpError&, const WfpError&) = default;
};

inline constexpr std::string_view kLogTarget = "teskal_service::win::wfp";
inline constexpr std::string_view kSessionName = "TESKAL kill switch";
inline constexpr std::uint32_t kTxnWaitMs = 5000;

// One open engine session, closed when dropped; closing a dynamic session removes every object it added.
class Engine {
 public:
  static Result<Engine, WfpError> open(bool dynamic);
  Engine(Engine&& o) noexcept : handle_(o.handle_), dynamic_(o.dynamic_) { o.handle_ = nullptr; }
  Engine& operator=(Engine&& o) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  void* handle() const { return handle_; }
  bool dynamic() const { return dynamic_; }

 private:
  Engine(void* h, bool dynamic) : handle_(h), dynamic_(dynamic) {}
  void* handle_ = nullptr;
  bool dynamic_ = false;
};

// The filters installed through one session.
struct Open {
  std::uint32_t id = 0;                // key of the session in WinBfe::sessions
  std::vector<std::uint64_t> filters;  // identifiers the platform returned
};

struct WinBfe {
  std::map<std::uint32_t, Engine> sessions;
  std::uint32_t next = 0;  // the last key handed out
  std::optional<std::vector<std::uint8_t>> service_app_id;
};

// The Firewall of the driver. Not shared: apply runs on the driver task only.
class WfpTxn final : public Firewall {
 public:
  WfpTxn() = default;
  std::string debug() const override;
  Result<void, Error> apply(const FilterPlan& plan) override;
  // The same, with the failing call's name and code.
  Result<void, WfpError> apply_plan(const FilterPlan& plan);

  const std::optional<Open>& dynamic_slot() const { return dynamic_; }
  const std::optional<Open>& persistent_slot() const { return persistent_; }
  bool clean() const { return clean_; }

 private:
  void close_slot(std::optional<Open>& slot);

  WinBfe bfe_;
  std::optional<Open> dynamic_;
  std::optional<Open> persistent_;
  bool clean_ = false;
};

// Deletes every filter of the service's provider on the four layers, then its sublayer and provider, in one
// transaction of a session of its own. Objects already gone count as deleted.
Result<void, WfpError> recover();

// Whether at least one filter of the service's provider is installed on the four layers.
Result<bool, WfpError> filters_present();

// Steps of the above.
Result<void, WfpError> ensure_provider();
Result<std::vector<std::uint64_t>, WfpError> provider_filter_ids(void* engine);
Result<std::vector<std::uint8_t>, WfpError> app_id(const std::filesystem::path& executable);
Result<std::uint64_t, WfpError> add_filter(WinBfe& bfe, std::uint32_t session, const FilterSpec& spec,
                                           bool persistent);

}  // namespace teskal::service::win::wfp
