#include "platform/host_gtk.hpp"
#include "platform/window_picture.hpp"

namespace qvn {

namespace {

Result<WindowPicture> grab(GdkWindow* from, GdkRectangle area) {
    if (area.width < 1 || area.height < 1) return error("The window is hidden.");
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(from, area.x, area.y, area.width, area.height);
    if (!pixbuf) return error("The window could not be captured.");
    WindowPicture picture;
    picture.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
    picture.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) {
        g_object_unref(pixbuf);
        return error("The window could not be captured.");
    }
    picture.bgrx.resize(size_t(picture.width) * picture.height * 4);
    for (uint32_t y = 0; y < picture.height; ++y) {
        const guchar* row = pixels + size_t(y) * stride;
        uint8_t* out = picture.bgrx.data() + size_t(y) * picture.width * 4;
        for (uint32_t x = 0; x < picture.width; ++x) {
            out[x * 4 + 0] = row[x * channels + 2];
            out[x * 4 + 1] = row[x * channels + 1];
            out[x * 4 + 2] = row[x * channels + 0];
            out[x * 4 + 3] = 0xFF;
        }
    }
    g_object_unref(pixbuf);
    return picture;
}

}  // namespace

Result<WindowPicture> window_picture(Host* host, std::string_view label, bool screen) {
    auto* gtk = dynamic_cast<GtkHost*>(host);
    if (!gtk) return error("no window");
    // Held in an optional: a loop that has ended answers the empty value, which reads as no window.
    auto grabbed = gtk->on_main([gtk, label = std::string(label), screen]() -> std::optional<Result<WindowPicture>> {
        GtkHost::Window* w = gtk->find(label);
        if (!w) return error("no window");
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        if (!gdk || !gtk_widget_get_visible(w->window)) return error("The window is hidden.");
        if (!screen) return grab(gdk, GdkRectangle{0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk)});
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
        if (!monitor) return error("The screen could not be found.");
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        return grab(gdk_get_default_root_window(), area);
    });
    if (!grabbed) return error("no window");
    return std::move(*grabbed);
}

}  // namespace qvn
