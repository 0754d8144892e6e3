// Process entry of the node: everything happens in NodeMain.
#include "node/node_main.h"

int main(int argc, char** argv) { return NodeMain(argc, argv); }
