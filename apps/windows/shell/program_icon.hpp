#pragma once
// The program's icon, one square 8-bit RGBA PNG per size (drawn by program_icon_art.py at build time). The
// window hands all of them to the toolkit, which picks the size each place needs.

#include <cstdint>
#include <span>

namespace teskal::ui::shell {

struct ProgramIconImage {
  int size = 0;
  std::span<const std::uint8_t> png;
};

std::span<const ProgramIconImage> program_icon_images();

}  // namespace teskal::ui::shell
