// The extension's process entry: the portable start-up, run with the macOS host.

#include "hosts/macos/host.hpp"
#include "core/principal.hpp"

int main(int argc, char** argv) {
  const auto host = tarnwick::finder::macos::make_host();
  tarnwick::finder::run(*host, argc, argv);
  return 0;
}
