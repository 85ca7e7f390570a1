#include "tools/update_host/release_signer.hpp"

#include <stdlib.h>

#include <cstdio>

#include "common/encoding.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "platform/base/process.hpp"

namespace teskal::tools::update_host {

namespace {

bool run(const std::vector<std::string>& argv) {
  auto r = platform::run_process(argv, {.timeout = std::chrono::seconds(30)});
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->output.c_str() : r.error().message.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<ReleaseSigner> ReleaseSigner::generate() {
  std::unique_ptr<ReleaseSigner> s(new ReleaseSigner());
  std::string tmpl = (std::filesystem::temp_directory_path() / "teskal-signer.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return nullptr;
  s->dir_ = tmpl;
  if (!run({"minisign", "-G", "-W", "-p", (s->dir_ / "key.pub").string(), "-s", (s->dir_ / "key.sec").string()}))
    return nullptr;
  auto pub = fs::read_file(s->dir_ / "key.pub", 4096);
  if (!pub) return nullptr;
  s->public_key_ = std::move(*pub);
  return s;
}

ReleaseSigner::~ReleaseSigner() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string ReleaseSigner::public_key_base64() const { return base64_encode(as_bytes(public_key_)); }

std::string ReleaseSigner::sign(std::string_view data, std::string_view trusted_comment, bool legacy) const {
  auto file = dir_ / "release.bin";
  auto sig = dir_ / "release.bin.minisig";
  std::error_code ec;
  std::filesystem::remove(sig, ec);
  if (!fs::write_atomic(file, data)) return {};
  std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                   "-x", sig.string(), "-t", std::string(trusted_comment)};
  if (legacy) argv.emplace_back("-l");
  if (!run(argv)) return {};
  auto text = fs::read_file(sig, 8192);
  return text ? std::move(*text) : std::string();
}

std::string ReleaseSigner::sign_base64(std::string_view data, std::string_view trusted_comment, bool legacy) const {
  return base64_encode(as_bytes(sign(data, trusted_comment, legacy)));
}

const ReleaseSigner* test_signer(int which) {
  static const std::unique_ptr<ReleaseSigner> signers[] = {ReleaseSigner::generate(), ReleaseSigner::generate()};
  return signers[which].get();
}

std::string release_manifest(std::string_view version, std::string_view url, std::string_view signature_base64) {
  json::Writer w;
  w.begin_object().member("version", version).member("notes", "Fixes and improvements.")
      .member("pub_date", "2025-01-01T00:00:00Z").key("platforms").begin_object()
      .key("windows-x86_64").begin_object().member("signature", signature_base64).member("url", url)
      .end_object().end_object().end_object();
  return std::move(w).str();
}

}  // namespace teskal::tools::update_host
