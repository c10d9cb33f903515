// Keeps the service library non-empty until its modules land.
namespace tessaryn::observer {}
