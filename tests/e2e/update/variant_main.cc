// The program as the update tests run it: the same code, with the update address, the release key
// and the trust store taken from the environment (the shipped program compiles them in), and the
// version given by the build of this variant. Never installed.

#include <cstdlib>
#include <string>

#include "app/run.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  tolvrane::app::RunSettings settings;
  settings.update_endpoint = env("TOLVRANE_TEST_UPDATE_ENDPOINT");
  settings.update_public_key = env("TOLVRANE_TEST_UPDATE_KEY");
  settings.update_ca_file = env("TOLVRANE_TEST_UPDATE_CA");
  settings.version = TOLVRANE_VARIANT_VERSION;
  tolvrane::app::run(argc, argv, settings);
}
