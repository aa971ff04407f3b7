# Code that runs inside the chip: C for the bare Cortex-M core, built with the ARM bare-metal
# compiler into a flat binary that is loaded into the chip's RAM.
find_program(VANTREL_ARM_GCC arm-none-eabi-gcc)
find_program(VANTREL_ARM_OBJCOPY arm-none-eabi-objcopy)
if(NOT VANTREL_ARM_GCC OR NOT VANTREL_ARM_OBJCOPY)
  message(FATAL_ERROR
    "arm-none-eabi-gcc was not found: the code that runs in the chip is built with it. "
    "Install it with ./run.sh deps (Debian package gcc-arm-none-eabi).")
endif()

# vantrel_arm_binary(NAME CPU cortex-m4|cortex-m33 LINKER_SCRIPT FILE SOURCES FILE...
#                    [DEFINES NAME=VALUE...])
# Builds NAME.elf and NAME.bin in the current binary folder; the target NAME builds them, and
# the binary's path is the target's property ARM_BINARY.
function(vantrel_arm_binary name)
  cmake_parse_arguments(ARG "" "CPU;LINKER_SCRIPT" "SOURCES;DEFINES" ${ARGN})
  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  set(sources)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    list(APPEND sources ${path})
  endforeach()
  get_filename_component(script ${ARG_LINKER_SCRIPT} ABSOLUTE)
  set(defines)
  foreach(define IN LISTS ARG_DEFINES)
    list(APPEND defines -D${define})
  endforeach()
  add_custom_command(
    OUTPUT ${elf} ${bin}
    COMMAND ${VANTREL_ARM_GCC} -mcpu=${ARG_CPU} -mthumb -Os -std=c11 -ffreestanding -nostdlib
            -Wall -Wextra -Werror -ffunction-sections -fdata-sections -Wl,--gc-sections
            -I${PROJECT_SOURCE_DIR} ${defines} -T ${script} -MD -MF ${elf}.d -o ${elf}
            ${sources} -lgcc
    COMMAND ${VANTREL_ARM_OBJCOPY} -O binary ${elf} ${bin}
    DEPENDS ${sources} ${script}
    DEPFILE ${elf}.d
    COMMENT "Building ${name} for ${ARG_CPU}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})
  set_target_properties(${name} PROPERTIES ARM_BINARY ${bin})
endfunction()
