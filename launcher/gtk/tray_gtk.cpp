// The tray on a Linux desktop: an AyatanaAppIndicator icon (StatusNotifierItem, or the older
// system tray where that is all the desktop has) with the menu of tray_menu.h shown as a GtkMenu.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "launcher/desktop.h"
#include "launcher/gtk/ports_dialog.h"
#include "launcher/tray.h"
#include "launcher/tray_menu.h"

namespace ks {

namespace {

// The indicator's menu is handed over to the desktop as a whole, so there is no moment "just
// before it opens" to rebuild it in; it is rebuilt after each command and whenever the children's
// state has changed, looked at once a second.
constexpr guint kMenuRefreshSeconds = 1;

struct Tray {
    TrayModel model;
    TrayDesktop desktop;
    AppIndicator* indicator = nullptr;
    TrayMenu shown;
    GtkWidget* menu = nullptr;
    bool ending = false;
};

void refresh_menu(Tray& tray);

void on_item_activated(GtkMenuItem* item, gpointer data) {
    auto& tray = *static_cast<Tray*>(data);
    const int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "ks-command"));
    run_tray_command(command, tray.model, tray.desktop);
    if (!tray.ending) refresh_menu(tray);
}

GtkWidget* menu_item(const MenuEntry& entry) {
    GtkWidget* item = nullptr;
    if (entry.kind == MenuEntry::Kind::separator) return gtk_separator_menu_item_new();
    if (entry.checkable) {
        item = gtk_check_menu_item_new_with_label(entry.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
    } else {
        item = gtk_menu_item_new_with_label(entry.text.c_str());
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    return item;
}

GtkWidget* build_menu(Tray& tray, const std::vector<MenuEntry>& entries) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuEntry& entry : entries) {
        GtkWidget* item = menu_item(entry);
        if (entry.kind == MenuEntry::Kind::submenu) {
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(tray, entry.entries));
        } else if (entry.command != 0) {
            g_object_set_data(G_OBJECT(item), "ks-command", GINT_TO_POINTER(entry.command));
            g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), &tray);
            if (entry.command == kTrayOpenDashboard)
                app_indicator_set_secondary_activate_target(tray.indicator, item);  // middle click
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

void refresh_menu(Tray& tray) {
    TrayMenu now = build_tray_menu(tray.model);
    if (tray.menu != nullptr && now == tray.shown) return;
    GtkWidget* old = tray.menu;
    tray.menu = build_menu(tray, now);
    tray.shown = std::move(now);
    app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
    // The indicator holds the menu it shows; the old one may still be unwinding from a click.
    if (old != nullptr) g_idle_add([](gpointer menu) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(menu));
        g_object_unref(menu);
        return G_SOURCE_REMOVE;
    }, old);
    g_object_ref(tray.menu);
}

gboolean refresh_tick(gpointer data) {
    auto& tray = *static_cast<Tray*>(data);
    if (!tray.ending) refresh_menu(tray);
    return G_SOURCE_CONTINUE;
}

void copy_to_clipboard(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), -1);
    gtk_clipboard_store(clipboard);
}

// Ends the tray: open dialogs close (their loops return) and then the main loop ends.
void end_tray(Tray& tray) {
    tray.ending = true;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next)
        if (GTK_IS_DIALOG(w->data)) gtk_widget_destroy(GTK_WIDGET(w->data));
    g_list_free(windows);
    gtk_main_quit();
}

// A desktop ends its session with SIGHUP or SIGTERM: the tray then exits as from its menu, so the
// children are stopped rather than left behind.
gboolean on_stop_signal(gpointer data) {
    auto& tray = *static_cast<Tray*>(data);
    if (!tray.ending) run_tray_command(kTrayExit, tray.model, tray.desktop);
    return G_SOURCE_CONTINUE;
}

}  // namespace

bool tray_available(std::string& why_not) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
        why_not = "no display";
        return false;
    }
    static const bool opened = gtk_init_check(nullptr, nullptr);
    if (!opened) why_not = "the display could not be opened";
    return opened;
}

void run_tray(TrayContext& context) {
    Tray tray;
    tray.model = tray_model(context);
    tray.desktop.open_url = [](const std::string& url) { open_browser(url); };
    tray.desktop.copy_text = copy_to_clipboard;
    tray.desktop.ports_dialog = [&tray] { run_ports_dialog(tray.model.ops); };
    tray.desktop.end = [&tray] { end_tray(tray); };

    tray.indicator = app_indicator_new("kestrune", "audio-card", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(tray.indicator, "Kestrune");
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
    refresh_menu(tray);
    std::vector<guint> sources{g_timeout_add_seconds(kMenuRefreshSeconds, refresh_tick, &tray)};
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sources.push_back(g_unix_signal_add(sig, on_stop_signal, &tray));
    std::printf("Kestrune: running in the tray; its menu exits and stops everything.\n");

    gtk_main();

    for (guint source : sources) g_source_remove(source);
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(tray.indicator);
    if (tray.menu != nullptr) {
        gtk_widget_destroy(tray.menu);
        g_object_unref(tray.menu);
    }
}

}  // namespace ks
