#include "app/command_line.h"

int main(int argc, char** argv) { return halvern::app::Main(argc, argv); }
