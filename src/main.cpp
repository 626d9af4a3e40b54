/*
 * Runs the application with the built-in update endpoint and public key.
 */
#include "app/run.h"
#include "app/update_settings.h"

int main(int argc, char** argv) {
  tolvrane::app::run(argc, argv, {tolvrane::app::kUpdateEndpoint, tolvrane::app::kUpdatePublicKey, "", ""});
}
