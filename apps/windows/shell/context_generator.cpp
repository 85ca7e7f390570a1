/*
 * Runs at build time: it reads app_context.json into a ContextConfig with strict key checks, lists
 * the asset folder, hashes the inline scripts of HTML files, compresses every asset with Brotli,
 * and writes C++ source that defines the tables described in app_context.hpp along with
 * generated_context(). read_config and collect_assets feed render_context_source, which also
 * checks that each window's start page is among the assets. The emitted asset table keeps the key
 * order from collect_assets, which build_app_context checks again at run time.
 * render_documents_source embeds translation JSON files the same way.
 */
#include "apps/windows/shell/context_generator.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/encoding.hpp"
#include "common/json.hpp"

namespace teskal::ui::shell::gen {

namespace {

using json::Value;

// Walks an object's members once: each key may appear once and must be one of `known`.
Result<void, Error> check_members(Value obj, std::string_view where, std::initializer_list<std::string_view> known) {
  // A non-object fails before any member is looked at. The seen set holds views into the parsed
  // document, which outlives this call.
  if (!obj.is_object()) return err(Error(fmt::format("{}: expected an object", where)));
  std::set<std::string_view> seen;
  for (auto [k, v] : obj) {
    if (std::find(known.begin(), known.end(), k) == known.end())
      return err(Error(fmt::format("{}: unknown key \"{}\"", where, k)));
    if (!seen.insert(k).second) return err(Error(fmt::format("{}: repeated key \"{}\"", where, k)));
  }
  return ok_v;
}

Result<std::string, Error> get_string(Value obj, std::string_view key, std::string_view where, bool required = true) {
  auto v = obj.find(key);
  if (!v) {
    // An absent optional key reads as an empty string, so a missing title becomes "".
    if (required) return err(Error(fmt::format("{}: missing \"{}\"", where, key)));
    return std::string();
  }
  if (!v->is_string()) return err(Error(fmt::format("{}.{}: expected a string", where, key)));
  return std::string(v->as_string());
}

Result<void, Error> get_bool(Value obj, std::string_view key, std::string_view where, bool& out) {
  auto v = obj.find(key);
  // An absent key leaves out unchanged, so the caller's default (such as GeneratedWindow's
  // initialisers) stays.
  if (!v) return ok_v;
  if (!v->is_bool()) return err(Error(fmt::format("{}.{}: expected true or false", where, key)));
  out = v->as_bool();
  return ok_v;
}

Result<void, Error> get_size(Value obj, std::string_view key, std::string_view where, int& out) {
  auto v = obj.find(key);
  if (!v) return ok_v;
  // Only values of kind Uint pass. The 100000 cap also keeps the cast to int in range.
  if (v->kind() != json::Kind::Uint || v->as_uint() > 100000)
    return err(Error(fmt::format("{}.{}: expected a size in pixels", where, key)));
  out = static_cast<int>(v->as_uint());
  return ok_v;
}

Result<std::vector<std::string>, Error> get_strings(Value v, std::string_view where) {
  if (!v.is_array()) return err(Error(fmt::format("{}: expected an array of strings", where)));
  std::vector<std::string> out;
  // Array iteration yields pairs whose first element is not used.
  for (auto [k, e] : v) {
    if (!e.is_string()) return err(Error(fmt::format("{}: expected an array of strings", where)));
    out.emplace_back(e.as_string());
  }
  return out;
}

Result<GeneratedWindow, Error> read_window(Value v, std::size_t index, std::deque<std::string>& texts) {
  auto where = fmt::format("windows[{}]", index);
  if (auto r = check_members(v, where,
                             {"label", "create", "url", "title", "width", "height", "minWidth", "minHeight", "center",
                              "resizable", "maximizable", "decorations", "visible"});
      !r)
    return err(r.error());
  GeneratedWindow w;
  // Each string is moved into the deque and the window keeps a view of it. Growing a deque at its
  // end leaves existing elements in place, so earlier views stay valid.
  for (auto [key, field, required] : std::initializer_list<std::tuple<const char*, std::string_view*, bool>>{
           {"label", &w.label, true}, {"url", &w.url, true}, {"title", &w.title, false}}) {
    auto text = get_string(v, key, where, required);
    if (!text) return err(text.error());
    *field = texts.emplace_back(std::move(*text));
  }
  for (auto [key, field] : std::initializer_list<std::pair<const char*, int*>>{
           {"width", &w.width}, {"height", &w.height}, {"minWidth", &w.min_width}, {"minHeight", &w.min_height}})
    if (auto r = get_size(v, key, where, *field); !r) return err(r.error());
  for (auto [key, field] : std::initializer_list<std::pair<const char*, bool*>>{
           {"create", &w.create}, {"center", &w.center}, {"resizable", &w.resizable},
           {"maximizable", &w.maximizable}, {"decorations", &w.decorations}, {"visible", &w.visible}})
    if (auto r = get_bool(v, key, where, *field); !r) return err(r.error());
  // Checked after reading, because get_string accepts an empty string.
  if (w.label.empty()) return err(Error(where + ": empty label"));
  if (w.url.empty() || w.url.find("://") != std::string_view::npos || w.url.front() == '/')
    return err(Error(where + ".url: expected a path inside the embedded assets"));
  return w;
}

void sha256(std::string_view bytes, unsigned char out[32]) {
  unsigned int len = 32;
  // One-shot digest; the caller supplies a 32-byte buffer.
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The characters that may follow "<script" in a real script tag, so "<scripts" or "<script-x" are
// skipped.
bool is_tag_end(char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

Result<ContextConfig, Error> read_config(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err(Error("app_context.json: " + doc.error().to_string()));
  auto root = doc->root();
  // Only the four known top-level keys are allowed, each at most once; "updater" is the only
  // optional one.
  if (auto r = check_members(root, "app_context.json", {"identity", "windows", "security", "updater"}); !r)
    return err(r.error());
  ContextConfig c;

  auto identity = root.find("identity");
  if (!identity) return err(Error("app_context.json: missing \"identity\""));
  if (auto r = check_members(*identity, "identity", {"productName", "version", "packageName", "identifier"}); !r)
    return err(r.error());
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"productName", &c.product_name}, {"version", &c.version}, {"packageName", &c.package_name},
           {"identifier", &c.identifier}}) {
    auto s = get_string(*identity, key, "identity");
    if (!s) return err(s.error());
    // All four identity fields are required and non-empty, matching the identity check in
    // build_app_context.
    if (s->empty()) return err(Error(fmt::format("identity.{}: empty", key)));
    *field = *s;
  }

