// Keeps the platform library non-empty on every target.
namespace tessaryn::platform {}
