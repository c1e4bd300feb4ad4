#pragma once

#include <filesystem>

namespace quorvel {

/// The user's home folder: $HOME, else the password database's entry; empty when neither exists.
std::filesystem::path userHomeDirectory();

} // namespace quorvel
