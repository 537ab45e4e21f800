# The manual page says what --help says: every subcommand that `drcat
# --help` lists is in the SYNOPSIS and has its entry under COMMANDS with
# its own summary; PROGRESS names exactly the commands whose --help offers
# --quiet; DESCRIPTION holds none of --help's lines; and man formats the
# page without a warning.  Run with cmake -P and:
#   DRCAT  the drcat executable      MAN  the drcat.1 the build made
#   MAN_PROGRAM  man (may be empty: the formatting is then not checked)
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

file(READ ${MAN} page)
# The page by section: the text between ".SH TITLE" and the next ".SH".
function(section title out)
  string(FIND "${page}" ".SH ${title}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${MAN} has no section ${title}")
  endif()
  string(SUBSTRING "${page}" ${at} -1 rest)
  string(LENGTH ".SH ${title}\n" skip)
  string(SUBSTRING "${rest}" ${skip} -1 rest)
  string(FIND "${rest}" "\n.SH " end)
  if(NOT end EQUAL -1)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${rest}" 0 ${end} rest)
  endif()
  set(${out} "${rest}" PARENT_SCOPE)
endfunction()

# roff's escaped minus, as --help text is compared with the page.
function(unroff text out)
  string(REPLACE "\\-" "-" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

section(SYNOPSIS synopsis)
section(DESCRIPTION description)
section(COMMANDS commands)
section(PROGRESS progress)
unroff("${commands}" commands)
unroff("${progress}" progress)

run(${DRCAT} --help)
set(help "${run_output}")
string(REGEX MATCH "\nSubcommands:\n.*" listed "${help}")
# A summary may hold ';', which would split the list of rows.
string(REPLACE ";" "<semicolon>" listed "${listed}")
string(REGEX MATCHALL "\n  [a-z]+ +[^\n]+" rows "${listed}")
if(NOT rows)
  message(FATAL_ERROR "drcat --help lists no subcommand:\n${help}")
endif()

set(problems "")
foreach(row ${rows})
  string(REGEX MATCH "^\n  ([a-z]+) +(.*)$" _ "${row}")
  set(name ${CMAKE_MATCH_1})
  string(REPLACE "<semicolon>" ";" summary "${CMAKE_MATCH_2}")
  if(NOT synopsis MATCHES "\\.B drcat ${name}\n")
    string(APPEND problems "  SYNOPSIS lacks drcat ${name}\n")
  endif()
  string(FIND "${commands}" ".TP\n.B ${name}\n${summary}" at)
  if(at EQUAL -1)
    string(APPEND problems "  COMMANDS lacks ${name} with its summary '${summary}'\n")
  endif()
  run(${DRCAT} ${name} --help)
  set(quiet OFF)
  if(run_output MATCHES "\n  --quiet ")
    set(quiet ON)
  endif()
  set(named OFF)
  if(progress MATCHES "(^|\n)\\.BR? ${name}( ,)?\n")
    set(named ON)
  endif()
  if(quiet AND NOT named)
    string(APPEND problems "  PROGRESS leaves out ${name}, whose --help offers --quiet\n")
  elseif(named AND NOT quiet)
    string(APPEND problems "  PROGRESS names ${name}, which has no --quiet\n")
  endif()
endforeach()

string(REGEX REPLACE "\n.*" "" help_head "${help}")
string(FIND "${description}" "${help_head}" at)
if(NOT at EQUAL -1)
  string(APPEND problems "  DESCRIPTION carries --help's line '${help_head}'\n")
endif()

if(MAN_PROGRAM)
  execute_process(COMMAND ${MAN_PROGRAM} --warnings -l ${MAN}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE warnings)
  if(NOT rc EQUAL 0 OR warnings)
    string(APPEND problems "  man --warnings (${rc}):\n${warnings}")
  endif()
endif()

if(problems)
  message(FATAL_ERROR "${MAN} does not say what --help says:\n${problems}")
endif()
list(LENGTH rows count)
message(STATUS "${MAN}: the ${count} subcommands of --help, their summaries and PROGRESS")
