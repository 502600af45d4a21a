/*
 * Builds and runs the tray's GTK ports dialog and its warning box. make_ports_dialog lays out two
 * digit-only entry fields filled from current_ports. run_ports_dialog runs the dialog modally,
 * reads the two texts only after Apply, destroys the window and hands the texts to
 * apply_ports_answer; a refusal that comes back is shown through show_warning_box. Both dialogs
 * take an extra reference before gtk_dialog_run, so the later gtk_widget_destroy and
 * g_object_unref still act on a live object when the tray has already destroyed the window from
 * outside.
 */
#include "launcher/gtk/ports_dialog.h"

#include <gtk/gtk.h>

namespace ks {

namespace {

// Typing and pasting put only digits into a port field.
void keep_digits(GtkEditable* editable, const gchar* text, gint length, gint*, gpointer) {
    // A negative length means the inserted text ends at its NUL, so it is measured with strlen.
    const gint size = length < 0 ? static_cast<gint>(strlen(text)) : length;
    for (gint i = 0; i < size; ++i) {
        if (!g_ascii_isdigit(text[i])) {
            // Stopping the emission rejects the whole insertion, so pasting "80a" inserts nothing
            // rather than "80".
            g_signal_stop_emission_by_name(editable, "insert-text");
            gtk_widget_error_bell(GTK_WIDGET(editable));
            return;
        }
    }
}

GtkWidget* port_field(const char* name, int value) {
    GtkWidget* field = gtk_entry_new();
    gtk_widget_set_name(field, name);
    gtk_entry_set_width_chars(GTK_ENTRY(field), 8);
    gtk_entry_set_input_purpose(GTK_ENTRY(field), GTK_INPUT_PURPOSE_DIGITS);
    // Enter in a field gives the dialog's default response, set to Accept in make_ports_dialog, so
    // Enter applies.
    gtk_entry_set_activates_default(GTK_ENTRY(field), TRUE);
    g_signal_connect(field, "insert-text", G_CALLBACK(keep_digits), nullptr);
    gtk_entry_set_text(GTK_ENTRY(field), std::to_string(value).c_str());
    return field;
}

GtkWidget* text_label(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    // halign places the label at the start of its cell; xalign aligns the text inside a label
    // wider than its text, such as the note spanning both columns.
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    return label;
}

struct PortsDialog {
    GtkWidget* window = nullptr;
    GtkWidget* http_field = nullptr;
    GtkWidget* udp_field = nullptr;
};

PortsDialog make_ports_dialog(const PortPair& current) {
    PortsDialog d;
    d.window = gtk_dialog_new();
    GtkWindow* window = GTK_WINDOW(d.window);
    gtk_window_set_title(window, kPortsDialogTitle);
    gtk_window_set_default_size(window, 330, 190);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    GtkWidget* apply = gtk_dialog_add_button(GTK_DIALOG(d.window), kPortsApply, GTK_RESPONSE_ACCEPT);
    gtk_widget_set_name(apply, kApplyButton);
    GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(d.window), kPortsCancel, GTK_RESPONSE_CANCEL);
    gtk_widget_set_name(cancel, kCancelButton);
    gtk_dialog_set_default_response(GTK_DIALOG(d.window), GTK_RESPONSE_ACCEPT);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 10);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 14);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 14);
    d.http_field = port_field(kDashboardPortField, current.http_port);
    d.udp_field = port_field(kControlPortField, current.udp_port);
    // Row 0 holds the note across both columns; rows 1 and 2 each hold a label and its field.
    gtk_grid_attach(GTK_GRID(grid), text_label(kPortsDialogNote), 0, 0, 2, 1);
    gtk_grid_attach(GTK_GRID(grid), text_label(kPortsDashboardLabel), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), d.http_field, 1, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), text_label(kPortsControlLabel), 0, 2, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), d.udp_field, 1, 2, 1, 1);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(d.window))), grid, TRUE, TRUE, 0);
    return d;
}

}  // namespace

void show_warning_box(const std::string& title, const std::string& text) {
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    g_object_ref(box);  // still ours when something else destroys it while it runs
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    g_object_unref(box);
}

void run_ports_dialog(const TrayOperations& ops) {
    const PortPair current = current_ports(ops);
    PortsDialog dialog = make_ports_dialog(current);
    // The extra reference has the same reason as in show_warning_box.
    g_object_ref(dialog.window);
    gtk_widget_show_all(dialog.window);
    gtk_window_present(GTK_WINDOW(dialog.window));
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog.window));
    // A dialog destroyed from outside (the tray ending) answers GTK_RESPONSE_NONE: its fields are
    // then gone, so they are read only after "Apply".
    std::string http_text, udp_text;
    if (response == GTK_RESPONSE_ACCEPT) {
        http_text = gtk_entry_get_text(GTK_ENTRY(dialog.http_field));
        udp_text = gtk_entry_get_text(GTK_ENTRY(dialog.udp_field));
    }
    // The window is destroyed whatever the answer; after an outside destruction, the reference
    // taken above keeps this call and the unref valid.
    gtk_widget_destroy(dialog.window);
    g_object_unref(dialog.window);
    // Cancel, Escape, closing the window or destruction by the tray all end here without applying
    // anything.
    if (response != GTK_RESPONSE_ACCEPT) return;
    if (const auto refusal = apply_ports_answer(ops, current, http_text, udp_text))
        show_warning_box(kPortsRefusedCaption, *refusal);
}

}  // namespace ks
