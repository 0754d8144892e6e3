// Keeps the library non-empty until its first module lands.
namespace imnode { int placeholder_node_file = 0; }
