# Each layer is a library whose public include directory holds only that
# layer's folder (a link into src/), so a header of a higher layer, or of a
# layer beside it, is not on a layer's include path and including one fails
# to compile. A layer sees those it links to: update and monitor each above
# device, beside each other (the core); record above update; frontend above
# the core; the command line above frontend and record; each window above
# frontend.
set(KESTREL_LAYER_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/layers)

# kestrel_layer(<target> <folder under src> <sources...>)
function(kestrel_layer target folder)
  add_library(${target} STATIC ${ARGN})
  set(include_dir ${KESTREL_LAYER_INCLUDE_ROOT}/${folder})
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${include_dir}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${include_dir})
  kestrel_warnings(${target})
endfunction()
