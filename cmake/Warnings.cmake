# drcat_warnings(target): the project's warning set, errors when DRCAT_WERROR.
function(drcat_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual -Wformat=2
    -Wimplicit-fallthrough)
  if(DRCAT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
