#include "app/EntryPoint.hpp"

int main(int argc, char* argv[]) { return Common::runEntryPoint(argc, argv); }
