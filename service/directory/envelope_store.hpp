#pragma once
// Where the last accepted directory envelope survives a restart.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/result.hpp"
#include "core/model.hpp"

namespace teskal::service::directory {

class EnvelopeStore {
 public:
  virtual ~EnvelopeStore() = default;
  virtual std::string debug() const = 0;
  // Nothing stored yet: an empty optional.
  virtual Result<std::optional<core::Signed>, Error> load() = 0;
  virtual Result<void, Error> save(const core::Signed& envelope) = 0;
};

inline constexpr std::size_t kMaxStoreFile = 1048576;

// One envelope as compact JSON in one file ("state/directory.json"), replaced atomically on every save.
class FileEnvelopeStore final : public EnvelopeStore {
 public:
  explicit FileEnvelopeStore(std::filesystem::path path) : path_(std::move(path)) {}
  std::string debug() const override;
  Result<std::optional<core::Signed>, Error> load() override;
  Result<void, Error> save(const core::Signed& envelope) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace teskal::service::directory
