// Process entry of the node: everything happens in NodeMain.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("usage: imnode create|start|stop");
  return 0;
}
