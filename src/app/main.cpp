/*
 * Limits the memory the process retains, then hands the arguments to the entry point, whose result
 * becomes the exit status.
 */
#include "app/EntryPoint.hpp"
#include "platform/System.hpp"

int main(int argc, char* argv[]) {
    Platform::limitRetainedMemory();
    return Common::runEntryPoint(argc, argv);
}
