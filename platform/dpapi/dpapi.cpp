#include "platform/dpapi/dpapi.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <span>

#include "common/fs.hpp"
#include "common/result.hpp"
#include "platform/base/platform.hpp"

namespace teskal::platform {
namespace {

using MachineKey = SecretArray<crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

constexpr std::uint32_t kBlobVersion = 1;
// The system's DPAPI provider id, as Windows writes it at the start of every blob.
constexpr std::array<std::uint8_t, 16> kProvider = {0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15, 0xd1, 0x11,
                                                    0x8c, 0x7a, 0x00, 0xc0, 0x4f, 0xc2, 0x97, 0xeb};
constexpr std::size_t kFixedHeader = 4 + 16 + 4 + 4;  // version, provider, flags, description length
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Result<MachineKey, DWORD> read_machine_key(const std::filesystem::path& path, bool& missing) {
  missing = false;
  auto bytes = fs::read_file(path, 64);
  if (!bytes) {
    missing = bytes.error().missing;
    return err(NTE_BAD_KEY_STATE);
  }
  std::string& raw = *bytes;
  bool good = raw.size() == MachineKey::size();
  MachineKey key;
  if (good) std::memcpy(key.data(), raw.data(), MachineKey::size());
  secure_zero(raw.data(), raw.size());
  if (!good) return err(NTE_BAD_KEY_STATE);
  return key;
}

// The machine key, made on first use. Its file is never rewritten once it exists.
Result<MachineKey, DWORD> machine_key() {
  auto dir = facility_dir("dpapi");
  auto path = dir / "machine.key";
  bool missing = false;
  if (auto key = read_machine_key(path, missing); key || !missing) return key;
  // Two processes may both find no key: the lock makes sure only one is ever made.
  auto lock = fs::FileLock::acquire(dir / "machine.key.lock");
  if (!lock) return err(NTE_BAD_KEY_STATE);
  if (auto key = read_machine_key(path, missing); key || !missing) return key;
  MachineKey fresh;
  randombytes_buf(fresh.data(), fresh.size());
  if (!fs::write_atomic(path, std::span<const std::uint8_t>(fresh.data(), fresh.size()), 0600))
    return err(NTE_BAD_KEY_STATE);
  return fresh;
}

std::span<const std::uint8_t> view(const DATA_BLOB* b) {
  if (!b || !b->pbData) return {};
  return {b->pbData, b->cbData};
}

std::vector<std::uint8_t> associated_data(std::span<const std::uint8_t> header, const DATA_BLOB* entropy) {
  std::vector<std::uint8_t> ad(header.begin(), header.end());
  auto e = view(entropy);
  ad.insert(ad.end(), e.begin(), e.end());
  return ad;
}

}  // namespace

DWORD CryptProtectData(const DATA_BLOB* pDataIn, const char16_t* szDataDescr, const DATA_BLOB* pOptionalEntropy,
                       void*, void*, DWORD dwFlags, std::vector<std::uint8_t>* pDataOut) {
  if (auto code = faults::take("CryptProtectData")) return *code;
  if (!pDataIn || (pDataIn->cbData && !pDataIn->pbData) || !pDataOut) return ERROR_INVALID_PARAMETER;
  if (!(dwFlags & CRYPTPROTECT_LOCAL_MACHINE)) return ERROR_NOT_SUPPORTED;
  if (!sodium_ready()) return NTE_BAD_KEY_STATE;
  auto key = machine_key();
  if (!key) return key.error();

  std::u16string_view descr = szDataDescr ? std::u16string_view(szDataDescr) : std::u16string_view();
  std::vector<std::uint8_t> blob;
  blob.reserve(kFixedHeader + descr.size() * 2 + kNonce + pDataIn->cbData + kTag);
  put_u32(blob, kBlobVersion);
  blob.insert(blob.end(), kProvider.begin(), kProvider.end());
  put_u32(blob, dwFlags);
  put_u32(blob, static_cast<std::uint32_t>(descr.size() * 2));
  for (char16_t c : descr) {
    blob.push_back(static_cast<std::uint8_t>(c & 0xff));
    blob.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  auto ad = associated_data(blob, pOptionalEntropy);
  std::size_t nonce_at = blob.size();
  blob.resize(nonce_at + kNonce + pDataIn->cbData + kTag);
  randombytes_buf(blob.data() + nonce_at, kNonce);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + nonce_at + kNonce, &written, pDataIn->pbData,
                                             pDataIn->cbData, ad.data(), ad.size(), nullptr,
                                             blob.data() + nonce_at, key->data());
  *pDataOut = std::move(blob);
  return ERROR_SUCCESS;
}

DWORD CryptUnprotectData(const DATA_BLOB* pDataIn, std::u16string* ppszDataDescr, const DATA_BLOB* pOptionalEntropy,
                         void*, void*, DWORD, SecretBytes* pDataOut) {
  if (auto code = faults::take("CryptUnprotectData")) return *code;
  if (!pDataIn || (pDataIn->cbData && !pDataIn->pbData) || !pDataOut) return ERROR_INVALID_PARAMETER;
  auto in = view(pDataIn);
  if (in.size() < kFixedHeader || get_u32(in.data()) != kBlobVersion ||
      std::memcmp(in.data() + 4, kProvider.data(), kProvider.size()) != 0)
    return ERROR_INVALID_DATA;
  std::uint32_t flags = get_u32(in.data() + 20);
  std::size_t descr_len = get_u32(in.data() + 24);
  if (!(flags & CRYPTPROTECT_LOCAL_MACHINE) || descr_len % 2 != 0 || descr_len > in.size() - kFixedHeader ||
      in.size() - kFixedHeader - descr_len < kNonce + kTag)
    return ERROR_INVALID_DATA;
  if (!sodium_ready()) return NTE_BAD_KEY_STATE;
  auto key = machine_key();
  if (!key) return key.error();

  std::size_t header_len = kFixedHeader + descr_len;
  auto ad = associated_data(in.first(header_len), pOptionalEntropy);
  const std::uint8_t* nonce = in.data() + header_len;
  std::size_t sealed_len = in.size() - header_len - kNonce;
  SecretBytes plain(sealed_len - kTag);
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, nonce + kNonce, sealed_len,
                                                 ad.data(), ad.size(), nonce, key->data()) != 0)
    return ERROR_INVALID_DATA;
  if (ppszDataDescr) {
    ppszDataDescr->clear();
    for (std::size_t i = 0; i < descr_len; i += 2)
      ppszDataDescr->push_back(static_cast<char16_t>(in[kFixedHeader + i] | in[kFixedHeader + i + 1] << 8));
  }
  *pDataOut = std::move(plain);
  return ERROR_SUCCESS;
}

}  // namespace teskal::platform
