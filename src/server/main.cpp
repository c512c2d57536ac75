#include <cstdio>

int main() {
  std::puts("vorantide-server: not assembled yet");
  return 1;
}