  auto windows = root.find("windows");
  if (!windows || !windows->is_array() || windows->size() == 0)
    return err(Error("app_context.json: \"windows\" must be a non-empty array"));
  std::set<std::string> labels;
  for (std::size_t i = 0; i < windows->size(); ++i) {
    // Window texts go into the deque behind c.texts, which the windows' views point into.
    auto w = read_window(windows->at(i), i, *c.texts);
    if (!w) return err(w.error());
    // Labels must be unique, so find_window can never see two windows with the same label.
    if (!labels.insert(std::string(w->label)).second)
      return err(Error("windows: repeated label \"" + std::string(w->label) + "\""));
    c.windows.push_back(std::move(*w));
  }

  auto security = root.find("security");
  if (!security) return err(Error("app_context.json: missing \"security\""));
  if (auto r = check_members(*security, "security", {"csp"}); !r) return err(r.error());
  auto csp = security->find("csp");
  if (!csp || !csp->is_object() || csp->size() == 0) return err(Error("security.csp: expected directives"));
  std::set<std::string_view> names;
  for (auto [name, sources] : *csp) {
    if (!names.insert(name).second) return err(Error(fmt::format("security.csp: repeated directive \"{}\"", name)));
    // Directive names may not hold a space, ';', ',' or a quote, because policy_text joins names
    // and sources with spaces and directives with "; ".
    if (name.empty() || name.find_first_of(" ;,'\"") != std::string_view::npos)
      return err(Error(fmt::format("security.csp: malformed directive name \"{}\"", name)));
    auto list = get_strings(sources, fmt::format("security.csp.{}", name));
    if (!list) return err(list.error());
    for (const auto& s : *list)
      if (s.empty() || s.find_first_of(" ;,\t\r\n") != std::string::npos)
        return err(Error(fmt::format("security.csp.{}: malformed source \"{}\"", name, s)));
    c.csp.push_back({std::string(name), std::move(*list)});
  }

