// Keeps the library non-empty until the commands land.
namespace quorvel { void quorvelCtlPlaceholder() {} }
