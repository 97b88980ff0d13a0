# SPDX-License-Identifier: MIT
# cmake -DCOMPILER=c++ -DINCLUDES=dir;... -DFOLDER=path -DEXPECT=sees|cannot_see -DWORK=dir -P include_probe.cmake
# Preprocesses, with the include paths INCLUDES, files that each include the
# first header of FOLDER in one spelling: every one must find the header
# (sees) or every one must fail because the header is not found (cannot_see).
file(GLOB headers RELATIVE ${FOLDER}/.. ${FOLDER}/*.h)
list(SORT headers)
list(LENGTH headers count)
if(count EQUAL 0)
  message(FATAL_ERROR "${FOLDER} holds no header to include")
endif()
list(GET headers 0 header)
get_filename_component(base ${header} NAME)
string(REPLACE "." "\\." base ${base})
string(REPLACE "/" "/./" dotted ${header})

set(spellings
  "#include \"${header}\""
  "#include <${header}>"
  "#  include \"${header}\""
  "\t#\tinclude\t<${header}>"
  "#include \"./${header}\""
  "#include <${dotted}>"
  "#define HEADER_OF_A_FOLDER \"${header}\"\n#include HEADER_OF_A_FOLDER"
  "#define HEADER_OF_A_FOLDER <${header}>\n#include HEADER_OF_A_FOLDER")
set(flags -std=c++20 -E -o /dev/null)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failed 0)
set(n 0)
foreach(spelling IN LISTS spellings)
  math(EXPR n "${n} + 1")
  file(WRITE ${WORK}/probe${n}.cpp "${spelling}\n")
  execute_process(COMMAND ${COMPILER} ${flags} ${WORK}/probe${n}.cpp
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REPLACE "\n" " / " shown "${spelling}")
  string(REGEX MATCH "${base}'?:? (No such file or directory|file not found)" not_found "${out}")
  if(EXPECT STREQUAL sees AND NOT status EQUAL 0)
    message("does not preprocess: ${shown}\n${out}")
    set(failed 1)
  elseif(EXPECT STREQUAL cannot_see AND (status EQUAL 0 OR NOT not_found))
    message("not refused for want of the header: ${shown}\n${out}")
    set(failed 1)
  else()
    message("${EXPECT} ${header}: ${shown}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the include paths given do not follow the layering")
endif()
