// teskal-dirsign: signs test directories.
//   teskal-dirsign keygen SEED_FILE            new key; the seed (hex) goes to SEED_FILE, the public key to stdout
//   teskal-dirsign pubkey SEED_FILE            the public key (standard base64) of a seed
//   teskal-dirsign sign SEED_FILE DESCRIPTION [--raw] [--out FILE]
//       the envelope as JSON; DESCRIPTION is a directory description, or with --raw the payload bytes as-is

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "common/fs.hpp"
#include "service/directory/envelope.hpp"
#include "tools/dirsign/dirsign.hpp"

namespace {

using namespace teskal;
using namespace teskal::tools::dirsign;

int usage() {
  std::cerr << "usage: teskal-dirsign keygen SEED_FILE | pubkey SEED_FILE | sign SEED_FILE DESCRIPTION [--raw] "
               "[--out FILE]\n";
  return 2;
}

int fail(const std::string& msg) {
  std::cerr << "teskal-dirsign: " << msg << "\n";
  return 1;
}

std::optional<KeyPair> read_seed(const std::string& path, std::string& error) {
  auto text = fs::read_file(path, 4096);
  if (!text) {
    error = text.error().error.display();
    return std::nullopt;
  }
  std::string s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  auto bytes = hex_decode(s);
  if (!bytes || bytes->size() != 32) {
    error = path + ": not a 64-digit hexadecimal seed";
    return std::nullopt;
  }
  auto key = key_from_seed(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  secure_zero(bytes->data(), bytes->size());
  secure_zero(s.data(), s.size());
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  const auto& cmd = args[0];
  if (cmd == "keygen") {
    auto key = generate_key();
    auto hex = hex_encode(key.seed.span()) + "\n";
    auto w = fs::write_atomic(args[1], hex, 0600);
    secure_zero(hex.data(), hex.size());
    if (!w) return fail(w.error().display());
    std::cout << key.public_base64() << "\n";
    return 0;
  }
  std::string error;
  auto key = read_seed(args[1], error);
  if (!key) return fail(error);
  if (cmd == "pubkey") {
    std::cout << key->public_base64() << "\n";
    return 0;
  }
  if (cmd != "sign" || args.size() < 3) return usage();
  bool raw = false;
  std::optional<std::string> out;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--raw") raw = true;
    else if (args[i] == "--out" && i + 1 < args.size()) out = args[++i];
    else return usage();
  }
  auto desc = fs::read_file(args[2], 64u << 20);
  if (!desc) return fail(desc.error().error.display());
  std::string payload = *desc;
  if (!raw) {
    auto dir = directory_from_description(*desc, system_clock()->now_unix());
    if (!dir) return fail(args[2] + ": " + dir.error());
    payload = write_directory(*dir);
  }
  auto text = service::directory::write_signed(sign(*key, payload));
  if (out) {
    auto w = fs::write_atomic(*out, text, 0644);
    if (!w) return fail(w.error().display());
  } else {
    std::cout << text << "\n";
  }
  return 0;
}
