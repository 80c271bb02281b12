# SPDX-License-Identifier: MIT
# Writes the page's script and style into a source file, so that
# quendrix-web serves them from its own program:
#   cmake -DSCRIPT=board.js -DSTYLE=board.css -DOUTPUT=assets.cpp -P embed.cmake
file(READ "${SCRIPT}" script)
file(READ "${STYLE}" style)
# Further scripts and styles of the page, appended to the first.
foreach(extra ${MORE_SCRIPTS})
  file(READ "${extra}" more)
  string(APPEND script "\n${more}")
endforeach()
foreach(extra ${MORE_STYLES})
  file(READ "${extra}" more)
  string(APPEND style "\n${more}")
endforeach()
file(WRITE "${OUTPUT}"
  "// Made from web/board.js and web/board.css by web/embed.cmake.\n"
  "#include \"web/page.h\"\n"
  "namespace web {\n"
  "const std::string_view board_script = R\"QUENDRIX_ASSET(${script})QUENDRIX_ASSET\";\n"
  "const std::string_view board_style = R\"QUENDRIX_ASSET(${style})QUENDRIX_ASSET\";\n"
  "}  // namespace web\n")
