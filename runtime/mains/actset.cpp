// The kit's entry code for actset: builds the host and starts the plug-in.
#include "plugins/entries.h"
#include "runtime/entry.h"

int main(int argc, char** argv) { return runtime::start_plugin(argc, argv, setters::actset); }
