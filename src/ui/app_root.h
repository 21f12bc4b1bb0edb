#pragma once

// Process start shared by the shipped binary and the test host: readies the
// toolkit, runs the start-up steps and shows the root view.
int wnMain(int argc, char *argv[]);
