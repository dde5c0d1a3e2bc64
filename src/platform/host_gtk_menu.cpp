// The menu bar, its dark look and the system-wide shortcut of the GTK host.

#include <keybinder.h>

#include "platform/host_gtk.hpp"

namespace qvn {

namespace {

// GTK's modifier mask of a shortcut.
GdkModifierType modifiers_of(const Shortcut& s) {
    // Maps each flag to its GDK mask, with Alt as MOD1. For example, ctrl and shift give
    // GDK_CONTROL_MASK | GDK_SHIFT_MASK.
    int mods = 0;
    if (s.ctrl) mods |= GDK_CONTROL_MASK;
    if (s.alt) mods |= GDK_MOD1_MASK;
    if (s.shift) mods |= GDK_SHIFT_MASK;
    if (s.super) mods |= GDK_SUPER_MASK;
    return static_cast<GdkModifierType>(mods);
}

// The key and modifiers of an accelerator text, when GTK can take it.
std::optional<std::pair<guint, GdkModifierType>> accelerator_of(std::string_view text) {
    // Text that does not parse, an unknown key name or a combination GTK rejects as an accelerator
    // each give nullopt. The menu item then simply has no accelerator.
    auto s = parse_shortcut(text);
    if (!s) return std::nullopt;
    guint key = gdk_keyval_from_name(s->keysym.c_str());
    if (key == 0 || key == GDK_KEY_VoidSymbol) return std::nullopt;
    // The lower-case keyval is used, since Shift is carried by the mask.
    key = gdk_keyval_to_lower(key);
    GdkModifierType mods = modifiers_of(*s);
    if (!gtk_accelerator_valid(key, mods)) return std::nullopt;
    return std::pair{key, mods};
}

// keybinder's text of a shortcut: "<Ctrl><Alt>F8".
std::string keybinder_text(const Shortcut& s) {
    // Modifiers always come in the order Ctrl, Alt, Shift, Super, so equal shortcuts give equal
    // text. This text is both the keybinder binding and the key of shortcuts_.
    std::string out;
    if (s.ctrl) out += "<Ctrl>";
    if (s.alt) out += "<Alt>";
    if (s.shift) out += "<Shift>";
    if (s.super) out += "<Super>";
    return out + s.keysym;
}

}  // namespace

// Asks GTK for the dark variant of the theme, then adds a CSS provider for the whole screen that
// colours menu bars and their menus. Without a default screen, only the setting is applied.
void apply_dark_look() {
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "menubar { background-color: #0F1115; background-image: none; border: none;"
                                    " box-shadow: none; }\n"
                                    "menubar > menuitem { color: #E7E9EE; background-color: #0F1115; }\n"
                                    "menubar > menuitem:hover, menubar > menuitem:active { background-color: #262B35;"
                                    " box-shadow: none; }\n"
                                    "menubar > menuitem:disabled { color: #8A92A3; }\n"
                                    "menubar menu { background-color: #0F1115; }\n"
                                    "menubar menu menuitem { color: #E7E9EE; }\n"
                                    "menubar menu menuitem:hover { background-color: #262B35; }\n"
                                    "menubar menu menuitem:disabled, menubar menu menuitem:disabled label,"
                                    " menubar menu menuitem:disabled accelerator { color: #8A92A3; }\n"
                                    "menubar menu menuitem accelerator { color: #8A92A3; }\n"
                                    "menubar menu separator { background-color: #262B35; min-height: 1px;"
                                    " margin: 4px 0; }\n",
                                    -1, nullptr);
    // Application priority puts these rules above the theme's. The screen holds its own reference,
    // so the provider can be released right after.
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// Runs on the main thread. It stores the bar so that windows made later can build it, then
// rebuilds the bar in each open window that wants a menu.
Status GtkHost::set_menu_bar(const MenuBar& bar) {
    return on_main([this, bar]() -> Status {
        bar_ = bar;
        bar_set_ = true;
        for (auto& w : windows_)
            if (w->wants_menu) attach_menu_bar(*w);
        return {};
    });
}

// Rebuilds a window's menu bar from bar_ from scratch. The old bar, accel group and item map are
// discarded first, so repeated calls never double items or accelerators.
void GtkHost::attach_menu_bar(Window& w) {
    if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
    if (w.accel) {
        gtk_window_remove_accel_group(GTK_WINDOW(w.window), w.accel);
        g_object_unref(w.accel);
    }
    w.items.clear();
    w.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accel);
    w.menu_bar = gtk_menu_bar_new();
    for (const Menu& menu : bar_) {
        GtkWidget* title = gtk_menu_item_new_with_label(menu.title.c_str());
        GtkWidget* items = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(items), w.accel);
        for (const MenuItem& item : menu.items) {
            // An item with an empty id becomes a separator and is not recorded in w.items.
            if (item.id.empty()) {
                gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
                continue;
            }
            // A text after a tab shows where accelerators stand, bound to nothing.
            std::string label = item.label;
            std::string hint;
            // For example, "Zoom in\tCtrl++" gives the label "Zoom in" and the hint "Ctrl++".
            if (size_t tab = label.find('\t'); tab != std::string::npos) {
                hint = label.substr(tab + 1);
                label.resize(tab);
            }
            GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            // A real accelerator wins; the hint is shown only when the item has none.
            if (item.accelerator) {
                if (auto accel = accelerator_of(*item.accelerator)) {
                    gtk_widget_add_accelerator(widget, "activate", w.accel, accel->first, accel->second,
                                               GTK_ACCEL_VISIBLE);
                }
            } else if (!hint.empty()) {
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
                // Only the hint's first character is shown, as a keyval without modifiers, on the
                // item's accel label. No key is bound to it.
                gunichar c = g_utf8_get_char(hint.c_str());
                if (GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), gdk_unicode_to_keyval(c),
                                                                         static_cast<GdkModifierType>(0));
            }
            // Each activation passes the item's id to on_menu_item. The heap pair holding the host
            // and the id is deleted by the destroy notifier once the handler goes away with its
            // widget, as on the next rebuild.
            g_signal_connect_data(widget, "activate", G_CALLBACK((+[](GtkMenuItem*, gpointer data) {
                                      auto* pair = static_cast<std::pair<GtkHost*, std::string>*>(data);
                                      pair->first->on_menu_item(pair->second);
                                  })),
                                  new std::pair<GtkHost*, std::string>(this, item.id),
                                  [](gpointer data, GClosure*) {
                                      delete static_cast<std::pair<GtkHost*, std::string>*>(data);
                                  },
                                  G_CONNECT_DEFAULT);
            // Items with the same id overwrite each other here, so update_menu_item reaches only
            // the last widget of that id in each window.
            w.items[item.id] = widget;
            gtk_menu_shell_append(GTK_MENU_SHELL(items), widget);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(w.menu_bar), title);
    }
    gtk_box_pack_start(GTK_BOX(w.box), w.menu_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(w.menu_bar);
    // A window in fullscreen keeps its bar built but hidden.
    if (w.fullscreen) gtk_widget_hide(w.menu_bar);
}