  // The updater block is optional. When it is absent, the endpoints, public key and install mode
  // stay empty.
  if (auto updater = root.find("updater")) {
    if (auto r = check_members(*updater, "updater", {"endpoints", "pubkey", "windows"}); !r) return err(r.error());
    auto endpoints = updater->find("endpoints");
    if (!endpoints) return err(Error("updater: missing \"endpoints\""));
    auto list = get_strings(*endpoints, "updater.endpoints");
    if (!list) return err(list.error());
    for (const auto& e : *list)
      if (!e.starts_with("https://")) return err(Error("updater.endpoints: not an https address: " + e));
    c.update_endpoints = std::move(*list);
    auto key = get_string(*updater, "pubkey", "updater");
    if (!key) return err(key.error());
    auto decoded = base64_decode(*key);
    // The key must decode as base64 and be exactly 152 characters long.
    if (!decoded || key->size() != 152) return err(Error("updater.pubkey: expected 152 characters of base64"));
    c.update_pubkey = *key;
    // installMode is required once "windows" is present; without that block the mode stays empty.
    if (auto win = updater->find("windows")) {
      if (auto r = check_members(*win, "updater.windows", {"installMode"}); !r) return err(r.error());
      auto mode = get_string(*win, "installMode", "updater.windows");
      if (!mode) return err(mode.error());
      c.install_mode = *mode;
    }
  }
  return c;
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> out;
  // Tags are found in a lowercased copy, but the original bytes are hashed. ASCII lowercasing
  // keeps the length, so offsets are the same in both.
  std::string lower = lower_ascii(html);
  std::size_t pos = 0;
  while (true) {
    auto open = lower.find("<script", pos);
    if (open == std::string::npos) break;
    // When "<script" ends the text, the check is skipped and the search for '>' below fails and
    // ends the scan.
    if (open + 7 < lower.size() && !is_tag_end(lower[open + 7])) {
      pos = open + 7;
      continue;
    }
    auto tag_end = lower.find('>', open);
    if (tag_end == std::string::npos) break;
    std::string_view attrs(lower.data() + open + 7, tag_end - open - 7);
    // An attribute named src, at a word start and followed by "=", white space or the tag's end.
    bool has_src = false;
    // For ' type="module" src="a.js"' the "src" after a space, followed by '=', marks an external
    // script. In "data-src" it follows '-', and in "srcset" it is followed by 's', so neither
    // counts.
    for (std::size_t i = attrs.find("src"); i != std::string_view::npos; i = attrs.find("src", i + 1)) {
      bool start_ok = i == 0 || attrs[i - 1] == ' ' || attrs[i - 1] == '\t' || attrs[i - 1] == '\n' || attrs[i - 1] == '\r';
      char next = i + 3 < attrs.size() ? attrs[i + 3] : ' ';
      if (start_ok && (next == '=' || next == ' ' || next == '\t' || next == '\n' || next == '/')) has_src = true;
    }
    // A script without a closing tag ends the scan; no hash is recorded for it.
    auto close = lower.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_src) {
      unsigned char digest[32];
      // Hashes the body exactly as written: for "<script>alert(1)</script>" the input is
      // "alert(1)".
      sha256(html.substr(tag_end + 1, close - tag_end - 1), digest);
      out.push_back("'sha256-" + base64_encode({digest, 32}) + "'");
    }
    // Resumes after "</script", which is 8 characters long.
    pos = close + 8;
  }
  return out;
}

