// What both setters do alike: write the current node's activity file.
#pragma once

namespace setters {

// Creates or empties the current node's activity file and writes `text`
// into it with one call; an empty text leaves an empty file. Failures pass
// silently.
void write_activity(const char* text);

}  // namespace setters
