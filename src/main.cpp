// The server program.
#include "main.h"

int main(int argc, char** argv) { return main_::main(argc, argv); }
