// The kit's entry code for actview: builds the host and starts the plug-in.
#include "plugins/entries.h"
#include "runtime/entry.h"

int main(int argc, char** argv) { return runtime::start_plugin(argc, argv, viewer::actview); }
