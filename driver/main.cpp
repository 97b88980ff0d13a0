// SPDX-License-Identifier: MIT
#include "driver/driver.h"

int main(int argc, char** argv) { return run_tarnconv(argc, argv); }
