# Lays out the package's files from an installed bundle:
#   cmake -D BUNDLE=<bundle folder> -D ROOT=<package root> -D SOURCE_DIR=<this folder>
#         -D RULES_NAME=<udev rules file> -P stage_deb.cmake
foreach(variable BUNDLE ROOT SOURCE_DIR RULES_NAME)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(app "${ROOT}/opt/vantrel-updater")
file(REMOVE_RECURSE "${ROOT}")
set(icons "${ROOT}/usr/share/icons/hicolor/scalable/apps")
file(MAKE_DIRECTORY "${app}" "${ROOT}/usr/bin" "${ROOT}/lib/udev/rules.d"
     "${ROOT}/usr/share/applications" "${icons}")
# The programs find their resources at "<their folder>/../Resources".
file(COPY "${BUNDLE}/MacOS" "${BUNDLE}/Resources" DESTINATION "${app}")
# Debian's dfu-util, a dependency of the package, is built for this system; a resources
# folder's own may be another system's.
file(REMOVE "${app}/Resources/dfu-util")
file(CREATE_LINK /usr/bin/dfu-util "${app}/Resources/dfu-util" SYMBOLIC)
file(COPY "${BUNDLE}/udev/${RULES_NAME}" DESTINATION "${ROOT}/lib/udev/rules.d")
file(CREATE_LINK /opt/vantrel-updater/MacOS/vantrel-updater-cli
     "${ROOT}/usr/bin/vantrel-updater-cli" SYMBOLIC)
file(COPY "${SOURCE_DIR}/vantrel-updater.desktop" DESTINATION "${ROOT}/usr/share/applications")
# The desktop entry's Icon=, in the theme every desktop falls back to.
file(COPY "${SOURCE_DIR}/vantrel-updater.svg" DESTINATION "${icons}")
# Every user runs the programs, whatever the permissions of the resources folder they came
# from; only root may change them. Symbolic links are left alone.
execute_process(COMMAND chmod -R u=rwX,go=rX "${ROOT}" RESULT_VARIABLE chmod_result)
if(NOT chmod_result EQUAL 0)
  message(FATAL_ERROR "chmod of ${ROOT} failed")
endif()
