// Keeps the library non-empty until its first module lands.
namespace imnode { int placeholder_node = 0; }
