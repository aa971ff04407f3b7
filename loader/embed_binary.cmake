# Writes a C++ source holding a binary's bytes.
#   cmake -DINPUT=file.bin -DOUTPUT=file.cpp -DNAME=function -P embed_binary.cmake
# The source defines `std::span<const std::byte> ram_loader::detail::NAME()`.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "std::byte{0x\\1}," bytes "${hex}")
string(REGEX REPLACE "((std::byte{0x..},){12})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT} by embed_binary.cmake.\n"
  "#include <cstddef>\n#include <span>\n\n"
  "namespace ram_loader::detail {\n"
  "std::span<const std::byte> ${NAME}();\n"
  "std::span<const std::byte> ${NAME}() {\n"
  "    static constexpr std::byte bytes[] = {\n    ${bytes}\n    };\n"
  "    return bytes;\n}\n}  // namespace ram_loader::detail\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
