// Images the desktop layer reads: the window icon and the tray lamps come as
// PNG bytes and leave as RGBA pixels.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/shell.h"

namespace nimbrel::shell {

std::optional<Image> decode_png(const std::string& bytes) {
    // Only the first four signature bytes and a length of at least eight are checked; anything
    // else returns none before a loader is made.
    if (bytes.size() < 8 || bytes.compare(0, 4, "\x89PNG") != 0) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                                 nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    // The pixbuf is taken only when both the write and the close succeed, so a stream that fails
    // to load yields none.
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<Image> out;
    if (pixbuf) {
        // An image without alpha gets an opaque alpha channel, so each pixel is 4 bytes; the extra
        // ref lets one unref serve both branches.
        GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                           : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        Image image;
        image.width = gdk_pixbuf_get_width(rgba);
        image.height = gdk_pixbuf_get_height(rgba);
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* px = gdk_pixbuf_read_pixels(rgba);
        image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
        for (int y = 0; y < image.height; ++y) {
            // Each row copies width*4 bytes and skips the stride padding: width 3 with stride 16
            // copies 12 bytes and drops 4.
            image.rgba.insert(image.rgba.end(), px + y * stride, px + y * stride + image.width * 4);
        }
        g_object_unref(rgba);
        out = std::move(image);
    }
    // The loader owns the decoded pixbuf, so it is released only after the copy.
    g_object_unref(loader);
    return out;
}

}  // namespace nimbrel::shell
