// SPDX-License-Identifier: MIT
// The plug-ins' entries, as the kit's entry code calls them: the number of
// arguments and the argument list (entry 0 the plug-in itself, then the
// words of the menu entry's parameter text). None of them returns: each
// ends through host::end_plugin.
#pragma once

namespace setters {
void actset(int argc, char** argv);
void actrun(int argc, char** argv);
}  // namespace setters

namespace viewer {
void actview(int argc, char** argv);
}  // namespace viewer
