// Keeps the library non-empty until its first module lands.
namespace imnode { int placeholder_oxlib = 0; }
