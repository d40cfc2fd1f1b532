# Fails when a source folder includes a header of a folder above it.
#
#   cmake -DROOT=<dir with one folder per layer> "-DLAYERS=base;settings;..." -P CheckLayers.cmake
#
# LAYERS lists the folders from the lowest to the highest. A file in one of them
# may include "<folder>/x.h" only for a folder at its own position or below.
# Includes that name no layer folder (the USB library, the container store,
# the toolkit) are not looked at.
if(NOT ROOT OR NOT LAYERS)
  message(FATAL_ERROR "CheckLayers: ROOT and LAYERS are required")
endif()

set(violations "")
list(LENGTH LAYERS layer_count)
foreach(layer IN LISTS LAYERS)
  list(FIND LAYERS ${layer} own_rank)
  file(GLOB_RECURSE sources ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp ${ROOT}/${layer}/*.c ${ROOT}/${layer}/*.in)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/.*" "\\1" target "${line}")
      list(FIND LAYERS ${target} target_rank)
      if(target_rank GREATER own_rank)
        file(RELATIVE_PATH rel ${ROOT} ${source})
        string(APPEND violations "  ${rel} (layer ${layer}) includes ${target}/, a higher layer\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Layer order broken: a lower layer includes a higher one.\n${violations}")
endif()
