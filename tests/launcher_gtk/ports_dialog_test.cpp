// The tray's ports dialog on a virtual X display: the fields are typed into, the dialog is applied
// (button or Enter) or cancelled (button or Escape), a refused port shows its warning box, an
// accepted one is applied. Pictures of the dialog and the warning go to the build's artifacts.
#include <gtest/gtest.h>

#ifndef KS_HAVE_DESKTOP_TRAY

// Builds without GTK3 and AyatanaAppIndicator still register the test, as a skip.
TEST(PortsDialogOnScreen, Table) { GTEST_SKIP() << "this build has no desktop tray (GTK3 and AyatanaAppIndicator not found)"; }

#else


#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/gtk/ports_dialog.h"
#include "launcher/supervisor.h"
#include "launcher/tray_menu.h"
#include "tests/launcher_gtk/virtual_display.h"

namespace {

using ks::test::VirtualDisplay;

// The four ways the driver closes the ports dialog.
enum class Finish { apply_button, enter, cancel_button, escape };

struct DialogCase {
    const char* what;
    const char* http_typed;  // typed into the emptied field, key by key
    const char* udp_typed;
    Finish finish;
    std::optional<ks::PortPair> call;  // what set_ports gets
    // Expected text of the warning box; nullopt means no box may appear.
    std::optional<std::string> warning;
    // The ports the operations must report once the dialog has closed.
    ks::PortPair after;
    const char* dialog_picture = nullptr;  // file names under the artifacts folder
    const char* warning_picture = nullptr;
};

// Finds a widget by name among `root`'s descendants.
GtkWidget* find_named(GtkWidget* root, const char* name) {
    // Depth-first and root included; g_strcmp0 copes with a null name, and the first match found
    // wins.
    if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    // The list is newly allocated and freed here; the widgets themselves stay owned by their
    // parents.
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    GtkWidget* found = nullptr;
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_named(GTK_WIDGET(c->data), name);
    g_list_free(children);
    return found;
}

// Clears the field, then inserts one character at a time at the end, so every insert-text handler
// sees each key as if typed.
void type_into(GtkWidget* field, const char* text) {
    gtk_entry_set_text(GTK_ENTRY(field), "");
    for (const char* p = text; *p != '\0'; ++p) {
        gint position = -1;
        // Setting -1 moves the cursor to the end, and reading it back gives the real index to
        // insert at.
        gtk_editable_set_position(GTK_EDITABLE(field), -1);
        position = gtk_editable_get_position(GTK_EDITABLE(field));
        gtk_editable_insert_text(GTK_EDITABLE(field), p, 1, &position);
    }
}

// The count lives as object data on the window; 0 when nothing has been counted yet.
int draws_of(GtkWidget* window) { return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), "test-draws")); }

// Connected after the default handler, so it runs once GTK has painted; FALSE lets further
// handlers run.
gboolean count_draw(GtkWidget* window, cairo_t*, gpointer) {
    g_object_set_data(G_OBJECT(window), "test-draws", GINT_TO_POINTER(draws_of(window) + 1));
    return FALSE;
}

// Draws are counted from the moment a window is first seen; a picture is taken once a draw has
// happened after the last change, so the server holds what GTK painted.
void watch_draws(GtkWidget* window) {
    // step calls this on every tick, so the flag keeps each window to a single draw handler.
    if (g_object_get_data(G_OBJECT(window), "test-watched") != nullptr) return;
    g_object_set_data(G_OBJECT(window), "test-watched", GINT_TO_POINTER(1));
    g_signal_connect_after(window, "draw", G_CALLBACK(count_draw), nullptr);
    // Forces at least one draw after counting starts, so a picture wait cannot stall on a window
    // that is already painted.
    gtk_widget_queue_draw(window);
}

// KS_ARTIFACT_DIR comes from the build; the folder is created on every call.
std::string artifact(const char* name) {
    std::filesystem::create_directories(KS_ARTIFACT_DIR);
    return std::string(KS_ARTIFACT_DIR) + "/" + name;
}

// The sync makes the X server finish pending drawing before its pixels are read back. Returns
// false if either the capture or the PNG save fails.
bool save_picture(GtkWidget* window, const char* name) {
    GdkWindow* surface = gtk_widget_get_window(window);
    gdk_display_sync(gdk_window_get_display(surface));
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface), gdk_window_get_height(surface));
    if (picture == nullptr) return false;
    const bool saved = gdk_pixbuf_save(picture, artifact(name).c_str(), "png", nullptr, nullptr);
    g_object_unref(picture);
    return saved;
}

