#pragma once

// Starting the application at login: an XDG autostart entry that the panel's switch writes and
// removes. Off until the user turns it on.

#include <filesystem>
#include <string>

namespace quorvel {

class LaunchAtLogin {
public:
    /// The entry's file name in the autostart folder (the application's desktop id).
    static constexpr const char* entryFileName = "com.ostrevane.quorvel.desktop";
    /// The argument the entry starts the application with.
    static constexpr const char* launchArgument = "--autostart";

    /// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when the variable is unset or relative.
    static std::filesystem::path autostartDirectory();

    /// The entry at its standard place.
    LaunchAtLogin();
    /// The entry kept in an explicit file.
    explicit LaunchAtLogin(std::filesystem::path entryFile);

    const std::filesystem::path& entryFile() const { return entryFile_; }

    /// Whether the entry exists and the desktop has not switched it off ("Hidden=true" or
    /// "X-GNOME-Autostart-enabled=false", as the desktops' start-up settings write them).
    bool isEnabled() const;
    /// Writes the entry starting `executable` (an absolute path), replacing the file atomically.
    /// Throws std::filesystem::filesystem_error when it cannot be written.
    void enable(const std::filesystem::path& executable) const;
    /// Removes the entry; nothing happens when it is absent. Throws when it cannot be removed.
    void disable() const;

    /// The entry's text for `executable`.
    static std::string entryText(const std::filesystem::path& executable);
    /// One argument of an Exec key: quoted when it holds a reserved character, '%' doubled, and
    /// the string escapes of the key applied after the quoting.
    static std::string execArgument(const std::string& argument);

private:
    std::filesystem::path entryFile_;
};

} // namespace quorvel