Result<std::vector<AssetFile>, Error> collect_assets(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return err(Error("no asset folder at " + dir.string()));
  std::vector<AssetFile> out;
  // Iteration stops at the first listing error, which is reported after the loop.
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end && !ec; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Keys are "/" plus the path relative to the folder with forward slashes, so "js/app.js"
    // becomes "/js/app.js".
    auto rel = fs::relative(it->path(), dir).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The stream's failure state after the copy reports a file that could not be opened or read.
    if (!in) return err(Error("cannot read " + it->path().string()));
    out.push_back({"/" + rel, bytes.str()});
  }
  if (ec) return err(Error("cannot list " + dir.string() + ": " + ec.message()));
  // Sorted by plain byte order, the same order build_app_context checks and find_asset searches.
  std::sort(out.begin(), out.end(), [](const AssetFile& a, const AssetFile& b) { return a.key < b.key; });
  return out;
}

std::string brotli_compress(std::string_view bytes, bool text) {
  // The buffer starts at the encoder's worst-case size plus slack. size goes in as its capacity
  // and comes back as the bytes written, which the resize keeps.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                        bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string cpp_string_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out += static_cast<char>(c);
    } else {
      // Octal takes at most three digits, so a following digit can never extend the escape.
      out += fmt::format("\\{:03o}", c);
    }
  }
  return out + "\"";
}

namespace {

std::string byte_array(std::string_view name, std::string_view bytes) {
  std::string out = fmt::format("alignas(16) constexpr std::uint8_t {}[] = {{", name);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // 24 bytes per line keeps the generated file readable.
    if (i % 24 == 0) out += "\n";
    out += fmt::format("{},", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  // An empty input still emits one 0, because C++ does not allow an array with no elements. The
  // recorded sizes come from the caller, not from the array length.
  if (bytes.empty()) out += "0";
  return out + "\n};\n";
}

std::string string_array(std::string_view name, const std::vector<std::string>& items) {
  std::string out = fmt::format("constexpr std::string_view {}[] = {{", name);
  for (const auto& s : items) out += cpp_string_literal(s) + ", ";
  return out + "};\n";
}

std::string span_of(std::string_view name, std::size_t n) {
  // Empty lists get no array of their own, so they are written as "{}", an empty span.
  // span_of("kCsp2", 3) gives "{kCsp2, 3}".
  return n == 0 ? "{}" : fmt::format("{{{}, {}}}", name, n);
}

bool is_text_type(std::string_view key) {
  for (auto ext : {".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt"})
    if (key.ends_with(ext)) return true;
  return false;
}

}  // namespace

Result<std::string, Error> render_context_source(const ContextConfig& c, const std::vector<AssetFile>& assets,
                                                 bool placeholder_page) {
  for (const auto& w : c.windows) {
    auto key = "/" + std::string(w.url);
    // Each window's start page must exist as the key "/" + url, for example "index.html" as
    // "/index.html".
    if (std::none_of(assets.begin(), assets.end(), [&](const AssetFile& a) { return a.key == key; }))
      return err(Error("window \"" + std::string(w.label) + "\" starts at " + std::string(w.url) +
                       ", which is not among the assets"));
  }
  // Checked here as well as at run time, so the build fails with the offending asset's name.
  bool has_script_src = std::any_of(c.csp.begin(), c.csp.end(), [](const Directive& d) { return d.name == "script-src"; });

  std::string out =
      "// Generated at build time from app_context.json and the web assets; not edited by hand.\n"
      "#include \"apps/windows/shell/app_context.hpp\"\n\n"
      "namespace teskal::ui::shell {\nnamespace {\n\n";
  std::string table = "constexpr EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const auto& a = assets[i];
    std::vector<std::string> hashes;
    // Only .html and .htm files are scanned; every other asset gets an empty hash span.
    if (a.key.ends_with(".html") || a.key.ends_with(".htm")) hashes = inline_script_hashes(a.bytes);
    if (!hashes.empty() && !has_script_src)
      return err(Error(a.key + " has inline scripts but the policy has no script-src"));
    auto packed = brotli_compress(a.bytes, is_text_type(a.key));
    out += byte_array(fmt::format("kAsset{}", i), packed);
    if (!hashes.empty()) out += string_array(fmt::format("kHashes{}", i), hashes);
    // Each row holds the key, the compressed bytes with their count, the uncompressed size that
    // decompress_asset must reproduce exactly, and the hash span.
    table += fmt::format("  {{{}, {{kAsset{}, {}}}, {}, {}}},\n", cpp_string_literal(a.key), i, packed.size(),
                         a.bytes.size(), span_of(fmt::format("kHashes{}", i), hashes.size()));
  }
  // With no assets, a default empty span takes the place of an empty array.
  out += assets.empty() ? "constexpr std::span<const EmbeddedAsset> kAssets;\n" : table + "};\n";

