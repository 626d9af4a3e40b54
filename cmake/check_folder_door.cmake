# Fails when a source of src/sync or src/commands reaches the sync folder by path: a path-based
# system call or std::filesystem operation (unlink, rename, rmdir, mkdir, open/fopen, stat/lstat,
# remove, create_directory, the directory iterators, ...) anywhere but in the door itself
# (sync/local_folder.cpp), which opens every piece from the root's descriptor without following a
# link. Comments and string literals are not read. Run as a script:
#   cmake -DSOURCE_DIR=<src> [-DALLOWED=<file>] -P check_folder_door.cmake
# ALLOWED lists the uses still waiting for the door, one a line: "folder/file.cpp;function;why";
# a listed use that is no longer there is a fault too, so the list only shrinks.

cmake_minimum_required(VERSION 3.25)

set(calls
  "::(unlink|rename|rmdir|mkdir|open|open64|creat|fopen|stat|lstat|stat64|lstat64|opendir|truncate|chmod|chown|lchown|utime|utimes|access|readlink|symlink|link|mkfifo|mknod|realpath|remove)[ \t]*\\("
  "(^|[^A-Za-z0-9_:.>])(fopen|opendir|realpath)[ \t]*\\("
  "statx[ \t]*\\([ \t]*AT_FDCWD"
  "(std::filesystem|fs)::(remove|remove_all|rename|create_directory|create_directories|create_symlink|create_directory_symlink|create_hard_link|copy|copy_file|resize_file|permissions|last_write_time|directory_iterator|recursive_directory_iterator|status|symlink_status|exists|is_directory|is_regular_file|is_symlink|file_size|is_empty|canonical|weakly_canonical|read_symlink)[ \t]*[\\(<{]"
  "std::(i|o)?fstream"
  "files::(remove_quietly|sync_file|sync_folder|atomic_replace|rename_no_replace|open_folder_below)[ \t]*\\("
)

set(allowed "")
set(allowed_seen "")
if(ALLOWED)
  file(STRINGS ${ALLOWED} allowed_lines)
  foreach(line IN LISTS allowed_lines)
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT line MATCHES "^([^;]+);([^;]+);(.+)$")
      message(FATAL_ERROR "${ALLOWED}: an entry is \"file;function;why\", not: ${line}")
    endif()
    list(APPEND allowed "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
  endforeach()
endif()

set(faults "")
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/sync/*.cpp ${SOURCE_DIR}/sync/*.h
     ${SOURCE_DIR}/commands/*.cpp ${SOURCE_DIR}/commands/*.h)
list(SORT sources)
foreach(relative IN LISTS sources)
  if(relative STREQUAL "sync/local_folder.cpp")
    continue()
  endif()
  # Read whole and split at line ends by hand: ";" and brackets would break a CMake list.
  file(READ ${SOURCE_DIR}/${relative} content)
  string(REPLACE ";" "<semicolon>" content "${content}")
  string(REPLACE "[" "<open>" content "${content}")
  string(REPLACE "]" "<close>" content "${content}")
  string(REPLACE "\\" "<backslash>" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(function "")
  set(number 0)
  set(in_comment FALSE)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    # Block comments, line comments and string literals are no calls.
    if(in_comment)
      if(line MATCHES "\\*/(.*)$")
        set(line "${CMAKE_MATCH_1}")
        set(in_comment FALSE)
      else()
        continue()
      endif()
    endif()
    string(REPLACE "<backslash>\"" "" line "${line}")
    string(REGEX REPLACE "\"[^\"]*\"" "\"\"" line "${line}")
    string(REGEX REPLACE "/\\*.*\\*/" "" line "${line}")
    string(REGEX REPLACE "//.*$" "" line "${line}")
    if(line MATCHES "/\\*")
      string(REGEX REPLACE "/\\*.*$" "" line "${line}")
      set(in_comment TRUE)
    endif()
    # A definition starts at the line's beginning (this code's form): its name is the function.
    if(NOT line MATCHES "^(namespace|struct|class|enum|using|return|if|for|while|switch)[ \t]")
      if(line MATCHES "^[A-Za-z_][^=]*[ \t*&:]([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
        set(function "${CMAKE_MATCH_1}")
      endif()
    endif()
    foreach(call IN LISTS calls)
      if(line MATCHES "${call}")
        list(FIND allowed "${relative}|${function}" at)
        if(at EQUAL -1)
          string(STRIP "${line}" shown)
          string(REPLACE "<semicolon>" "\\;" shown "${shown}")
          list(APPEND faults "src/${relative}:${number} (${function}) reaches the sync folder by path: ${shown}")
        else()
          list(APPEND allowed_seen "${relative}|${function}")
        endif()
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

foreach(entry IN LISTS allowed)
  list(FIND allowed_seen "${entry}" at)
  if(at EQUAL -1)
    string(REPLACE "|" " " shown "${entry}")
    list(APPEND faults "${ALLOWED}: ${shown} is listed but makes no such call any more; strike it off")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "Steps that do not go through the sync folder's door:\n${text}")
endif()
