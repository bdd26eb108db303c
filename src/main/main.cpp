#include "main/entry.hpp"

int main(int argc, char** argv) { return korva::shell::shell_main(argc, argv); }