  for (std::size_t i = 0; i < c.csp.size(); ++i)
    if (!c.csp[i].sources.empty()) out += string_array(fmt::format("kCsp{}", i), c.csp[i].sources);
  out += "constexpr GeneratedDirective kCsp[] = {\n";
  for (std::size_t i = 0; i < c.csp.size(); ++i)
    out += fmt::format("  {{{}, {}}},\n", cpp_string_literal(c.csp[i].name),
                       span_of(fmt::format("kCsp{}", i), c.csp[i].sources.size()));
  out += "};\n";

  out += "constexpr GeneratedWindow kWindows[] = {\n";
  for (const auto& w : c.windows)
    out += fmt::format(
        "  {{.label = {}, .create = {}, .url = {}, .title = {}, .width = {}, .height = {}, .min_width = {}, "
        ".min_height = {}, .center = {}, .resizable = {}, .maximizable = {}, .decorations = {}, .visible = {}}},\n",
        cpp_string_literal(w.label), w.create, cpp_string_literal(w.url), cpp_string_literal(w.title), w.width,
        w.height, w.min_width, w.min_height, w.center, w.resizable, w.maximizable, w.decorations, w.visible);
  out += "};\n";

  // kEndpoints is emitted only when it has entries, matching span_of below.
  if (!c.update_endpoints.empty()) out += string_array("kEndpoints", c.update_endpoints);
  out += fmt::format(
      "\nconstexpr GeneratedContext kContext{{\n"
      "  .identity = {{{}, {}, {}, {}}},\n"
      "  .windows = kWindows,\n"
      "  .csp = kCsp,\n"
      "  .updater = {{{}, {}, {}}},\n"
      "  .assets = kAssets,\n"
      "  .placeholder_page = {},\n"
      "}};\n\n}}  // namespace\n\n"
      "const GeneratedContext& generated_context() {{ return kContext; }}\n\n"
      "}}  // namespace teskal::ui::shell\n",
      cpp_string_literal(c.product_name), cpp_string_literal(c.version), cpp_string_literal(c.package_name),
      cpp_string_literal(c.identifier), span_of("kEndpoints", c.update_endpoints.size()),
      cpp_string_literal(c.update_pubkey), cpp_string_literal(c.install_mode), placeholder_page);
  return out;
}

Result<std::string, Error> render_documents_source(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& tags) {
  std::string out =
      "// Generated at build time from the translation documents; not edited by hand.\n"
      "#include \"apps/windows/program/translation_documents.hpp\"\n\n"
      "namespace teskal::ui::desktop {\nnamespace {\n";
  std::string table = "constexpr TranslationDocument kDocuments[] = {\n";
  std::size_t n = 0;
  for (const auto& tag : tags) {
    auto path = dir / (tag + ".json");
    std::error_code ec;
    // A tag with no file is skipped without an error. n counts only the documents emitted, so tags
    // "en", "de" and "fr" with "de" missing give kDoc0 for en and kDoc1 for fr.
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return err(Error("cannot read " + path.string()));
    out += fmt::format("constexpr std::string_view kDoc{} = {};\n", n, cpp_string_literal(bytes.str()));
    table += fmt::format("  {{{}, kDoc{}}},\n", cpp_string_literal(tag), n);
    ++n;
  }
  // With no documents, a default empty span takes the place of an empty array.
  out += n == 0 ? "constexpr std::span<const TranslationDocument> kDocuments;\n" : table + "};\n";
  out +=
      "}  // namespace\n\n"
      "std::span<const TranslationDocument> embedded_translation_documents() { return kDocuments; }\n\n"
      "}  // namespace teskal::ui::desktop\n";
  return out;
}

}  // namespace teskal::ui::shell::gen
