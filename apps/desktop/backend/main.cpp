// Entry of the desktop agent.
#include "desktop/app/run.hpp"

int main(int argc, char** argv) { return desktop::run(argc, argv); }
