// The header sections a relay sends in answer to the CONNECT-IP request, as both MASQUE transports take
// them in: records of one operation byte (0 a section starts, 1 a field, 2 the section ends), a 16-bit length
// and a body (a field's body: one byte of name length, the name, the value). Checked against the rules:
// the final status is the first section's status of 200 or more, set once and never changed; a ":status"
// that is not three digits, or a second one in a section, or a section past the limit, makes the response
// malformed; and the status is judged as the request's outcome.

#include <cstdlib>
#include <optional>
#include <string>

#include "transport/masque/connect_ip_request.hpp"
#include "transport/masque/response_head.hpp"

using namespace teskal::transport::masque;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool three_digits(std::string_view v) {
  return v.size() == 3 && v.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = 512;
  ResponseHead head(kLimit);
  std::optional<unsigned> final_status, section_status;
  std::size_t section_bytes = 0;
  for (std::size_t i = 0; i + 3 <= size;) {
    const std::uint8_t op = data[i] % 3;
    std::size_t len = data[i + 1] | std::size_t{data[i + 2]} << 8;
    i += 3;
    len = std::min(len, size - i);
    std::string_view body(reinterpret_cast<const char*>(data + i), len);
    i += len;
    if (op == 0) {
      head.begin_section();
      section_status.reset();
      section_bytes = 0;
    } else if (op == 1) {
      const std::size_t name_len = body.empty() ? 0 : std::min<std::size_t>(std::uint8_t(body[0]), body.size() - 1);
      auto name = body.substr(body.empty() ? 0 : 1, name_len), value = body.substr(body.empty() ? 0 : 1 + name_len);
      section_bytes += name.size() + value.size() + 32;
      bool want = section_bytes <= kLimit;
      if (want && name == ":status") {
        want = three_digits(value) && !section_status;
        if (want) section_status = static_cast<unsigned>(std::stoul(std::string(value)));
      }
      check(head.field(name, value) == want);
      if (!want) return 0;  // the transport gives up on a malformed response
    } else {
      const bool want = final_status || section_status;
      check(head.end_section() == want);
      if (!want) return 0;
      if (!final_status && *section_status >= 200) final_status = section_status;
      section_status.reset();
      section_bytes = 0;
    }
    check(head.final_status() == final_status);
  }
  if (final_status) {
    check(*final_status >= 200 && *final_status <= 999);
    check(judge_status(*final_status).ok() == (*final_status == 200));
  }
  return 0;
}
