// Entry point of the vault.
#include <cstdio>

int main() {
  std::puts("Marrow Vellum: the vault's browser front end is not built yet.");
  return 0;
}
