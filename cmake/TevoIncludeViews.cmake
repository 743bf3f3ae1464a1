# tevo_include_view(<target> <PUBLIC|PRIVATE|INTERFACE> <tree>...)
# Each layer compiles against a view of the source: a folder of links to only the trees it may
# include (paths as written in #include "...", e.g. driver/platform), so that an include across a
# forbidden edge fails to build instead of only failing the layers test.
function(tevo_include_view target scope)
  set(view ${CMAKE_BINARY_DIR}/include-views/${target})
  foreach(tree ${ARGN})
    get_filename_component(parent ${view}/${tree} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT EXISTS ${view}/${tree})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${tree} ${view}/${tree} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} ${scope} ${view})
endfunction()
