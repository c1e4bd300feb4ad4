// Keeps the library non-empty until the certificate authority lands.
namespace quorvel { void certificatesPlaceholder() {} }
