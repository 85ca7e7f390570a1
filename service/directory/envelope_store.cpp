#include "service/directory/envelope_store.hpp"

#include <system_error>

#include "common/fs.hpp"
#include "service/directory/envelope.hpp"

namespace teskal::service::directory {

std::string FileEnvelopeStore::debug() const { return "FileEnvelopeStore { path: " + path_.string() + " }"; }

Result<std::optional<core::Signed>, Error> FileEnvelopeStore::load() {
  std::error_code ec;
  auto size = std::filesystem::file_size(path_, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<core::Signed>{};
  if (ec) return err(Error(path_.string() + ": " + ec.message()));
  // Refused before anything is read, so a huge file costs no memory.
  if (size > kMaxStoreFile) return err(Error("stored directory too large"));
  auto text = fs::read_file(path_, kMaxStoreFile);
  if (!text) {
    if (text.error().missing) return std::optional<core::Signed>{};
    if (text.error().error.message.ends_with("file too large")) return err(Error("stored directory too large"));
    return err(std::move(text).error().error);
  }
  auto env = read_signed(*text);
  if (!env) return err(Error(env.error().to_string()));
  return std::optional<core::Signed>(std::move(env).value());
}

Result<void, Error> FileEnvelopeStore::save(const core::Signed& envelope) {
  return fs::write_atomic(path_, write_signed(envelope));
}

}  // namespace teskal::service::directory
