#include "system/service/system_main.h"

int main(int argc, char** argv) { return systemsvc::system_main(argc, argv); }
