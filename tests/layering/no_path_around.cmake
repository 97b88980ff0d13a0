# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=path -DFOLDERS=folder;... -P no_path_around.cmake
# An include path cannot refuse a header named from the including file's own
# folder ("../driver/page_run.h", and "page/../driver/page_run.h" through the
# link an include root holds) or by an absolute path: fails on any include
# that names one.
set(pattern "^[ \t]*#[ \t]*include[ \t]*[\"<]([/\\\\]|[^\">]*\\.\\.)")
set(found "")
foreach(folder IN LISTS FOLDERS)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "${pattern}")
    foreach(line IN LISTS lines)
      string(APPEND found "${file}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes that go around the include paths:\n${found}")
endif()
