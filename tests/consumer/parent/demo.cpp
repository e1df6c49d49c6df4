// The parent project's own program called demo.
#include <cstdio>

int main() {
  std::puts("parent demo");
  return 0;
}
