#include "service/host/config.hpp"

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/utf.hpp"

namespace teskal::service {

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::Io: return "reading " + path + ": " + detail;
    case Kind::Parse: return "parsing " + path + ": " + detail;
    case Kind::NoPublisher: return "no trusted publisher configured; refusing to accept any caller";
  }
  return detail;
}

namespace {

constexpr json::FieldSpec kFields[] = {{"trusted_publisher", false}, {"ui_install_dir", false},
                                       {"wintun_dll", false},        {"adapter_name", false},
                                       {"directory_trust_keys", false}, {"dev_allow_unsigned", false}};

Result<ServiceConfig, json::Error> parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err(doc.error());
  auto root = doc->root();
  if (!root.is_object()) return err(json::invalid_type(root, "struct ServiceConfig"));
  auto rec = json::Record::open(root, "struct ServiceConfig", kFields, json::Unknown::Refuse, json::Repeat::Refuse);
  if (!rec) return err(rec.error());
  ServiceConfig c;
  if (auto v = rec->get(0)) {
    auto s = json::read_string(*v);
    if (!s) return err(s.error());
    c.trusted_publisher = std::string(*s);
  }
  if (auto v = rec->get(1); v && !v->is_null()) {
    auto s = json::read_string(*v);
    if (!s) return err(s.error());
    c.ui_install_dir = std::filesystem::path(std::string(*s));
  }
  if (auto v = rec->get(2)) {
    auto s = json::read_string(*v);
    if (!s) return err(s.error());
    c.wintun_dll = std::filesystem::path(std::string(*s));
  }
  if (auto v = rec->get(3)) {
    auto s = json::read_string(*v);
    if (!s) return err(s.error());
    c.adapter_name = std::string(*s);
  }
  if (auto v = rec->get(4)) {
    if (!v->is_array()) return err(json::invalid_type(*v, "a sequence"));
    for (auto [k, e] : *v) {
      auto s = json::read_string(e);
      if (!s) return err(s.error());
      c.directory_trust_keys.emplace_back(*s);
    }
  }
  if (auto v = rec->get(5)) {
    auto b = json::read_bool(*v);
    if (!b) return err(b.error());
    c.dev_allow_unsigned = *b;
  }
  return c;
}

// Unicode White_Space: a publisher of only such characters (a no-break space, say) names nobody.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf::decode_utf8(s, i);
    if (!d.ok || !white_space(d.cp)) return false;
    i += d.len;
  }
  return true;
}

}  // namespace

Result<ServiceConfig, ConfigError> load_config(const std::filesystem::path& dir) {
  auto path = dir / "service.json";
  ServiceConfig c;
  auto text = fs::read_file(path, 1 << 20);
  if (!text) {
    if (!text.error().missing)
      return err(ConfigError{ConfigError::Kind::Io, path.string(), text.error().error.message});
  } else {
    auto parsed = parse(*text);
    if (!parsed) return err(ConfigError{ConfigError::Kind::Parse, path.string(), parsed.error().to_string()});
    c = std::move(*parsed);
  }
  if (c.wintun_dll.is_relative()) c.wintun_dll = dir / c.wintun_dll;
  if (!c.ui_install_dir) {
    c.ui_install_dir = dir;
  } else if (c.ui_install_dir->is_relative()) {
    c.ui_install_dir = dir / *c.ui_install_dir;
  }
  if (blank(c.trusted_publisher) && !c.dev_allow_unsigned) return err(ConfigError{ConfigError::Kind::NoPublisher, {}, {}});
  return c;
}

}  // namespace teskal::service
