# drcat_warnings(target): the project's warning set, errors when DRCAT_WERROR.
function(drcat_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual -Wformat=2
    -Wimplicit-fallthrough)
  # Clang checks the lock annotations (engine/src/util/thread_annotations.h).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(DRCAT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