// Plays one case against the open dialog from the main loop, a step every 20 ms.
struct Driver {
    // Keeps a reference, so the case must outlive the driver.
    explicit Driver(const DialogCase& played) : c(played) {}

    const DialogCase& c;
    bool typed = false;
    // Draw count right after typing; a picture of the dialog waits for a later draw.
    int draws_at_typing = 0;
    // Set when the driver closes the dialog, so later ticks leave it alone.
    bool finished = false;
    // Set by the watchdog, so the test does not remove its already finished source again.
    bool gave_up = false;
    std::vector<std::pair<std::string, std::string>> warnings;  // caption, text
    std::vector<std::string> failures;

    // Each tick looks at mapped toplevels only. A message dialog is taken as the warning box; the
    // window titled kPortsDialogTitle is the ports dialog.
    void step() {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
            GtkWidget* window = GTK_WIDGET(w->data);
            if (!gtk_widget_get_mapped(window)) continue;
            watch_draws(window);
            if (GTK_IS_MESSAGE_DIALOG(window))
                step_warning(window);
            else if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(window)), ks::kPortsDialogTitle) == 0)
                step_dialog(window);
        }
        // Frees the list only; the windows stay owned by GTK.
        g_list_free(windows);
    }

    // First tick types both fields; later ticks wait for a draw when a picture is wanted, then
    // close the dialog. Missing fields are recorded and cancelled, so run_ports_dialog still
    // returns.
    void step_dialog(GtkWidget* dialog) {
        if (finished) return;
        GtkWidget* http = find_named(dialog, ks::kDashboardPortField);
        GtkWidget* udp = find_named(dialog, ks::kControlPortField);
        if (http == nullptr || udp == nullptr) {
            failures.push_back("the dialog has no port fields");
            finish_by(dialog, Finish::cancel_button);
            return;
        }
        if (!typed) {
            type_into(http, c.http_typed);
            type_into(udp, c.udp_typed);
            typed = true;
            draws_at_typing = draws_of(dialog);
            return;
        }
        if (c.dialog_picture != nullptr) {
            if (draws_of(dialog) <= draws_at_typing) return;
            if (!save_picture(dialog, c.dialog_picture)) failures.push_back("no picture of the dialog");
        }
        finish_by(dialog, c.finish);
    }

    void finish_by(GtkWidget* dialog, Finish how) {
        finished = true;
        switch (how) {
        case Finish::apply_button:
            gtk_button_clicked(GTK_BUTTON(find_named(dialog, ks::kApplyButton)));
            break;
        case Finish::cancel_button:
            gtk_button_clicked(GTK_BUTTON(find_named(dialog, ks::kCancelButton)));
            break;
        case Finish::enter:
            // Enter goes to the control-port field, the last one typed into; Escape goes to the
            // dialog window itself.
            gtk_bindings_activate(G_OBJECT(find_named(dialog, ks::kControlPortField)), GDK_KEY_Return, GdkModifierType(0));
            break;
        case Finish::escape:
            gtk_bindings_activate(G_OBJECT(dialog), GDK_KEY_Escape, GdkModifierType(0));
            break;
        }
    }

    // With a picture wanted, reading waits until the box has drawn at least once. The box is then
    // closed with an OK response.
    void step_warning(GtkWidget* box) {
        if (c.warning_picture != nullptr && draws_of(box) == 0) return;
        gchar* text = nullptr;
        g_object_get(box, "text", &text, nullptr);
        // A null text property is recorded as an empty string; g_free accepts null.
        warnings.emplace_back(gtk_window_get_title(GTK_WINDOW(box)), text != nullptr ? text : "");
        g_free(text);
        if (c.warning_picture != nullptr && !save_picture(box, c.warning_picture))
            failures.push_back("no picture of the warning");
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    }
};

// Closes whatever is still open when a case has not finished in time, so the test ends.
gboolean give_up(gpointer data) {
    // Destroying the open dialogs lets run_ports_dialog return. Returning G_SOURCE_REMOVE makes
    // this a one-shot source.
    auto& driver = *static_cast<Driver*>(data);
    driver.gave_up = true;
    driver.failures.push_back("the dialog was still open after 60 s");
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next)
        if (GTK_IS_DIALOG(w->data)) gtk_widget_destroy(GTK_WIDGET(w->data));
    g_list_free(windows);
    return G_SOURCE_REMOVE;
}

const char* kLowPortText = "Ports below 1024 need administrator privileges; pick higher ones.";
const char* kRangeText = "Ports must be between 1 and 65535.";

