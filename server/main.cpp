// ZoltraService: the trend server program (local COM server or service).
#include "server/servicemodule.h"

int main(int argc, char** argv) { return HostMain(argc, argv); }
