#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tools/quote-figures.sh [RESULTS [DOCUMENT...]]: copies the paragraphs the
# benchmark wrote into bench/RESULTS.md between
#   <!-- quoted: NAME -->  and  <!-- end of quoted: NAME -->
# over the same-named paragraphs of the documents (README.md by default), so
# that every figure the documents quote is the one the last `make bench`
# measured. A document naming a paragraph RESULTS lacks is left as it is,
# with a warning.
set -euo pipefail
results=${1:-bench/RESULTS.md}
shift || true
documents=("$@")
[ ${#documents[@]} -gt 0 ] || documents=(README.md)
[ -r "$results" ] || { echo "quote-figures: no $results" >&2; exit 2; }

for document in "${documents[@]}"; do
    updated=$(mktemp)
    awk -v results="$results" -v document="$document" '
        BEGIN {
            # The paragraphs RESULTS holds, by name.
            while ((getline line < results) > 0) {
                if (match(line, /^<!-- quoted: [a-z0-9-]+ -->$/)) { name = substr(line, 14, length(line) - 17); text[name] = ""; inside = 1; continue }
                if (inside && line ~ /^<!-- end of quoted: /) { inside = 0; continue }
                if (inside) text[name] = text[name] (text[name] == "" ? "" : "\n") line
            }
        }
        /^<!-- quoted: [a-z0-9-]+ -->$/ {
            print
            name = substr($0, 14, length($0) - 17)
            if (name in text) { print text[name]; skipping = 1 }
            else print "quote-figures: " results " has no paragraph " name " for " document > "/dev/stderr"
            next
        }
        /^<!-- end of quoted: / { skipping = 0 }
        !skipping { print }
    ' "$document" > "$updated"
    if cmp -s "$updated" "$document"; then
        rm -f "$updated"
    else
        cat "$updated" > "$document"
        rm -f "$updated"
        echo "quote-figures: $document now quotes $results"
    fi
done
