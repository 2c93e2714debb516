/*
 * Starts the program by calling tw::app::Main, whose result becomes the exit status.
 */
#include "app/startup.hpp"

int main() { return tw::app::Main(); }
