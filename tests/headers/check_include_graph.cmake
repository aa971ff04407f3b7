# Fails when a folder includes a header of a folder it must not depend on: the front ends never
# reach into each other, and worker/ sits on product/, never the reverse.
#   cmake -DSOURCE_DIR=<project> -P check_include_graph.cmake
set(forbidden
  "headless:window/" "headless:app/"
  "window:headless/" "window:app/"
  "product:window/" "product:headless/" "product:app/" "product:worker/"
  "worker:window/" "worker:headless/" "worker:app/")
set(found "")
foreach(rule IN LISTS forbidden)
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 target)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" lines REGEX "^#include \"${target}")
    foreach(line IN LISTS lines)
      file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
      string(APPEND found "  ${name}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Includes against the folders' direction:\n${found}")
endif()
