# cmake -DSOURCE_DIR=<checkout> -P check_layers.cmake
# Fails when a source file includes a header of a layer above its own. The layers, lowest first:
# the base library (native-core's base/include), pty, the core, permissions,
# providers, threads, the desktop commands (apps/desktop/src and include), the desktop host
# (apps/desktop/host), and last the executable, its tests and the benchmarks. A quoted "../"
# include may not leave its own folder's root.

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# The headers of the base library are spelled zephalt/base/: every layer may include them.
# Each folder and the include prefixes it may use beyond the base headers (checked first to
# last: a folder inside another comes before it).
set(folders
  "libs/native-core/base" "libs/native-core/src/base" "libs/native-core/src/platform"
  "libs/pty" "libs/native-core" "libs/permissions" "libs/providers" "libs/threads"
  "apps/desktop/src" "apps/desktop/include" "apps/desktop/host" "apps/desktop" "bench")
set(libraries "zephalt/pty/;zephalt/core/;zephalt/permissions/;zephalt/providers/;zephalt/threads/")
set(allowed_libs/native-core/base "")
set(allowed_libs/native-core/src/base "")
set(allowed_libs/native-core/src/platform "")
set(allowed_libs/pty "zephalt/pty/")
set(allowed_libs/native-core "zephalt/pty/;zephalt/core/")
set(allowed_libs/permissions "zephalt/pty/;zephalt/core/;zephalt/permissions/")
set(allowed_libs/providers "zephalt/pty/;zephalt/core/;zephalt/permissions/;zephalt/providers/")
set(allowed_libs/threads "${libraries}")
set(allowed_apps/desktop/src "${libraries};zephalt/desktop/")
set(allowed_apps/desktop/include "${libraries};zephalt/desktop/")
set(allowed_apps/desktop/host "${libraries};zephalt/desktop/")
set(allowed_apps/desktop "${libraries};zephalt/desktop/")
set(allowed_bench "${libraries};zephalt/desktop/")
# Quoted includes of the host's own headers: the commands below it never name them.
set(forbidden_apps/desktop/src "host/")
set(forbidden_apps/desktop/include "host/")
# The folder a "../" include must stay inside, where it is not the folder itself.
set(root_libs/native-core/base "libs/native-core")
set(root_libs/native-core/src/base "libs/native-core")
set(root_libs/native-core/src/platform "libs/native-core")

include(${CMAKE_CURRENT_LIST_DIR}/cxx_sources.cmake)

set(faults "")
foreach(source IN LISTS cxx_sources)
  set(folder "")
  foreach(candidate IN LISTS folders)
    if(source MATCHES "^${candidate}/")
      set(folder ${candidate})
      break()
    endif()
  endforeach()
  if(NOT folder)
    list(APPEND faults "${source}: in no known folder")
    continue()
  endif()
  set(root ${folder})
  if(DEFINED root_${folder})
    set(root ${root_${folder}})
  endif()
  get_filename_component(source_dir ${SOURCE_DIR}/${source} DIRECTORY)

  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    if(header MATCHES "^zephalt/")
      set(ok FALSE)
      if(header MATCHES "^zephalt/base/")
        set(ok TRUE)
      endif()
      foreach(prefix IN LISTS allowed_${folder})
        string(FIND "${header}" "${prefix}" at)
        if(at EQUAL 0)
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        list(APPEND faults "${source}: includes \"${header}\", a header of a higher layer")
      endif()
    elseif(header MATCHES "\\.\\./")
      get_filename_component(target ${source_dir}/${header} ABSOLUTE)
      string(FIND "${target}" "${SOURCE_DIR}/${root}/" at)
      if(NOT at EQUAL 0)
        list(APPEND faults "${source}: includes \"${header}\", outside ${root}")
      endif()
    else()
      foreach(prefix IN LISTS forbidden_${folder})
        string(FIND "${header}" "${prefix}" at)
        if(at EQUAL 0)
          list(APPEND faults "${source}: includes \"${header}\", a header of a higher layer")
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes that point up:\n  ${text}")
endif()
list(LENGTH cxx_sources count)
message(STATUS "Include layers hold in ${count} files")
