#include "app/run.h"

int main(int argc, char** argv) { tolvrane::app::run(argc, argv); }
