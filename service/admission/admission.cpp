#include "service/admission/admission.hpp"

#include <locale.h>
#include <wctype.h>

#include <vector>

#include "common/utf.hpp"

namespace teskal::service::admission {
namespace {

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf::decode_utf8(s, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

locale_t utf8_ctype() {
  // The C.UTF-8 tables carry the whole Unicode case mapping whatever the process locale is.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t lower_simple(char32_t c) {
  auto loc = utf8_ctype();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

bool is_cased(char32_t c) {
  auto loc = utf8_ctype();
  if (!loc) return false;
  auto w = static_cast<wint_t>(c);
  return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF: case 0xB4:
    case 0xB7: case 0xB8: case 0x2019:
      return true;
    default:
      return (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x2B0 && c <= 0x2FF);
  }
}

// Capital sigma lower-cases to the final form at the end of a word.
bool sigma_is_word_final(const std::u32string& s, std::size_t i) {
  auto before = [&] {
    for (std::size_t k = i; k-- > 0;) {
      if (!is_case_ignorable(s[k])) return is_cased(s[k]);
    }
    return false;
  };
  auto after = [&] {
    for (std::size_t k = i + 1; k < s.size(); ++k) {
      if (!is_case_ignorable(s[k])) return is_cased(s[k]);
    }
    return false;
  };
  return before() && !after();
}

std::vector<std::string> subject_parts(std::string_view subject) {
  auto chars = decode_utf8(subject);
  std::vector<std::u32string> raw(1);
  bool quoted = false;
  for (char32_t c : chars) {
    if (c == U'"') quoted = !quoted;
    if (!quoted && (c == U',' || c == U';')) {
      raw.emplace_back();
    } else {
      raw.back().push_back(c);
    }
  }
  std::vector<std::string> parts;
  for (const auto& r : raw) {
    std::size_t b = 0, e = r.size();
    while (b < e && utf::is_white_space(r[b])) ++b;
    while (e > b && utf::is_white_space(r[e - 1])) --e;
    if (b == e) continue;
    std::string p;
    for (std::size_t k = b; k < e; ++k) utf::append_utf8(p, r[k]);
    parts.push_back(std::move(p));
  }
  return parts;
}

bool is_sep(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

// Path components under Windows rules: prefix (drive, UNC share, device or verbatim form), root, names;
// "." and empty components dropped (kept as "." in verbatim paths), ".." kept.
std::vector<std::string> components(std::string_view p, bool* has_parent) {
  std::vector<std::string> out;
  bool verbatim = false;
  bool implicit_root = false;
  auto take_until_sep = [&](std::string_view& s, bool verb) {
    std::size_t i = 0;
    while (i < s.size() && !is_sep(s[i], verb)) ++i;
    auto part = s.substr(0, i);
    s.remove_prefix(i);
    return part;
  };
  auto skip_one_sep = [&](std::string_view& s, bool verb) {
    if (!s.empty() && is_sep(s.front(), verb)) s.remove_prefix(1);
  };
  std::string_view s = p;
  std::string prefix;
  if (s.starts_with("\\\\?\\")) {
    verbatim = true;
    implicit_root = true;
    s.remove_prefix(4);
    std::string_view head = s.substr(0, 4);
    if (head.size() == 4 && (head[0] == 'U' || head[0] == 'u') && (head[1] == 'N' || head[1] == 'n') &&
        (head[2] == 'C' || head[2] == 'c') && head[3] == '\\') {
      s.remove_prefix(4);
      auto server = take_until_sep(s, true);
      skip_one_sep(s, true);
      auto share = take_until_sep(s, true);
      prefix = "\\\\?\\UNC\\" + std::string(server) + "\\" + std::string(share);
    } else {
      prefix = "\\\\?\\" + std::string(take_until_sep(s, true));
    }
  } else if (s.size() >= 2 && is_sep(s[0], false) && is_sep(s[1], false)) {
    implicit_root = true;
    s.remove_prefix(2);
    if (s.size() >= 2 && s[0] == '.' && is_sep(s[1], false)) {
      s.remove_prefix(2);
      prefix = "\\\\.\\" + std::string(take_until_sep(s, false));
    } else {
      auto server = take_until_sep(s, false);
      skip_one_sep(s, false);
      auto share = take_until_sep(s, false);
      prefix = "\\\\" + std::string(server) + "\\" + std::string(share);
    }
  } else if (s.size() >= 2 && s[1] == ':' &&
             ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    prefix = std::string(s.substr(0, 2));
    s.remove_prefix(2);
  }
  bool physical_root = !s.empty() && is_sep(s.front(), verbatim);
  if (!prefix.empty()) out.push_back(prefix);
  if (physical_root || (implicit_root && !verbatim)) out.emplace_back("\\");
  while (!s.empty()) {
    while (!s.empty() && is_sep(s.front(), verbatim)) s.remove_prefix(1);
    if (s.empty()) break;
    auto part = take_until_sep(s, verbatim);
    if (part == ".") {
      if (verbatim) out.emplace_back(".");
      continue;
    }
    if (part == "..") *has_parent = true;
    out.emplace_back(part);
  }
  for (auto& c : out) c = to_lower_full(c);
  return out;
}

}  // namespace

std::string_view display(Rejection r) {
  switch (r) {
    case Rejection::NotConsoleSession:
      return "caller is not in the active console session";
    case Rejection::SessionMismatch:
      return "caller process and token are in different sessions";
    case Rejection::OutsideInstallDir:
      return "caller image is outside the install directory";
    case Rejection::NoTrustedSignature:
      return "caller image has no trusted Authenticode signature";
    case Rejection::UnexpectedPublisher:
      return "caller is signed by an unexpected publisher";
  }
  return "caller rejected";
}

std::string to_lower_full(std::string_view utf8) {
  auto chars = decode_utf8(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c == 0x130) {  // capital I with dot: "i" and a combining dot above
      utf::append_utf8(out, U'i');
      utf::append_utf8(out, 0x307);
    } else if (c == 0x3A3) {
      utf::append_utf8(out, sigma_is_word_final(chars, i) ? 0x3C2 : 0x3C3);
    } else {
      utf::append_utf8(out, lower_simple(c));
    }
  }
  return out;
}

bool is_inside(std::string_view image, std::string_view dir) {
  bool image_parent = false;
  bool dir_parent = false;
  auto img = components(image, &image_parent);
  if (image_parent) return false;
  auto d = components(dir, &dir_parent);
  if (d.empty() || d.size() >= img.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] != img[i]) return false;
  }
  return true;
}

bool same_subject(std::string_view signer, std::string_view expected) {
  auto want = subject_parts(expected);
  if (want.empty()) return false;
  return subject_parts(signer) == want;
}

Result<void, Rejection> decide(const ClientIdentity& id, const AdmissionConfig& config) {
  if (!id.console_session || *id.console_session != id.token_session) return err(Rejection::NotConsoleSession);
  if (!id.process_session || *id.process_session != id.token_session) return err(Rejection::SessionMismatch);
  if (!is_inside(id.image, config.ui_install_dir)) return err(Rejection::OutsideInstallDir);
  if (!config.dev_allow_unsigned) {
    if (!id.signer) return err(Rejection::NoTrustedSignature);
    if (!same_subject(*id.signer, config.trusted_publisher)) return err(Rejection::UnexpectedPublisher);
  }
  return {};
}

}  // namespace teskal::service::admission
