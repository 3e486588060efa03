# Our own targets' compile options and include folders, given to every target
# of the tree once all are defined (so a new target needs nothing here).
#
# Code includes headers by their path in the tree ("lang/evl_expr.h"). A target
# sees its own folder and, through what it links, the folders of those
# libraries; nothing else of the tree. Each folder is reached through an
# include root of its own in the build tree (include/<name>/<folder>, a link
# to the folder), since the tree's root would show every folder at once.

# Our own code builds without warnings; third-party headers come in as SYSTEM.
add_library(pw_options INTERFACE)
target_compile_options(pw_options INTERFACE -Wall -Wextra)

# Targets whose code is not ours: they keep the options they set themselves.
set(PW_FOREIGN_TARGETS pw_knv_proto)

# The folders whose headers a target defined in dir (relative to the tree)
# shows: the dir itself; all of tests/ for the tests (their shared support);
# bench/ and tests/ for the benchmarks, which run on the tests' fixtures;
# monitor/ for its parts (one layer), short of its interface declarations,
# which show only themselves.
function(pw_target_folders dir out)
  if(dir MATCHES "^monitor/" AND NOT dir STREQUAL "monitor/api")
    set(${out} monitor PARENT_SCOPE)
  elseif(dir MATCHES "^tests(/|$)")
    set(${out} tests PARENT_SCOPE)
  elseif(dir MATCHES "^bench(/|$)")
    set(${out} bench tests PARENT_SCOPE)
  else()
    set(${out} ${dir} PARENT_SCOPE)
  endif()
endfunction()

# The include root that shows folder (a path in the tree) and nothing else.
function(pw_folder_root folder out)
  string(REPLACE "/" "_" name ${folder})
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${root}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

function(pw_own_target target dir)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "UTILITY" OR target IN_LIST PW_FOREIGN_TARGETS)
    return()
  endif()
  # A library hands its folders on to those that link it; a program keeps them.
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  elseif(type STREQUAL "EXECUTABLE")
    set(scope PRIVATE)
  else()
    set(scope PUBLIC)
  endif()
  pw_target_folders(${dir} folders)
  foreach(folder ${folders})
    pw_folder_root(${folder} root)
    target_include_directories(${target} ${scope} ${root})
  endforeach()
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} PRIVATE pw_options)
  endif()
endfunction()

# Every target defined in dir and below it.
function(pw_own_targets dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  # The tree's root defines only pw_options.
  if(rel)
    foreach(target ${targets})
      pw_own_target(${target} "${rel}")
    endforeach()
  endif()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    pw_own_targets(${sub})
  endforeach()
endfunction()
