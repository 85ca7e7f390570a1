// The program's icon: every size the window hands to the toolkit decodes as a square RGBA image of that size,
// drawn in colour (the mark is not a mask).

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <set>

#include "apps/windows/shell/program_icon.hpp"

namespace teskal::ui::shell {
namespace {

TEST(ProgramIcon, EverySizeDecodesAsSquareColourRgba) {
  std::set<int> sizes;
  for (const auto& image : program_icon_images()) {
    SCOPED_TRACE(image.size);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_NE(loader, nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), image.size);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), image.size);
    EXPECT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    // The centre of the tile's upper half is the mark's orange.
    const guchar* px = gdk_pixbuf_get_pixels(pixbuf) + (image.size / 5) * gdk_pixbuf_get_rowstride(pixbuf) +
                       (image.size / 2 - image.size / 5) * 4;
    EXPECT_GT(px[0], 0xC0);
    EXPECT_LT(px[2], 0x40);
    EXPECT_EQ(px[3], 0xFF);
    sizes.insert(image.size);
    g_object_unref(loader);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 128, 256}));
}

}  // namespace
}  // namespace teskal::ui::shell
