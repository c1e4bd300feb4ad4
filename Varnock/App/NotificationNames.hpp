#pragma once

// Where the distributed notification travels on the session bus.
namespace quorvel::notificationBus {
inline constexpr const char* path = "/com/ostrevane/quorvel";
inline constexpr const char* interface = "com.ostrevane.quorvel.Notification";
inline constexpr const char* member = "Posted";
inline constexpr const char* configurationChanged = "com.ostrevane.quorvel.configurationChanged";
inline constexpr const char* appIdentifier = "com.ostrevane.quorvel";
} // namespace quorvel::notificationBus
