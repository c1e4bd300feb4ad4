// GLib first: its headers use `signals` as a name, which Qt defines as a macro.
#include <gio/gio.h>

#include "Varnock/App/DesktopAppearance.hpp"

#include <QApplication>
#include <QPalette>

namespace quorvel {

namespace {

// Both the schema and this key must exist in the default schema source; otherwise no GSettings
// object is made and the palette stays on the style's default.
constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "color-scheme";

// Looked up first: g_settings_new() aborts on a missing schema.
GSettings* openInterfaceSettings() {
    // Gives nullptr when there is no schema source, no such schema, or the schema lacks the key.
    // The lookup passes TRUE, so parent sources are searched as well. g_settings_new_full holds
    // its own reference to the schema, so the local reference is dropped here in every case. The
    // caller owns the returned GSettings.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (!schema) return nullptr;
    GSettings* settings = nullptr;
    if (g_settings_schema_has_key(schema, kKey)) settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return settings;
}

} // namespace

// Keeps the GLib objects out of the header. `settings` is an owned reference or null. `handler` is
// nonzero only after a successful connect.
struct DesktopAppearance::State {
    GSettings* settings = nullptr;
    gulong handler = 0;
};

// The signal passes `this` as user data, so the handler must be disconnected before the object
// goes away, as the destructor does. The unary `+` turns the captureless lambda into a plain
// function pointer for G_CALLBACK. The closing refresh() applies the value found at start, with or
// without settings.
DesktopAppearance::DesktopAppearance(QObject* parent) : QObject(parent), state_(new State) {
    state_->settings = openInterfaceSettings();
    if (state_->settings) {
        // Delivered by the GLib main context that Qt's event loop runs on Linux.
        state_->handler = g_signal_connect(state_->settings, "changed::color-scheme",
                                           G_CALLBACK(+[](GSettings*, gchar*, gpointer self) {
                                               static_cast<DesktopAppearance*>(self)->refresh();
                                           }),
                                           this);
    }
    refresh();
}

// Disconnects before the unref so the callback can no longer reach a destroyed `this`, then frees
// the State allocated in the constructor.
DesktopAppearance::~DesktopAppearance() {
    if (state_->settings) {
        if (state_->handler) g_signal_handler_disconnect(state_->settings, state_->handler);
        g_object_unref(state_->settings);
    }
    delete state_;
}

// Without settings `dark` stays false, so only the first run matters and it changes nothing.
void DesktopAppearance::refresh() {
    bool dark = false;
    if (state_->settings) {
        gchar* value = g_settings_get_string(state_->settings, kKey);
        // Only the exact text "prefer-dark" counts. Any other value of the key, or a null string,
        // means light.
        dark = value && g_strcmp0(value, "prefer-dark") == 0;
        g_free(value);
    }
    const bool changed = dark != isDark_;
    isDark_ = dark;
    // A dark result reapplies the dark palette on every refresh. Light is set only when switching
    // away from dark. Starting in light leaves isDark_ false and unchanged, so the style's own
    // palette is never replaced.
    if (dark || changed) applyPalette(dark);
    if (changed) emit schemeChanged(dark);
}

// Static, and it replaces the whole application palette. Light installs a default-constructed
// QPalette rather than a stored copy.
void DesktopAppearance::applyPalette(bool dark) {
    if (!dark) {
        QApplication::setPalette(QPalette());
        return;
    }
    QPalette palette;
    const QColor window(0x1D, 0x1C, 0x1A), surface(0x2A, 0x29, 0x27), raised(0x33, 0x31, 0x2E);
    const QColor text(0xF4, 0xF0, 0xEA), secondary(0xA2, 0x9B, 0x93), accent(0xD7, 0x60, 0x3F);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, surface);
    palette.setColor(QPalette::AlternateBase, raised);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, raised);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, surface);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, secondary);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, accent);
    // The edge shades are derived from two base colours. lighter(130) gives 130% brightness and
    // darker(150) gives two-thirds brightness.
    palette.setColor(QPalette::Light, raised.lighter(130));
    palette.setColor(QPalette::Midlight, raised.lighter(115));
    palette.setColor(QPalette::Mid, raised.darker(130));
    palette.setColor(QPalette::Dark, window.darker(150));
    palette.setColor(QPalette::Shadow, Qt::black);
    // setColor without a group sets every colour group. These Disabled overrides must therefore
    // follow the role settings above, or those settings would overwrite them.
    palette.setColor(QPalette::Disabled, QPalette::Text, secondary);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, secondary);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, secondary);
    QApplication::setPalette(palette);
}

} // namespace quorvel
