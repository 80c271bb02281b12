# SPDX-License-Identifier: MIT
# The door host's web line and its terminal page. The page's npm packages
# are installed by the build, into the build tree, at the versions and
# hashes of door_host/page/package-lock.json (npm ci: the hashes are
# checked, no install scripts run); the files are then built into the
# program, so that nothing is fetched from elsewhere when it runs.
find_program(NPM_PROGRAM npm)
if(NOT NPM_PROGRAM)
  message(FATAL_ERROR "npm is needed to build the door host's terminal page (make deps installs it)")
endif()
set(PAGE_SOURCE ${CMAKE_SOURCE_DIR}/door_host/page)
set(PAGE_NPM ${CMAKE_BINARY_DIR}/door_host/page)
set(PAGE_MODULES ${PAGE_NPM}/node_modules)
add_custom_command(OUTPUT ${PAGE_MODULES}/.package-lock.json
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PAGE_NPM}
  COMMAND ${CMAKE_COMMAND} -E copy ${PAGE_SOURCE}/package.json ${PAGE_SOURCE}/package-lock.json ${PAGE_NPM}/
  COMMAND ${CMAKE_COMMAND} -E chdir ${PAGE_NPM} ${NPM_PROGRAM} ci --ignore-scripts --no-audit --no-fund
  DEPENDS ${PAGE_SOURCE}/package.json ${PAGE_SOURCE}/package-lock.json
  COMMENT "installing the terminal page's npm packages from their lockfile")
add_custom_target(quendrix_page_modules DEPENDS ${PAGE_MODULES}/.package-lock.json)

list(TRANSFORM DOOR_HOST_WEB_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE door_host_web_files)
add_library(quendrix_door_web STATIC ${door_host_web_files})
target_link_libraries(quendrix_door_web PUBLIC quendrix_door_host quendrix_web)
add_dependencies(quendrix_door_web quendrix_page_modules)
target_compile_definitions(quendrix_door_web PRIVATE
  QUENDRIX_PAGE_SOURCE="${PAGE_SOURCE}" QUENDRIX_PAGE_MODULES="${PAGE_MODULES}")
# The assembler reads the page's files in: they are what web_page.cpp's
# object depends on.
set_source_files_properties(${CMAKE_SOURCE_DIR}/door_host/web_page.cpp PROPERTIES OBJECT_DEPENDS
  "${PAGE_SOURCE}/terminal.html;${PAGE_SOURCE}/terminal.js;${PAGE_SOURCE}/terminal.css;${PAGE_MODULES}/.package-lock.json")