// Runs on the main thread. Only the fields given are changed, both in the stored bar (so later
// rebuilds keep them) and in the live widgets.
void GtkHost::update_menu_item(std::string_view id, std::optional<std::string> label, std::optional<bool> enabled) {
    on_main([this, id = std::string(id), label = std::move(label), enabled] {
        // Every item with this id in bar_ is updated, not only the first.
        for (Menu& menu : bar_)
            for (MenuItem& item : menu.items)
                if (item.id == id) {
                    if (label) item.label = *label;
                    if (enabled) item.enabled = *enabled;
                }
        for (auto& w : windows_) {
            auto it = w->items.find(id);
            if (it == w->items.end()) continue;
            if (label) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label->c_str());
            if (enabled) gtk_widget_set_sensitive(it->second, *enabled);
        }
    });
}

// --- The system-wide shortcut (X11 key grabs through keybinder)

void GtkHost::unregister_shortcuts() {
    // Releases every key grab made through register_shortcut and forgets them all, so the same
    // shortcuts can be registered again.
    on_main([this] {
        for (const auto& [accel, shortcut] : shortcuts_) keybinder_unbind_all(accel.c_str());
        shortcuts_.clear();
    });
}

Status GtkHost::register_shortcut(const Shortcut& shortcut) {
    return on_main([this, shortcut]() -> Status {
        GdkDisplay* display = gdk_display_get_default();
        // X11 only: other display servers give no app a key grab of the whole screen.
        if (!display || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") {
            return error("this desktop gives no app a system-wide shortcut");
        }
        // keybinder is started once, at the first registration, on the main thread.
        if (!keybinder_ready_) {
            keybinder_init();
            keybinder_ready_ = true;
        }
        const std::string accel = keybinder_text(shortcut);
        // A shortcut that is already bound gives success without a second binding.
        if (shortcuts_.count(accel)) return {};
        bool bound = keybinder_bind(
            accel.c_str(),
            [](const char* keystring, void* self) { static_cast<GtkHost*>(self)->on_shortcut(keystring); }, this);
        // A failed bind leaves shortcuts_ unchanged, so a later call may try the same text again.
        if (!bound) return error("HotKey already registered: " + accel);
        shortcuts_.emplace(accel, shortcut);
        return {};
    });
}

// keybinder calls this with the binding's text, and texts not in shortcuts_ are ignored. The
// handler is copied under mutex_ and called outside the lock, so it may replace the handler
// without a deadlock.
void GtkHost::on_shortcut(const std::string& accel) {
    auto it = shortcuts_.find(accel);
    if (it == shortcuts_.end()) return;
    std::function<void(const Shortcut&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = shortcut_handler_;
    }
    if (handler) handler(it->second);
}

}  // namespace qvn