// Fields are typed key by key, so "50x00" arriving as 5000 shows the field drops the letter;
// parsing the text would give 50. An empty field plus Enter calls set_ports(0, 4465) and is
// refused on range. "unchanged" makes no call.
const std::vector<DialogCase> kCases = {
    {"refused_low_port", "80", "4465", Finish::apply_button, ks::PortPair{80, 4465}, kLowPortText, {4466, 4465},
     "ports-dialog.png", "ports-refused.png"},
    {"empty_field_by_enter", "", "4465", Finish::enter, ks::PortPair{0, 4465}, kRangeText, {4466, 4465}},
    {"same_ports_refused", "5000", "5000", Finish::apply_button, ks::PortPair{5000, 5000},
     "The dashboard and control ports must be different.", {4466, 4465}},
    {"applied", "5000", "4465", Finish::apply_button, ks::PortPair{5000, 4465}, std::nullopt, {5000, 4465},
     "ports-dialog-applied.png"},
    {"applied_by_enter", "4466", "5001", Finish::enter, ks::PortPair{4466, 5001}, std::nullopt, {4466, 5001}},
    {"letters_are_not_taken", "50x00", "4465", Finish::apply_button, ks::PortPair{5000, 4465}, std::nullopt,
     {5000, 4465}},
    {"unchanged", "4466", "4465", Finish::apply_button, std::nullopt, std::nullopt, {4466, 4465}},
    {"cancel_button", "5000", "4465", Finish::cancel_button, std::nullopt, std::nullopt, {4466, 4465}},
    {"escape", "5000", "4465", Finish::escape, std::nullopt, std::nullopt, {4466, 4465}},
};

TEST(PortsDialogOnScreen, Table) {
    VirtualDisplay xvfb;
    std::string detail;
    // GTEST_SKIP and FAIL both return from the test, so no case falls through.
    switch (xvfb.start(detail)) {
    case VirtualDisplay::Start::not_installed:
        GTEST_SKIP() << detail;
    case VirtualDisplay::Start::failed:
        FAIL() << detail;
    case VirtualDisplay::Start::started:
        break;
    }
    // Points GTK at the Xvfb server over X11, so a Wayland session of the host is not used.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to wait for
    // GTK is opened once, and all cases share the display.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK could not open " << xvfb.display();

    for (const DialogCase& c : kCases) {
        SCOPED_TRACE(c.what);
        // Reset for each case; the operations read it live, so a change made by set_ports shows up
        // in after.
        ks::PortPair ports{4466, 4465};
        std::vector<ks::PortPair> calls;
        ks::TrayOperations ops;
        ops.http_port = [&] { return ports.http_port; };
        ops.udp_port = [&] { return ports.udp_port; };
        ops.set_ports = [&](int http_port, int udp_port, std::string& error) {
            calls.push_back({http_port, udp_port});
            // A refusal leaves ports unchanged and hands back the error text the dialog shows in
            // its warning.
            if (!ks::ports_acceptable(http_port, udp_port, error)) return false;
            ports = {http_port, udp_port};
            return true;
        };

        Driver driver(c);
        // Both timeouts fire only while run_ports_dialog iterates the main loop; driver stays on
        // the stack until then.
        const guint stepper = g_timeout_add(
            20,
            [](gpointer data) -> gboolean {
                static_cast<Driver*>(data)->step();
                return G_SOURCE_CONTINUE;
            },
            &driver);
        const guint watchdog = g_timeout_add_seconds(60, give_up, &driver);
        ks::run_ports_dialog(ops);
        g_source_remove(stepper);
        // After give_up has run, its source is already gone, and removing it again would be an
        // error.
        if (!driver.gave_up) g_source_remove(watchdog);

        EXPECT_EQ(driver.failures, std::vector<std::string>{});
        EXPECT_TRUE(driver.finished);
        EXPECT_EQ(calls, c.call ? std::vector<ks::PortPair>{*c.call} : std::vector<ks::PortPair>{});
        if (c.warning) {
            ASSERT_EQ(driver.warnings.size(), 1u);
            // Every refusal uses the same caption; only the text differs.
            EXPECT_EQ(driver.warnings[0].first, "Could not change the ports");
            EXPECT_EQ(driver.warnings[0].second, *c.warning);
        } else {
            EXPECT_TRUE(driver.warnings.empty());
        }
        EXPECT_EQ(ports, c.after);
        // Each picture named by the case must exist and be non-empty.
        for (const char* picture : {c.dialog_picture, c.warning_picture}) {
            if (picture == nullptr) continue;
            EXPECT_GT(std::filesystem::file_size(artifact(picture)), 0u) << picture;
        }
    }
}

}  // namespace

#endif
